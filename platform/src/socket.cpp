#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform::posix {

static_assert(sizeof(sockaddr_un::sun_path) >= socketPathArea,
              "this system's socket paths are shorter than the links expect");

int socketStream() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void setNoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)fd;  // writeSome passes MSG_NOSIGNAL instead
#endif
}

namespace {
// A file-system address only. An empty path, or one starting with a zero byte, would name
// Linux's abstract namespace, where any local process could be listening.
socklen_t address(std::string_view path, sockaddr_un& addr) {
    if (path.empty() || path.front() == '\0' || path.size() > maxSocketPathBytes) return 0;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}
}  // namespace

bool connectPath(int fd, std::string_view path) {
    sockaddr_un addr;
    socklen_t length = address(path, addr);
    if (length == 0) {
        errno = ENOENT;
        return false;
    }
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
}

namespace {

// Puts the socket file `name` of the private folder `folderFd` at `target`, never replacing a file
// already there (a live host's socket stays its own).
bool moveIntoPlace(int folderFd, const char* name, const std::string& target) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(folderFd, name, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // A file system that cannot rename without replacing: a second link fails as well when the
    // target exists; the private name then goes.
    if (::linkat(folderFd, name, AT_FDCWD, target.c_str(), 0) != 0) return false;
    ::unlinkat(folderFd, name, 0);
    return true;
}

}  // namespace

// The socket file is made in a fresh folder beside `path` that only this user may enter, given
// mode 0600 there and only then moved to `path`: whatever the umask, no other user ever finds it
// with more, and the umask, shared by every thread, is left alone.
int listenPath(std::string_view path, int backlog) {
    sockaddr_un target;
    if (address(path, target) == 0) return -1;
    const std::string full(path);
    const std::size_t slash = full.rfind('/');
    const std::string parent = slash == std::string::npos
                                   ? std::string(".")
                                   : full.substr(0, std::max<std::size_t>(slash, 1));
    std::string folder = parent + "/.qelsock-XXXXXX";
    // mkdtemp gives at most 0700, the umask only taking bits away; the mode is then set in full so
    // the folder is usable whatever the umask took.
    if (::mkdtemp(folder.data()) == nullptr) return -1;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folderFd < 0) {
        ::rmdir(folder.c_str());
        return -1;
    }
    constexpr const char* name = "s";
    int fd = -1;
    bool bound = false;
    do {
        // The folder made, not one put in its place since.
        struct stat st {};
        if (::fstat(folderFd, &st) != 0 || st.st_uid != ::geteuid()) break;
        if (::fchmod(folderFd, S_IRWXU) != 0) break;
        // Bound through the folder's descriptor: its path passes through the parent, which others
        // may be able to change. By path only where /proc is missing.
        std::string bindPath = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
        if (::access("/proc/self/fd", X_OK) != 0) bindPath = folder + "/" + name;
        sockaddr_un addr;
        const socklen_t length = address(bindPath, addr);
        if (length == 0) break;
        fd = socketStream();
        if (fd < 0) break;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) break;
        bound = true;
        // Listening before it is in place: a client that finds the file finds a host.
        if (::listen(fd, backlog) != 0) break;
        if (::fchmodat(folderFd, name, S_IRUSR | S_IWUSR, 0) != 0) break;
        if (!moveIntoPlace(folderFd, name, full)) break;
        bound = false;  // moved: nothing of it left in the folder
        ::close(folderFd);
        ::rmdir(folder.c_str());
        return fd;
    } while (false);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (bound) ::unlinkat(folderFd, name, 0);
    ::close(folderFd);
    ::rmdir(folder.c_str());
    errno = error;
    return -1;
}

int acceptConnection(int listenFd) {
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

Accepted acceptStream(int listenFd) {
    Accepted a;
    a.fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (a.fd < 0) a.outOfDescriptors = errno == EMFILE || errno == ENFILE;
    return a;
}

std::optional<uid_t> peerUid(int fd) {
#ifdef SO_PEERCRED
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
    return uid;
#endif
}

uid_t effectiveUid() {
    return ::geteuid();
}

int openReserveDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

ssize_t writeSome(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, data, size, MSG_NOSIGNAL);
#else
    return ::write(fd, data, size);
#endif
}

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void closeFd(int fd) {
    ::close(fd);
}

Connected connectStream(std::string_view path, bool nonBlocking) {
    // Non-blocking from the start: on a Unix socket, connect then fails at once (EAGAIN) when the
    // host's backlog is full instead of waiting until it accepts, which may be never.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {ConnectOutcome::noSocket};
    if (path.size() > maxSocketPathBytes) {
        closeFd(fd);
        return {ConnectOutcome::pathTooLong};
    }
    setNoSigPipe(fd);
    if (!connectPath(fd, path)) {
        closeFd(fd);
        return {ConnectOutcome::unreachable};
    }
    if (!nonBlocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            closeFd(fd);
            return {ConnectOutcome::noSocket};
        }
    }
    return {ConnectOutcome::connected, fd};
}

OutputBuffer::Result OutputBuffer::write(int fd, std::string bytes) {
    if (bytes.empty()) return empty() ? Result::drained : Result::pending;
    if (empty()) {
        // The usual case: nothing waits, so try the socket first and keep only what it left.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = writeSome(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && wouldBlock()) {
                break;
            } else {
                return Result::failed;
            }
        }
        if (done == bytes.size()) return Result::drained;
        offset_ = done;
        size_ = bytes.size() - done;
        chunks_.push_back(std::move(bytes));
        if (delaysIdle_) pendingWork_.hold();
        return Result::pending;
    }
    // The socket was full a moment ago: wait for the write source rather than ask again.
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
    return Result::pending;
}

OutputBuffer::Result OutputBuffer::flush(int fd) {
    constexpr std::size_t maxSlices = 64;
    while (!chunks_.empty()) {
        iovec slices[maxSlices];
        std::size_t count = 0;
        for (auto it = chunks_.begin(); it != chunks_.end() && count < maxSlices; ++it, ++count) {
            const std::size_t skip = count == 0 ? offset_ : 0;
            slices[count].iov_base = it->data() + skip;
            slices[count].iov_len = it->size() - skip;
        }
        msghdr message{};
        message.msg_iov = slices;
        message.msg_iovlen = count;
#ifdef MSG_NOSIGNAL
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
#else
        const ssize_t n = ::sendmsg(fd, &message, 0);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock()) return Result::pending;
        if (n <= 0) return Result::failed;
        auto written = static_cast<std::size_t>(n);
        size_ -= written;
        while (written > 0) {
            const std::size_t left = chunks_.front().size() - offset_;
            if (written < left) {
                offset_ += written;
                break;
            }
            written -= left;
            chunks_.pop_front();
            offset_ = 0;
        }
    }
    pendingWork_.release();
    return Result::drained;
}

bool followOutput(WriteSource& source, OutputBuffer::Result result) {
    switch (result) {
        case OutputBuffer::Result::drained:
            source.suspend();
            return true;
        case OutputBuffer::Result::pending:
            source.resume();
            return true;
        case OutputBuffer::Result::failed:
            break;
    }
    return false;
}

void OutputBuffer::clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
    pendingWork_.release();
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = writeSome(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool waitReady(int fd, bool forWriting, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

void shutdownReading(int fd) {
    ::shutdown(fd, SHUT_RD);
}

void shutdownStream(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

bool isStaleSocket(std::string_view path) {
    struct stat st;
    if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // Non-blocking: a live host with a full backlog answers EAGAIN (live) instead of holding us.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool live = connectPath(fd, path);
    const int error = errno;
    ::close(fd);
    return !live && error == ECONNREFUSED;
}

}  // namespace platform::posix
