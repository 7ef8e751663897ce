/*
 * Starts a program with posix_spawn and follows it with non-blocking waitpid calls and, when
 * capturing, two pipes polled together. pump moves bytes from the pipes into out_ and err_; wait
 * and readLine both call it in short steps, so either one keeps both streams drained. Once wait
 * has reaped the child and stored its status, the pid is no longer signalled or waited for. There
 * is no locking, so an object is meant for one thread at a time.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            // The "=" is part of the comparison, so an extra "PATHEXT=x" does not replace "PATH".
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into the strings' own buffers, so they must outlive it unchanged. The closing
// null marks the end of the array for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = mergedEnvironment(options.environment);
    auto argp = pointers(args);
    auto envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (options.captureOutput) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
                // Starting from -1 lets this skip a pipe that was never opened. pid_ stays -1, so
                // running() is false.
                if (fd >= 0) ::close(fd);
            }
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        // The duplicates do not inherit close-on-exec: the child keeps descriptors 1 and 2, while
        // the original pipe ends vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else if (!options.errorLog.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t pid = -1;
    // argp[0] is taken as a path; PATH is not searched.
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or its reads would never see the end of the output.
    // After a failed start the first read therefore reports the end.
    if (options.captureOutput) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    }
}

ChildProcess::~ChildProcess() {
    // A reaped pid may belong to another process, so only an unreaped child is killed. The waitpid
    // then collects it, leaving no zombie.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::signal(int signal) {
    if (running()) ::kill(pid_, signal);
}

bool ChildProcess::pump(int millis) {
    pollfd fds[2];
    int n = 0;
    for (int fd : {outFd_, errFd_}) {
        if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    if (n == 0) return false;
    // A time-out counts as true because the pipes are still open.
    if (::poll(fds, static_cast<nfds_t>(n), millis) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // A closed writer may show up as POLLHUP without POLLIN; the read then returns 0 and the
        // descriptor is retired.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        const bool isOut = fds[i].fd == outFd_;
        if (got <= 0) {
            ::close(fds[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
            continue;
        }
        (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
    // Later calls return the stored status at once; a child that never started gives none.
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done == pid_) {
            // An exit code of 3 gives 3; an end by signal 9 gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            // The child is gone; whatever it wrote is in the pipes (or held by a grandchild,
            // which the bound covers).
            while (std::chrono::steady_clock::now() < deadline && pump(10)) {
            }
            return status_;
        }
        // Tested after waitpid, so even a zero bound notices a child that has already ended.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polling: waitpid has no time-out of its own. Reading meanwhile keeps a child that
        // prints a lot from blocking on a full pipe.
        if (!pump(5)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Buffered text is searched first, so a whole line is returned even after the output ended
        // or with a zero bound. From "a\nb" this returns "a"; "b" stays in out() until its line
        // feed arrives.
        if (auto lf = out_.find('\n'); lf != std::string::npos) {
            std::string line = out_.substr(0, lf);
            out_.erase(0, lf + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0) return std::nullopt;
        // pump may wake for standard error alone, so the loop looks again after each slice of at
        // most 50 ms.
        pump(static_cast<int>(std::min<long>(left.count(), 50)));
    }
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
              const std::vector<std::string>& environment) {
    // If the bound passes, status stays empty, the output holds what was read until then, and this
    // object's destructor kills the child on return.
    ChildProcess child(argv, {true, environment, {}});
    RunResult result;
    result.status = child.wait(bound);
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace testsupport
