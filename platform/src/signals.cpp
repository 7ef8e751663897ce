/*
 * Reads signals as values from a descriptor, and starts, waits for and replaces programs. A
 * SignalWaiter blocks its signals, and a blocked mask passes to child programs and through exec,
 * so spawn and replaceProcess both clear it. runTask waits without limit, while BackgroundTask
 * keeps the child's output pipe and bounds its waits. Programs are started by path with no PATH
 * search, so a bare name goes through findProgram first.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace platform {

// The mask applies to the calling thread and to threads it starts later, so construct this before
// other threads exist; one with the signals unblocked could take them instead.
SignalWaiter::SignalWaiter(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
        // A shell starting a program in the background has it ignore SIGINT; that disposition is
        // inherited and would let the signal be dropped rather than read here.
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            sigaction(s, &fallback, nullptr);
        }
    }
    // Blocked before the descriptor exists: a signal that arrives in between stays pending and is
    // read later, rather than taking its default action.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Only the descriptor goes; the signals stay blocked in the thread.
SignalWaiter::~SignalWaiter() {
    if (fd_ >= 0) ::close(fd_);
}

// Blocks until a signal arrives and returns its number, or -1 without a descriptor or on a failed
// read.
int SignalWaiter::wait() {
    if (fd_ < 0) return -1;
    signalfd_siginfo info;
    for (;;) {
        ssize_t n = ::read(fd_, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// 0 means no signal yet, either because the time ran out or because poll was interrupted early; -1
// is a failure. A negative timeout becomes 0, since poll would take it as no limit.
int SignalWaiter::wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    return wait();
}

// Takes the signal off the queue, so the same one is not reported again by the next call.
int SignalWaiter::pending() {
    return wait(std::chrono::milliseconds(0));
}

extern "C" char** environ;

namespace {

// The argument vector the exec family takes: pointers into `argv`, then a null.
std::vector<char*> execArguments(const std::vector<std::string>& argv) {
    // The pointers borrow the strings' storage, so argv must stay alive and unchanged while they
    // are in use.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Starts argv[0] with the arguments, no signal blocked (whatever a SignalWaiter blocked here), and
// standard output on `output` when it is given; its process id, or none.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, int output = -1) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args = execArguments(argv);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the child keeps its standard output while
    // the pipe's original descriptors close at exec.
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // What this process printed so far comes before what the task prints.
    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success.
    const int failed = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (failed) return std::nullopt;
    return pid;
}

}  // namespace

// The exit status, or the negated signal number when a signal ended the program: exit 3 gives 3,
// SIGKILL gives -9. No value means it could not be started or waited for.
std::optional<int> runTask(const std::vector<std::string>& argv) {
    const std::optional<pid_t> started = spawn(argv);
    if (!started) return std::nullopt;
    const pid_t pid = *started;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::unique_ptr<BackgroundTask> BackgroundTask::launch(const std::vector<std::string>& argv) {
    if (argv.empty()) return nullptr;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    // The parent's write end is closed right after this; while it stayed open, reading would never
    // meet the end of the output.
    const std::optional<pid_t> pid = spawn(argv, pipeFds[1]);
    ::close(pipeFds[1]);
    if (!pid) {
        ::close(pipeFds[0]);
        return nullptr;
    }
    std::unique_ptr<BackgroundTask> task(new BackgroundTask);
    task->pid_ = *pid;
    task->out_ = pipeFds[0];
    return task;
}

// Reaps a child that has already ended; otherwise asks with SIGTERM, then forces with SIGKILL,
// allowing 5 seconds after each, so destruction can take about 10 seconds. The pipe is closed
// last, so the child can still write while it shuts down.
BackgroundTask::~BackgroundTask() {
    if (!waitUntilExit(std::chrono::milliseconds(0))) {
        signal(SIGTERM);
        if (!waitUntilExit(std::chrono::seconds(5))) {
            signal(SIGKILL);
            waitUntilExit(std::chrono::seconds(5));
        }
    }
    if (out_ >= 0) ::close(out_);
}

// Lines already buffered come first, even after the pipe has closed or with a bound of 0. Reading
// "a\nb" returns "a" and keeps "b" until its newline arrives. No value means the bound passed,
// polling failed or the output ended.
std::optional<std::string> BackgroundTask::readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative time from reaching poll, which would then wait without limit.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of output or a read error closes the pipe for good; the next pass then returns no
        // value.
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

void BackgroundTask::signal(int number) {
    // Once the child has been reaped its id may belong to another process, so nothing is sent
    // after status_ is set.
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// Checks every 10 ms without blocking, and at least once even with a bound of 0. The status is
// kept, because a child can be reaped only once; later calls return it immediately.
std::optional<int> BackgroundTask::waitUntilExit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!status_ && pid_ > 0) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (got < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(10000);
    }
    return status_;
}

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Directories usually pass the X_OK test as well, so a regular file is required too.
    const auto runnable = [](const std::filesystem::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(file.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    for (;;) {
        const auto colon = rest.find(':');
        // An empty entry means the current directory, as in shells: ":/bin" tries "./name" and
        // then "/bin/name". On the last entry colon is npos, and substr takes all that is left.
        const std::string_view dir = rest.substr(0, colon);
        const std::filesystem::path file =
            (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
        if (runnable(file)) return file;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Returns only when argv is empty or execv fails, so whatever follows the call is the failure
// path.
void replaceProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    std::vector<char*> args = execArguments(argv);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec discards unwritten stdio buffers along with the old program's memory.
    std::fflush(nullptr);
    ::execv(args[0], args.data());
}

}  // namespace platform
