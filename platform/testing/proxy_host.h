#pragma once

// A host in front of another host: it listens at a socket path and forwards every connection to
// an upstream socket path (a real host), byte for byte both ways, until either side closes. In
// front of a careful host it makes that host look broken in one chosen way, the rest of it
// unchanged:
//
// - faithful: one thread per direction of each connection, so it goes on reading the client while
//   the client does not read its replies (as a careful host does).
// - blocking: one thread per connection that forwards what the client sent, and writes whatever
//   came back to the client with a blocking write before it reads the client again: while the
//   client does not read, it stops reading too (the classic broken host).
//
// A hook sees every whole line the client sends (line feed removed); when it returns a value, that
// value is written to the client as given instead of forwarding the line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

class ProxyHost {
  public:
    enum class Mode { faithful, blocking };
    using Hook = std::function<std::optional<std::string>(const std::string& line)>;

    // Listens at `path` (mode 0600; nothing may be there yet) and forwards to `upstream`.
    ProxyHost(std::string path, std::string upstream, Mode mode, Hook hook = {});
    // Stops at once: every connection is shut down, every thread joined, the socket file removed.
    ~ProxyHost();
    ProxyHost(const ProxyHost&) = delete;
    ProxyHost& operator=(const ProxyHost&) = delete;

    bool listening() const { return listenFd_ >= 0; }
    // Connections accepted so far.
    std::uint64_t connections() const { return connections_.load(); }
    // Client lines the hook answered instead of forwarding them.
    std::uint64_t answered() const { return answered_.load(); }

  private:
    struct Connection;

    void acceptLoop();
    void reapFinished();  // under mutex_
    void forwardFaithfully(Connection& c, bool fromClient);
    void forwardBlocking(Connection& c);
    // Handles the whole lines at the front of `pending` (client bytes): each is answered by the
    // hook or written upstream. False when a write failed.
    bool passClientLines(Connection& c, std::string& pending);

    const std::string path_;
    const std::string upstream_;
    const Mode mode_;
    const Hook hook_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> answered_{0};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> live_;  // under mutex_
    std::thread acceptor_;
};

}  // namespace testsupport
