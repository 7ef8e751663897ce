#pragma once

// Hosts that behave in ways a careful host would not, on a real Unix socket, for the links' tests:
//
// - NaiveHost reads a line, then answers it with a blocking write before it reads the next: while
//   a client does not read, it stops reading too. A client that writes many requests before it
//   reads anything deadlocks against it unless the client reads while it writes.
// - FullBacklog listens with a backlog it has filled and never accepts: a connect to it can
//   complete only by waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NaiveHost {
  public:
    // Listens at `path`; each line received (line feed removed) is answered with what
    // `responder` returns (written as given, possibly nothing).
    NaiveHost(std::string path, std::function<std::string(const std::string& line)> responder);
    ~NaiveHost();
    NaiveHost(const NaiveHost&) = delete;
    NaiveHost& operator=(const NaiveHost&) = delete;

    // Lines received so far, over all connections.
    std::uint64_t lines() const { return lines_.load(); }
    // Waits, at most `bound`, until `count` lines have been received in all.
    bool waitLines(std::uint64_t count, std::chrono::milliseconds bound);

  private:
    void acceptLoop();
    void serve(int fd);

    const std::string path_;
    const std::function<std::string(const std::string&)> responder_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> lines_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> fds_;              // under mutex_
    std::vector<std::thread> threads_;  // under mutex_
    std::thread acceptor_;
};

class FullBacklog {
  public:
    explicit FullBacklog(std::string path);
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    // False when the backlog could not be filled (the test cannot show what it means to).
    bool full() const { return full_; }

  private:
    int listenFd_ = -1;
    std::vector<int> queued_;  // connections waiting in the backlog
    bool full_ = false;
};

}  // namespace testsupport
