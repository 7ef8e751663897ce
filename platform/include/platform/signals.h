#pragma once

// Signals as events a program waits for in its own loop, instead of asynchronous handlers.

#include <initializer_list>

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

  private:
    int fd_ = -1;
};

}  // namespace platform
