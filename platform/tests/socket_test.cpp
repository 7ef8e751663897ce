#include "platform/socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace posix = platform::posix;

TEST(Socket, WriteToAClosedPeerFailsWithoutRaisingSigpipe) {
    // With the default disposition a SIGPIPE would end the test process.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    posix::setNoSigPipe(fds[0]);
    close(fds[1]);
    char byte = 'x';
    EXPECT_LT(posix::writeSome(fds[0], &byte, 1), 0);
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Socket, PathLengthLimitIs103Bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qds-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string dir = pattern + "/";
    auto pathOf = [&](std::size_t n) { return dir + std::string(n - dir.size(), 'p'); };

    std::string ok = pathOf(103);
    int listener = posix::listenPath(ok);
    ASSERT_GE(listener, 0);
    int fd = posix::socketStream();
    EXPECT_TRUE(posix::connectPath(fd, ok));
    int served = posix::acceptConnection(listener);
    EXPECT_GE(served, 0);
    posix::closeFd(fd);
    posix::closeFd(served);
    posix::closeFd(listener);

    std::string tooLong = pathOf(104);
    EXPECT_EQ(posix::listenPath(tooLong), -1);
    fd = posix::socketStream();
    EXPECT_FALSE(posix::connectPath(fd, tooLong));
    posix::closeFd(fd);
    std::filesystem::remove_all(pattern);
}

// Binds a listener in Linux's abstract namespace under `name` (which starts with a zero byte,
// or is empty for the all-zero address).
int abstractListener(const std::string& name, bool fullLength) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = fullLength ? sizeof addr : offsetof(sockaddr_un, sun_path) + name.size();
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Socket, EmptyOrZeroLeadingPathsNeverReachTheAbstractNamespace) {
    struct Case {
        std::string path;
        bool fullLength;
    } cases[] = {{std::string(), true}, {std::string("\0qeldrive-test", 14), false}};
    for (const auto& c : cases) {
        int listener = abstractListener(c.path, c.fullLength);
        ASSERT_GE(listener, 0);
        int fd = posix::socketStream();
        EXPECT_FALSE(posix::connectPath(fd, c.path)) << "connected to an abstract listener";
        EXPECT_EQ(posix::listenPath(c.path), -1);
        posix::closeFd(fd);
        close(listener);
    }
}

TEST(Socket, ConnectFailsWithoutAListener) {
    int fd = posix::socketStream();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(posix::connectPath(fd, "/nonexistent/qeldrive/provider.sock"));
    EXPECT_FALSE(posix::connectPath(fd, ""));
    posix::closeFd(fd);
}

}  // namespace
