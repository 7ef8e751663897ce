#pragma once

// An in-process host on a real Unix socket: it records the exact bytes it receives and answers
// with whatever the test scripts, byte for byte (split lines, several lines in one write, replies
// out of order, garbage, oversized lines, closing while requests wait).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it.
// Waits (bounded) until something accepts connections at `path`: a host program has started.
bool waitListening(const std::filesystem::path& path, std::chrono::milliseconds bound);

class TempDir {
  public:
    TempDir();
    // A folder under `base` (the system's temporary folder for the other constructor).
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class FakeHost {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds bound{10000};

    // Listens at `path` (which must not exist yet).
    explicit FakeHost(std::string path);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const std::string& path() const { return path_; }

    // Answers each received line with what `responder` returns (written as given); without one,
    // lines are only recorded.
    void setResponder(std::function<std::string(const std::string& line)> responder);

    // The next received line not yet taken (line feed removed), waiting at most `wait`.
    std::optional<std::string> nextLine(std::chrono::milliseconds wait = bound);
    // Every byte received so far, over all connections.
    std::string received() const;
    int connections() const;
    bool waitConnections(int count, std::chrono::milliseconds wait = bound);
    // True once the newest connection has been closed by the client.
    bool waitPeerClosed(std::chrono::milliseconds wait = bound);

    // Writes `bytes` to the newest connection, in one go, after everything sent before.
    void send(std::string bytes);
    // Shuts the newest connection for reading: the client's writes fail from now on, while
    // the connection stays open.
    void stopReading();
    // Closes the newest connection.
    void closeConnection();
    // Stops accepting; later connection attempts fail.
    void stopListening();
    // Waits until everything queued on the host so far has been done.
    void flush();

  private:
    struct Connection;
    void onAcceptable();
    void onReadable(const std::shared_ptr<Connection>& c);
    void write(const std::shared_ptr<Connection>& c, std::string bytes);
    void closeOnWriter(const std::shared_ptr<Connection>& c);

    std::string path_;
    int listenFd_ = -1;
    std::unique_ptr<platform::ReadSource> listenSource_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string received_;
    int accepted_ = 0;
    bool newestClosed_ = false;
    std::vector<std::shared_ptr<Connection>> connections_;  // on the host queue only
    std::function<std::string(const std::string&)> responder_;
    platform::SerialQueue queue_{"fake.host"};
    // Writes (and closes) happen on a queue of their own, so the host keeps reading while a
    // write waits for the client to read: a host that stops reading while it writes can
    // deadlock against a client whose own writes block.
    platform::SerialQueue writer_{"fake.host.writer"};
};

}  // namespace testsupport
