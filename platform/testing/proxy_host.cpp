#include "proxy_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace testsupport {

namespace posix = platform::posix;

struct ProxyHost::Connection {
    int client = -1;
    int upstream = -1;
    // The two directions of a faithful connection both write to the client (the hook's answers
    // and upstream's lines): one at a time, whole lines only.
    std::mutex clientWrites;
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
};

namespace {

constexpr int pollMillis = 100;  // how soon a thread sees the stop flag without a shutdown

// Ends a connection in both directions: a read or write blocked on it, in any thread, returns.
void cut(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

ProxyHost::ProxyHost(std::string path, std::string upstream, Mode mode, Hook hook)
    : path_(std::move(path)), upstream_(std::move(upstream)), mode_(mode), hook_(std::move(hook)) {
    listenFd_ = posix::listenPath(path_);
    if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

ProxyHost::~ProxyHost() {
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(live_);
    }
    for (auto& c : all) {
        cut(c->client);
        cut(c->upstream);
    }
    for (auto& c : all) {
        for (auto& t : c->threads)
            t.join();
        ::close(c->client);
        ::close(c->upstream);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
}

void ProxyHost::acceptLoop() {
    while (!stopping_) {
        const int client = posix::acceptConnection(listenFd_);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        ++connections_;
        // The upstream host accepts at once or not at all: the connect never waits.
        const posix::Connected up = posix::connectStream(upstream_);
        if (up.outcome != posix::ConnectOutcome::connected) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        reapFinished();
        if (stopping_) {
            ::close(client);
            ::close(up.fd);
            return;
        }
        auto c = std::make_unique<Connection>();
        c->client = client;
        c->upstream = up.fd;
        Connection& ref = *c;
        if (mode_ == Mode::faithful) {
            ref.running = 2;
            ref.threads.emplace_back([this, &ref] { forwardFaithfully(ref, true); });
            ref.threads.emplace_back([this, &ref] { forwardFaithfully(ref, false); });
        } else {
            ref.running = 1;
            ref.threads.emplace_back([this, &ref] { forwardBlocking(ref); });
        }
        live_.push_back(std::move(c));
    }
}

void ProxyHost::reapFinished() {
    for (auto it = live_.begin(); it != live_.end();) {
        Connection& c = **it;
        if (c.running.load() != 0) {
            ++it;
            continue;
        }
        for (auto& t : c.threads)
            t.join();
        ::close(c.client);
        ::close(c.upstream);
        it = live_.erase(it);
    }
}

bool ProxyHost::passClientLines(Connection& c, std::string& pending) {
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(pending.data() + start, end + 1 - start);
        std::optional<std::string> answer;
        if (hook_) answer = hook_(std::string(line.substr(0, line.size() - 1)));
        if (answer) {
            ++answered_;
            std::lock_guard lock(c.clientWrites);
            if (!posix::writeAll(c.client, *answer)) return false;
        } else if (!posix::writeAll(c.upstream, line)) {
            return false;
        }
    }
    pending.erase(0, start);
    return true;
}

// One direction of a faithful connection. At the end of its input it passes the end on (the
// other direction goes on until its own end); after a failure it cuts the whole connection.
void ProxyHost::forwardFaithfully(Connection& c, bool fromClient) {
    const int from = fromClient ? c.client : c.upstream;
    const int to = fromClient ? c.upstream : c.client;
    // With a hook, client lines are looked at one by one, and upstream's bytes reach the client
    // in whole lines only, so an answer of the hook never lands inside one of them.
    const bool byLine = static_cast<bool>(hook_);
    std::string pending;
    std::vector<char> chunk(65536);
    bool failed = false;
    for (;;) {
        const ssize_t n = posix::readSome(from, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        if (!byLine) {
            if (!posix::writeAll(to, got)) {
                failed = true;
                break;
            }
            continue;
        }
        pending.append(got);
        if (fromClient) {
            if (!passClientLines(c, pending)) {
                failed = true;
                break;
            }
            continue;
        }
        const std::size_t lastFeed = pending.rfind('\n');
        if (lastFeed == std::string::npos) continue;
        {
            std::lock_guard lock(c.clientWrites);
            if (!posix::writeAll(to, std::string_view(pending).substr(0, lastFeed + 1))) {
                failed = true;
                break;
            }
        }
        pending.erase(0, lastFeed + 1);
    }
    if (!failed && !pending.empty()) {
        std::unique_lock lock(c.clientWrites, std::defer_lock);
        if (!fromClient) lock.lock();
        failed = !posix::writeAll(to, pending);
    }
    if (failed || stopping_) {
        cut(c.client);
        cut(c.upstream);
    } else {
        ::shutdown(to, SHUT_WR);
    }
    --c.running;
}

// The whole of a blocking connection: what upstream sent goes to the client first, with a
// blocking write, before the client is read again.
void ProxyHost::forwardBlocking(Connection& c) {
    std::string pending;
    std::vector<char> chunk(65536);
    bool clientOpen = true;
    while (!stopping_) {
        pollfd fds[2] = {{c.upstream, POLLIN, 0}, {clientOpen ? c.client : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, pollMillis);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents) {
            const ssize_t n = posix::readSome(c.upstream, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // upstream closed: so does the client's connection
            std::lock_guard lock(c.clientWrites);
            if (!posix::writeAll(c.client,
                                 std::string_view(chunk.data(), static_cast<std::size_t>(n))))
                break;
            continue;
        }
        if (fds[1].revents) {
            const ssize_t n = posix::readSome(c.client, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // The client is done writing: pass that on, and its replies still.
                if (!pending.empty() && !posix::writeAll(c.upstream, pending)) break;
                pending.clear();
                ::shutdown(c.upstream, SHUT_WR);
                clientOpen = false;
                continue;
            }
            pending.append(chunk.data(), static_cast<std::size_t>(n));
            if (!passClientLines(c, pending)) break;
        }
    }
    cut(c.client);
    cut(c.upstream);
    --c.running;
}

}  // namespace testsupport
