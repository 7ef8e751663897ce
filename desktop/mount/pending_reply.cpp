/*
 * Keeps a table of waiting FUSE requests in which removing an entry under the lock is what gives
 * the right to answer it. add() stores the entry, arms its deadline and watches for an interrupt;
 * claim(), expire() and answerAll() take entries out, and error replies are sent after the lock is
 * released.
 */
#include "pending_reply.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace qeldrive::mount {

PendingReplies::Kernel PendingReplies::fuse() {
    return Kernel{[](fuse_req_t req, int error) { fuse_reply_err(req, error); },
                  [](fuse_req_t req, fuse_interrupt_func_t f, void* data) {
                      fuse_req_interrupt_func(req, f, data);
                  }};
}

PendingReplies::PendingReplies(std::chrono::milliseconds timeout, Kernel kernel,
                               std::shared_ptr<platform::Clock> clock)
    : timeout_(timeout),
      kernel_(std::move(kernel)),
      deadlines_(std::make_unique<platform::SerialQueue>(
          "com.quorvane.drive.qeldrive.mount.deadlines", std::move(clock))) {}

PendingReplies::~PendingReplies() {
    deadlines_.reset();
}

Ticket PendingReplies::add(fuse_req_t req) {
    Ticket t{req, 0};
    {
        // The entry must be in the table before the deadline and the interrupt watch are set up,
        // as both look it up. The lock ends first because the interrupt callback takes it too.
        MutexLock lock(mutex_);
        // Raised before use, so serials start at 1 and a default Ticket, with serial 0, matches no
        // entry.
        t.serial = ++serial_;
        live_[req] = Entry{t.serial, false};
    }
    deadlines_->asyncAfter(static_cast<double>(timeout_.count()) / 1000.0,
                           [this, t] { expire(t.req, t.serial, EIO); });
    // May call back at once when the request was already interrupted.
    kernel_.watchInterrupt(req, &PendingReplies::interrupted, this);
    return t;
}

bool PendingReplies::claim(const Ticket& t) {
    MutexLock lock(mutex_);
    auto it = live_.find(t.req);
    if (it == live_.end() || it->second.serial != t.serial) return false;
    live_.erase(it);
    return true;
}

void PendingReplies::interrupted(fuse_req_t req, void* data) {
    auto* self = static_cast<PendingReplies*>(data);
    std::uint64_t serial = 0;
    {
        MutexLock lock(self->mutex_);
        auto it = self->live_.find(req);
        if (it == self->live_.end() || self->closed_) return;
        // Kept in the entry so that answerAll() still picks EINTR if it runs before the task
        // queued below.
        it->second.interrupted = true;
        serial = it->second.serial;
    }
    self->deadlines_->async([self, req, serial] { self->expire(req, serial, EINTR); });
}

void PendingReplies::expire(fuse_req_t req, std::uint64_t serial, int answer) {
    {
        MutexLock lock(mutex_);
        auto it = live_.find(req);
        // A claimed request's deadline task still runs and ends here: if serial 7 was claimed and
        // the address now waits under 8, the task for 7 returns.
        if (closed_ || it == live_.end() || it->second.serial != serial) return;
        live_.erase(it);
    }
    kernel_.replyError(req, answer);
}

void PendingReplies::answerAll() {
    std::vector<std::pair<fuse_req_t, int>> all;
    {
        MutexLock lock(mutex_);
        closed_ = true;
        for (auto& [req, entry] : live_)
            all.emplace_back(req, entry.interrupted ? EINTR : EIO);
        live_.clear();
    }
    for (auto [req, answer] : all)
        kernel_.replyError(req, answer);
}

void PendingReplies::settle() {
    // The queue is serial, so this empty task returns only after those ahead of it have run.
    deadlines_->sync([] {});
}

}  // namespace qeldrive::mount
