/*
 * Helpers for tests that disturb a host's files and sockets from outside. A Swapper runs a thread
 * that keeps exchanging two paths, and its atomic counters let the test thread follow and end it;
 * the parity of the count tells which way round the names are. talkAsOtherUser forks a child that
 * takes on another user, tries the socket and reports through its exit code, which the parent
 * turns into a ForeignOutcome. The rest sets or reads the umask and permission bits.
 */
#include "attacker.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testsupport {

bool exchangePaths(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Swapper::Swapper(std::string a, std::string b, std::size_t maxSwaps,
                 std::chrono::milliseconds maxTime)
    : a_(std::move(a)), b_(std::move(b)), maxSwaps_(maxSwaps), maxTime_(maxTime) {
    // Started in the body, once every member is initialised, because run() reads them straight
    // away.
    thread_ = std::thread([this] { run(); });
}

Swapper::~Swapper() {
    stop();
}

void Swapper::run() {
    const auto deadline = std::chrono::steady_clock::now() + maxTime_;
    while (!stopping_.load() && swaps_.load() < maxSwaps_ &&
           std::chrono::steady_clock::now() < deadline) {
        if (!exchangePaths(a_, b_)) {
            // The thread gives up at the first failed exchange. That attempt is not counted, so
            // swaps_ holds only exchanges that took place.
            failed_ = true;
            return;
        }
        ++swaps_;
    }
}

bool Swapper::waitFirstSwap() {
    const auto deadline = std::chrono::steady_clock::now() + maxTime_;
    while (swaps_.load() == 0 && !failed_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    // The count is read again rather than inferred from the loop's end: the thread may have failed
    // before its first exchange, or only after some had succeeded.
    return swaps_.load() > 0;
}

std::size_t Swapper::stop() {
    // Joining a thread twice throws, and the destructor calls stop() again after an explicit call.
    // joined_ is a plain bool, so calls must not come from two threads at once.
    if (!joined_) {
        stopping_ = true;
        thread_.join();
        joined_ = true;
        // Done only after the join, when the count is final. After 7 exchanges the names are
        // swapped and one more puts them back; after 8 they already are. This extra exchange is
        // not in the returned count.
        if (swaps_.load() % 2 == 1 && !exchangePaths(a_, b_)) failed_ = true;
    }
    return swaps_.load();
}

// umask can only be read by setting it, so one call does both. The mask belongs to the whole
// process, so other threads create files under it too while this object lives.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(mode_t(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(mode_t(previous_));
}

std::optional<unsigned> permissionBits(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return unsigned(st.st_mode & 07777);
}

// Follows a symbolic link and changes its target, whereas permissionBits reports on the link
// itself.
bool setPermissionBits(const std::string& path, unsigned mode) {
    return ::chmod(path.c_str(), mode_t(mode)) == 0;
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

const char* describe(ForeignOutcome outcome) {
    switch (outcome) {
        case ForeignOutcome::refused:
            return "connect refused";
        case ForeignOutcome::closedWithoutReply:
            return "closed without a reply";
        case ForeignOutcome::replied:
            return "served: a reply came back";
        case ForeignOutcome::noAnswer:
            return "connected, no answer and not closed";
        case ForeignOutcome::notRun:
            return "the other user's process could not be run";
    }
    return "?";
}

namespace {

// Exit codes of the child.
enum : int {
    // talkAsOtherUser maps these back to outcomes; a new code needs a case there or it counts as
    // notRun.
    exitRefused = 10,
    exitClosed = 11,
    exitReplied = 12,
    exitNoAnswer = 13,
    exitSetupFailed = 14,
};

// In the forked child of a threaded process: async-signal-safe calls only.
[[noreturn]] void childTalk(const sockaddr_un& address, const char* line, std::size_t length,
                            unsigned uid, unsigned gid, int waitMs) {
    // The order matters: once setuid has given up superuser rights, the groups could no longer be
    // changed. Dropping the supplementary groups keeps the child from reaching files through the
    // parent's groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(gid)) != 0 || ::setuid(uid_t(uid)) != 0) {
        ::_exit(exitSetupFailed);
    }
    if (::getuid() != uid_t(uid) || ::geteuid() != uid_t(uid)) ::_exit(exitSetupFailed);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(exitSetupFailed);
    // Any connect failure counts as refused, including a missing socket file or a folder this user
    // may not enter.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(exitRefused);
    }
    std::size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would otherwise
        // kill the child, and the parent would report notRun.
        const ssize_t n = ::send(fd, line + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(exitClosed);  // the host let go before taking the line
        done += std::size_t(n);
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        // An interrupted poll starts again with the full waitMs.
        ready = ::poll(&p, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) ::_exit(exitNoAnswer);
    char buffer[256];
    ssize_t n;
    do {
        // poll also wakes when the other side hangs up; read then returns 0, which is reported as
        // closed. One byte is enough to count as a reply.
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::_exit(n > 0 ? exitReplied : exitClosed);
}

}  // namespace

ForeignOutcome talkAsOtherUser(const std::string& socketPath, const std::string& line, unsigned uid,
                               unsigned gid, std::chrono::milliseconds wait) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that fills sun_path completely is
    // turned down. The zeroed address supplies that byte.
    if (socketPath.size() >= sizeof address.sun_path) return ForeignOutcome::notRun;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const pid_t pid = ::fork();
    if (pid < 0) return ForeignOutcome::notRun;
    // The child has its own copy of the address and the line from the fork, and childTalk never
    // returns, so it cannot run on into the parent's code below.
    if (pid == 0) childTalk(address, line.data(), line.size(), uid, gid, int(wait.count()));

    // waitMs bounds only the child's poll for a reply, not its connect or send, so the parent
    // keeps its own limit. With a wait of 200 ms the child is killed after about 5.2 seconds.
    const auto deadline = std::chrono::steady_clock::now() + wait + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return ForeignOutcome::notRun;
        // After SIGKILL the child is still waited for, so that no zombie is left behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ForeignOutcome::noAnswer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal has no exit code to translate.
    if (!WIFEXITED(status)) return ForeignOutcome::notRun;
    switch (WEXITSTATUS(status)) {
        case exitRefused:
            return ForeignOutcome::refused;
        case exitClosed:
            return ForeignOutcome::closedWithoutReply;
        case exitReplied:
            return ForeignOutcome::replied;
        case exitNoAnswer:
            return ForeignOutcome::noAnswer;
        default:
            return ForeignOutcome::notRun;
    }
}

}  // namespace testsupport
