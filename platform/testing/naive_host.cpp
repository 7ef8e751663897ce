#include "naive_host.h"

#include <fcntl.h>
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
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // A blocked read or write returns at once; the serving thread closes its descriptor.
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::unlink(path_.c_str());
}

bool NaiveHost::waitLines(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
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
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = pending.substr(start, end - start);
            {
                std::lock_guard lock(mutex_);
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

}  // namespace testsupport
