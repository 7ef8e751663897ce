// Who serves a socket: a process of this user's is reached, another user's is refused.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "frontend.h"

namespace {

namespace fs = std::filesystem;

// Listens at `path` as the user `uid` (a child process, when it is another user), until killed.
pid_t listenAs(const fs::path& path, uid_t uid, int ready[2]) {
    const pid_t pid = ::fork();
    // The parent goes back to the test at once. The child never returns from this function: it
    // exits with a code or pauses until killed.
    if (pid != 0) return pid;
    // The group goes first, because after setuid to an ordinary user the process may no longer
    // change it.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        ::_exit(3);
    // Sent after listen has succeeded, so a parent that has read this byte knows the socket can be
    // connected to.
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;)
        ::pause();
}

TEST(SocketPeer, ThisUsersHostIsReachedAnotherUsersIsRefused) {
    char pattern[] = "/tmp/qeldrive-peer.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // mkdtemp makes the folder 0700; the child running as another user must be able to create its
    // socket in it.
    fs::permissions(dir, fs::perms(0777), fs::perm_options::replace);
    EXPECT_FALSE(qeldrive::socketServedByAnotherUser(dir / "none.sock")) << "nothing listens";
    struct Case {
        const char* what;
        uid_t uid;
        bool refused;
    };
    std::vector<Case> cases = {{"this user", ::geteuid(), false}};
    // Switching to another user takes root, so without it just the first row runs.
    if (::geteuid() == 0) cases.push_back({"another user", 65534, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One name per user: a killed listener leaves its socket file behind, and binding to the
        // same path again would fail.
        const fs::path sock = dir / (std::to_string(c.uid) + ".sock");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = listenAs(sock, c.uid, ready);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
        ::close(ready[0]);
        ::close(ready[1]);
        const auto refused = qeldrive::socketServedByAnotherUser(sock);
        EXPECT_EQ(refused.has_value(), c.refused) << refused.value_or("");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    fs::remove_all(dir);
}

}  // namespace
