#pragma once

// Signals as events a program waits for in its own loop, instead of asynchronous handlers; and
// running another program as a task.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class SignalWaiter {
  public:
    // Blocks `signals` in the calling thread and opens a descriptor that reports them. Make it
    // before starting any thread: threads started later inherit the blocked set, so the signals
    // reach only this waiter.
    explicit SignalWaiter(std::initializer_list<int> signals);
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Waits for one of the signals and returns its number; -1 on error.
    int wait();
    // The same, waiting at most `timeout`; 0 when none came by then.
    int wait(std::chrono::milliseconds timeout);
    // The number of a signal that has arrived, without waiting; 0 when none has, -1 on error.
    int pending();

  private:
    int fd_ = -1;
};

// Stand-in for running a task (NSTask): starts the program argv[0] with the arguments, its
// standard streams shared with this process and no signal blocked, and waits for it to end.
// Returns its exit status, -(signal) when a signal ended it, or none when it could not start.
std::optional<int> runTask(const std::vector<std::string>& argv);
// A program started and left running, as a task launched without waiting for it: its standard
// output comes through a pipe, read line by line; its other streams are this process's, and it
// starts with no signal blocked.
class BackgroundTask {
  public:
    // None when the program could not be started.
    static std::unique_ptr<BackgroundTask> launch(const std::vector<std::string>& argv);
    // A task still running is ended: SIGTERM, then SIGKILL when it has not exited within 5 s.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // The next line it printed (without the line feed), waiting at most `bound`; none when it
    // printed none by then or its output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds bound);
    void signal(int number);
    // Its exit status, -(signal) when a signal ended it; none while it runs after `bound`.
    std::optional<int> waitUntilExit(std::chrono::milliseconds bound);

  private:
    BackgroundTask() = default;
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// The program `name` as running it by name finds it: the first regular file of that name that
// this process may execute in the folders of PATH, in their order (an empty entry is the working
// directory). A name holding '/' is that path itself. None when there is no such program.
std::optional<std::filesystem::path> findProgram(const std::string& name);
// Replaces this process with the program argv[0] and the arguments, with no signal blocked: it
// keeps the process id, so signals sent to this process reach it. Returns only on failure.
void replaceProcess(const std::vector<std::string>& argv);

}  // namespace platform
