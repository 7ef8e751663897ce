#pragma once

// The kernel's requests that wait for the extension, each answered exactly once: by whoever
// claims it first, the operation's own reply (after the extension's completion), its time-out
// (EIO) or an interrupt (EINTR). A ticket carries a serial, so a late completion never answers a
// later request that reuses the same address.
//
// Threads: add and claim from any thread (FUSE workers, the mount's queue); time-outs and
// interrupts are answered on a queue of their own, "com.quorvane.drive.qeldrive.mount.deadlines",
// by a delayed task per request (the deadline comes from that queue's clock: a manual one in
// tests). libfuse calls the interrupt callback with the request's own lock held, where a reply
// could free the request, so the answer is left to that queue. Lock: `mutex_`, a leaf (nothing is
// called with it held).

#include <fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "locking.h"
#include "platform/dispatch.h"

namespace qeldrive::mount {

struct Ticket {
    fuse_req_t req = nullptr;
    std::uint64_t serial = 0;
};

class PendingReplies {
  public:
    // What is asked of the kernel; the real one is libfuse, tests pass their own.
    struct Kernel {
        std::function<void(fuse_req_t, int)> replyError;
        std::function<void(fuse_req_t, fuse_interrupt_func_t, void*)> watchInterrupt;
    };
    static Kernel fuse();

    PendingReplies(std::chrono::milliseconds timeout, Kernel kernel,
                   std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~PendingReplies();
    PendingReplies(const PendingReplies&) = delete;
    PendingReplies& operator=(const PendingReplies&) = delete;

    // From now on `req` waits: answered with EIO once the time-out has passed.
    Ticket add(fuse_req_t req) EXCLUDES(mutex_);
    // True for the one caller that may answer the request now.
    bool claim(const Ticket& ticket) EXCLUDES(mutex_);
    // When the session ends: every request still waiting is answered (EINTR when interrupted,
    // else EIO), and no time-out or interrupt answers anything after.
    void answerAll() EXCLUDES(mutex_);
    // Runs what the deadline queue has due (for tests: after moving a manual clock).
    void settle();

  private:
    struct Entry {
        std::uint64_t serial;
        bool interrupted = false;
    };
    static void interrupted(fuse_req_t req, void* data);
    void expire(fuse_req_t req, std::uint64_t serial, int answer) EXCLUDES(mutex_);

    const std::chrono::milliseconds timeout_;
    const Kernel kernel_;
    Mutex mutex_;
    std::unordered_map<fuse_req_t, Entry> live_ GUARDED_BY(mutex_);
    std::uint64_t serial_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    // Last: ended (its delayed tasks dropped) before what they use.
    std::unique_ptr<platform::SerialQueue> deadlines_;
};

}  // namespace qeldrive::mount
