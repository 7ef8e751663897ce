#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

int listenPath(std::string_view path, int backlog) {
    sockaddr_un addr;
    socklen_t length = address(path, addr);
    if (length == 0) return -1;
    int fd = socketStream();
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

void closeFd(int fd) {
    ::close(fd);
}

Connected connectStream(std::string_view path) {
    int fd = socketStream();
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
    return {ConnectOutcome::connected, fd};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = writeSome(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
    int fd = socketStream();
    if (fd < 0) return false;
    const bool live = connectPath(fd, path);
    const int error = errno;
    ::close(fd);
    return !live && error == ECONNREFUSED;
}

}  // namespace platform::posix
