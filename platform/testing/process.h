#pragma once

// A child process for tests that run a built program: start it, signal it, read what it prints,
// wait (bounded) for it to end. A child still running when the object goes is killed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
  public:
    struct Options {
        // Keep standard output and standard error in pipes to read; else they are inherited.
        bool captureOutput = false;
        // NAME=VALUE entries added to (or replacing those of) this process's environment.
        std::vector<std::string> environment;
        // Without captured output: a file standard error is appended to (made when missing).
        std::string errorLog;
    };

    // Starts `argv[0]` with the arguments; running() is false when it could not be started.
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && !status_; }
    // The child's process id (-1 when it could not be started).
    int pid() const { return pid_; }
    void signal(int signal);
    // The exit status once the child has exited normally, or -(signal) when a signal ended it;
    // none when it is still running after `bound`. With captured output, everything the child
    // printed up to its end is then in out() and err().
    std::optional<int> wait(std::chrono::milliseconds bound);

    // The next line of standard output without its line feed (captured output only); none when
    // no whole line came within `bound` or the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds bound);

    // What was read so far and not yet handed out by readLine.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what the pipes hold, waiting up to `millis` for something; false once both ended.
    bool pump(int millis);

    int pid_ = -1;
    std::optional<int> status_;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

struct RunResult {
    std::optional<int> status;  // none when the program did not end within the bound
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after `bound`) with its output captured.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
              const std::vector<std::string>& environment = {});

}  // namespace testsupport
