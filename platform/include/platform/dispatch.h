#pragma once

// Stand-in for Dispatch: serial queues, delayed work and read-readiness sources.
// Each queue is one thread waiting on its descriptors and timers; time comes from an injectable
// clock so tests can drive delays with a manual clock instead of sleeping.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/function.h"

namespace platform {

using Task = UniqueFunction<void()>;

// Microseconds on some monotonic scale.
using Micros = std::int64_t;

// Seconds to whole microseconds, to the nearest: 0.03 s is 30000 µs, not the 29999 that
// truncating 0.03 * 1e6 would give, so a delay never ends early.
inline Micros micros(double seconds) {
    return static_cast<Micros>(std::llround(seconds * 1e6));
}

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Micros now() const = 0;
    // How long a queue may wait for `deadline` before it looks at the clock again; -1 = until
    // it is woken (a manual clock wakes its queues when it moves).
    virtual int waitMillis(Micros deadline) const = 0;

    // Queues register a wake-up so a clock that jumps can tell them to look again.
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void clockMoved() = 0;
    };
    virtual void addListener(Listener*) {}
    virtual void removeListener(Listener*) {}
};

// Waits until every task submitted with async to any queue of the process has run (delayed tasks
// are not counted) and no PendingWork is held; true when that happened within `bound`. What a
// process that is about to end uses to let work already handed to its queues (a request on its way
// out) finish.
bool waitUntilQueuesIdle(std::chrono::milliseconds bound);

// The steady system clock.
std::shared_ptr<Clock> systemClock();
// Makes the system clock run `rate` times as fast as real time (1 is real time), for every queue
// timed by it: lets a test of a built program run its real delays quickly. Ignored unless positive
// and finite. Meant to be called once, before any delay is scheduled.
void setSystemClockRate(double rate);

// A clock that moves only when told: for tests of back-off and flush delays.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Micros start = 0) : now_(start) {}
    Micros now() const override;
    int waitMillis(Micros deadline) const override;
    void addListener(Listener* l) override;
    void removeListener(Listener* l) override;

    // Moves the clock forward and wakes every queue using it. Timers due by then run on their
    // queues; use SerialQueue::sync to wait for them.
    void advance(Micros by);
    void advanceSeconds(double seconds) { advance(micros(seconds)); }

  private:
    mutable std::mutex mutex_;
    Micros now_;
    std::vector<Listener*> listeners_;
};

namespace detail {
struct SourceRegistration;
}

// A serial queue with a label: work items run one at a time, in submission order, on the queue's
// own thread. Releasing a queue lets the items already submitted run, then ends its thread;
// delayed items that are not yet due are discarded.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = systemClock());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    const std::shared_ptr<Clock>& clock() const;

    void async(Task task);
    void asyncAfter(double seconds, Task task);

    // Runs `task` on the queue and waits for it. Must not be called on the queue itself.
    void sync(Task task);

    // True when the caller is running on this queue.
    bool isCurrent() const;

    struct State;

  private:
    friend struct detail::SourceRegistration;
    std::shared_ptr<State> state_;
};

// The main queue: where the Finder side keeps its state, as the main thread does on the real
// platform. Made on first use, on the system clock, and kept for the life of the process; code
// that must run on a manual clock takes its main queue as a parameter instead.
inline constexpr const char* mainQueueLabel = "com.apple.main-thread";
std::shared_ptr<SerialQueue> mainQueue();

namespace detail {
// What read and write sources share: a handler called on a queue while the descriptor is ready.
// Created suspended; `resume` starts it, `suspend` pauses it, `cancel` stops it for good. The
// descriptor is not closed by the source.
class DescriptorSource {
  public:
    ~DescriptorSource();  // cancels
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;

    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

  protected:
    DescriptorSource(int fd, bool write, SerialQueue& queue, UniqueFunction<void()> handler);

  private:
    std::shared_ptr<SourceRegistration> reg_;
};
}  // namespace detail

// Calls its handler on a queue whenever the descriptor has data to read (again and again while
// data is waiting).
class ReadSource : public detail::DescriptorSource {
  public:
    ReadSource(int fd, SerialQueue& queue, UniqueFunction<void()> handler)
        : DescriptorSource(fd, false, queue, std::move(handler)) {}
};

// Calls its handler on a queue whenever the descriptor can take more bytes (again and again while
// it can: suspend it once nothing is left to write). A read and a write source may watch the same
// descriptor on the same queue; a hang-up or an error on the descriptor fires both, so each finds
// out from its own read or write.
class WriteSource : public detail::DescriptorSource {
  public:
    WriteSource(int fd, SerialQueue& queue, UniqueFunction<void()> handler)
        : DescriptorSource(fd, true, queue, std::move(handler)) {}
};

// Work handed to the queues that is not a submitted task (bytes a link has accepted and the socket
// has not yet taken): while held, waitUntilQueuesIdle counts it as not done. Holding twice counts
// once; releasing what is not held does nothing.
class PendingWork {
  public:
    PendingWork() = default;
    ~PendingWork() { release(); }
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

    void hold();
    void release();
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

}  // namespace platform
