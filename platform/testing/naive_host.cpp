/*
 * Runs Unix-socket hosts that hold a client up by answering in strict turn, by never accepting, or
 * by ceasing to read. The first gives every accepted connection a thread that reads, calls the
 * responder and writes the reply, with descriptors and threads shared under one mutex. The second
 * does its work in its constructor, without a thread. The third serves its listener and greeted
 * connections from one polling thread, then hands descriptors to a mutex-guarded list that the
 * waiting methods inspect. Destructors join the threads before closing the listening descriptor.
 */
#include "naive_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"

namespace testsupport {

namespace posix = platform::posix;

NaiveHost::NaiveHost(std::string path,
                     std::function<std::string(const std::string& line)> responder)
    : path_(std::move(path)), responder_(std::move(responder)) {
    listenFd_ = posix::listenPath(path_);
    if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

NaiveHost::~NaiveHost() {
    stopping_ = true;
    // Shutting down wakes the blocked accept while the descriptor number stays taken, so it cannot
    // be reused under the acceptor; the close comes after the joins.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // A blocked read or write returns at once; the serving thread closes its descriptor.
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        // Joined outside the lock, because a serving thread needs the mutex to remove its
        // descriptor before it can end. The acceptor has ended by now, so no thread is added after
        // the swap.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::unlink(path_.c_str());
}

bool NaiveHost::waitLines(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The count grows under the same mutex, so no increment slips between this test and the sleep.
    // A count already reached returns true at once.
    return changed_.wait_for(lock, bound, [&] { return lines_.load() >= count; });
}

void NaiveHost::acceptLoop() {
    while (!stopping_) {
        const int fd = posix::acceptConnection(listenFd_);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // shut down
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // The lock is held until the thread is stored as well, so a connection that ends
        // immediately cannot try to remove its descriptor before it is listed.
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void NaiveHost::serve(int fd) {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        bool broken = false;
        // With "a\nbc\nd" pending, this yields "a" and "bc" and leaves start at 5; the erase below
        // then keeps "d" to be completed by the next read.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = pending.substr(start, end - start);
            {
                std::lock_guard lock(mutex_);
                // Counted before the responder runs, so waitLines can return while the reply is
                // still blocked. The lock ends here too, or that blocked write would hold up the
                // destructor.
                ++lines_;
                changed_.notify_all();
            }
            // Answered before the next line is read: this host stops reading while it writes.
            const std::string reply = responder_(line);
            if (!reply.empty() && !posix::writeAll(fd, reply)) {
                broken = true;
                break;
            }
        }
        if (broken) break;
        pending.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock, so the destructor never shuts down a number that was
    // already closed and reused.
    std::erase(fds_, fd);
    ::close(fd);
}

FullBacklog::FullBacklog(std::string path) {
    listenFd_ = posix::listenPath(path, 0);
    if (listenFd_ < 0) return;
    // Connect without waiting until the system refuses to queue another one.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (!posix::connectPath(fd, path)) {
            // Read before close can change errno. Any other error, or 64 connects that all
            // succeed, leaves full_ false.
            const bool wouldWait = errno == EAGAIN || errno == EWOULDBLOCK;
            ::close(fd);
            full_ = wouldWait;
            return;
        }
        queued_.push_back(fd);
    }
}

FullBacklog::~FullBacklog() {
    for (int fd : queued_)
        ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

StuckHost::StuckHost(const std::string& path, Greeting greeting)
    : greeting_(std::move(greeting)), listenFd_(posix::listenPath(path)) {
    if (listenFd_ >= 0) thread_ = std::thread([this] { serve(); });
}

StuckHost::~StuckHost() {
    stopping_ = true;
    // The thread ends within about one poll time-out if it is idle; after the join both lists can
    // be walked without the lock.
    if (thread_.joinable()) thread_.join();
    for (const Greeted& g : greeted_)
        ::close(g.fd);
    for (int fd : stuck_)
        ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool StuckHost::waitStuck(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return stuck_.size() >= count; });
}

bool StuckHost::waitUnread(int bytes, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        {
            std::lock_guard lock(mutex_);
            for (int fd : stuck_) {
                int unread = 0;
                // FIONREAD reports the queued bytes without consuming them. Each connection is
                // judged alone: two holding 600 bytes do not satisfy 1000.
                if (::ioctl(fd, FIONREAD, &unread) == 0 && unread >= bytes) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void StuckHost::serve() {
    // Polled with a short time-out, so the destructor's flag is seen without a connection of its
    // own to wake the thread.
    while (!stopping_) {
        // Entry 0 is the listener, so greeted_[k] sits at k + 1.
        std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}};
        for (const Greeted& g : greeted_)
            fds.push_back({g.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        // Goes backwards because greet may erase its entry, which shifts only later ones, already
        // handled. New connections are added after this loop, so the indexes still match.
        for (std::size_t i = fds.size() - 1; i > 0; --i) {
            if (fds[i].revents) greet(i - 1);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = posix::acceptConnection(listenFd_);
        if (fd < 0) continue;
        if (greeting_) {
            greeted_.push_back({fd, {}});
        } else {
            stick(fd);
        }
    }
}

// Reads what the connection has sent and answers its whole lines, until the greeting ends.
void StuckHost::greet(std::size_t index) {
    Greeted& g = greeted_[index];
    char chunk[4096];
    const ssize_t n = posix::readSome(g.fd, chunk, sizeof chunk);
    if (n <= 0) {
        ::close(g.fd);
        greeted_.erase(greeted_.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    g.pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t feed; (feed = g.pending.find('\n')) != std::string::npos;) {
        const std::optional<std::string> answer = greeting_(g.pending.substr(0, feed));
        g.pending.erase(0, feed + 1);
        if (!answer) {
            // Copied first, since the erase destroys what g refers to. Bytes already read past
            // this line are dropped with the entry, so waitUnread counts only what is still in the
            // socket.
            const int fd = g.fd;
            greeted_.erase(greeted_.begin() + static_cast<std::ptrdiff_t>(index));
            stick(fd);
            return;
        }
        posix::writeAll(g.fd, *answer);
    }
}

void StuckHost::stick(int fd) {
    std::lock_guard lock(mutex_);
    stuck_.push_back(fd);
    changed_.notify_all();
}

}  // namespace testsupport
