#pragma once

// A child process for tests that run a built program: start it, signal it, wait (bounded) for it
// to end. A child still running when the object goes is killed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
  public:
    // Starts `argv[0]` with the arguments; running() is false when it could not be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && !status_; }
    void signal(int signal);
    // The exit status once the child has exited normally, or -(signal) when a signal ended it;
    // none when it is still running after `bound`.
    std::optional<int> wait(std::chrono::milliseconds bound);

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
