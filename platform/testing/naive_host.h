#pragma once

// Hosts that behave in ways a careful host would not, on a real Unix socket, for the links' tests:
//
// - NaiveHost reads a line, then answers it with a blocking write before it reads the next: while
//   a client does not read, it stops reading too. A client that writes many requests before it
//   reads anything deadlocks against it unless the client reads while it writes.
// - FullBacklog listens with a backlog it has filled and never accepts: a connect to it can
//   complete only by waiting.
// - StuckHost accepts, may answer a connection's first lines, then neither reads from it nor
//   writes to it again and keeps it open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// It listens at `path` and accepts every connection; with a `greeting`, it answers each line a
// connection sends with what the greeting returns, until the greeting returns none. From then on
// (from the start without a greeting) it never reads from the connection nor writes to it, and
// keeps it open: what the client sends piles up in the socket, and once that is full, in the
// client.
class StuckHost {
  public:
    using Greeting = std::function<std::optional<std::string>(const std::string& line)>;

    explicit StuckHost(const std::string& path, Greeting greeting = {});
    ~StuckHost();
    StuckHost(const StuckHost&) = delete;
    StuckHost& operator=(const StuckHost&) = delete;

    bool listening() const { return listenFd_ >= 0; }
    // Waits, at most `bound`, until `count` connections are stuck (no longer read) in all.
    bool waitStuck(std::size_t count, std::chrono::milliseconds bound);
    // Waits, at most `bound`, until at least `bytes` wait unread in one stuck connection.
    bool waitUnread(int bytes, std::chrono::milliseconds bound);

  private:
    struct Greeted {
        int fd;
        std::string pending;
    };

    void serve();
    void greet(std::size_t index);
    void stick(int fd);

    const Greeting greeting_;
    const int listenFd_;
    std::atomic<bool> stopping_{false};
    std::vector<Greeted> greeted_;  // the thread's own
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> stuck_;  // under mutex_; closed by the destructor
    std::thread thread_;
};

}  // namespace testsupport
