#pragma once

// One operation in flight for one thing, with those waiting for it: a folder's listing, a file's
// fetch, a file's upload. A caller joins the attempt on its way rather than starting another
// (unless it has gone on past the time-out); each attempt has a number, so the answer of an
// attempt given up on is told from the current one. Waiters may also wait for the *next* attempt
// (an fsync that the upload on its way does not cover). Owns its waiters; no lock of its own:
// guarded by whatever guards the record holding it (the mount's table lock).

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace qeldrive::mount {

template <class Waiter>
class InFlight {
  public:
    using Clock = std::chrono::steady_clock;

    bool running() const { return running_; }
    // Running, and started less than `bound` before `now`: to be joined, not started again.
    bool runningWithin(Clock::time_point now, Clock::duration bound) const {
        return running_ && now - started_ < bound;
    }
    bool runningLongerThan(Clock::time_point now, Clock::duration bound) const {
        return running_ && now - started_ >= bound;
    }
    // Nothing on its way and nobody waiting.
    bool idle() const { return !running_ && waiters_.empty() && next_.empty(); }
    bool hasWaiters() const { return !waiters_.empty() || !next_.empty(); }

    // For the attempt on its way, or the next one begun.
    void wait(Waiter waiter) { waiters_.push_back(std::move(waiter)); }
    // For the next attempt begun from now on, not the one on its way.
    void waitNext(Waiter waiter) { next_.push_back(std::move(waiter)); }

    // A new attempt, its number returned: answers of earlier ones no longer count. Those waiting
    // for the next attempt wait for this one.
    std::uint64_t begin(Clock::time_point now) {
        running_ = true;
        started_ = now;
        waiters_.insert(waiters_.end(), std::make_move_iterator(next_.begin()),
                        std::make_move_iterator(next_.end()));
        next_.clear();
        return ++attempt_;
    }
    bool isCurrent(std::uint64_t attempt) const { return attempt == attempt_; }

    // The attempt answered: those who waited for it.
    std::vector<Waiter> finish() {
        running_ = false;
        return std::exchange(waiters_, {});
    }
    // The attempt answered, but its waiters wait for the next one (first in line).
    void finishAndRequeue() {
        running_ = false;
        waiters_.insert(waiters_.end(), std::make_move_iterator(next_.begin()),
                        std::make_move_iterator(next_.end()));
        next_ = std::exchange(waiters_, {});
    }
    // The attempt given up on (never answered in time): its answer, should it come, is ignored.
    void abandon() {
        running_ = false;
        ++attempt_;
    }
    // Everyone waiting, for this attempt or the next.
    std::vector<Waiter> takeAll() {
        std::vector<Waiter> all = std::exchange(waiters_, {});
        all.insert(all.end(), std::make_move_iterator(next_.begin()),
                   std::make_move_iterator(next_.end()));
        next_.clear();
        return all;
    }

  private:
    bool running_ = false;
    std::uint64_t attempt_ = 0;
    Clock::time_point started_;
    std::vector<Waiter> waiters_;  // for the attempt on its way
    std::vector<Waiter> next_;     // for the next attempt
};

}  // namespace qeldrive::mount
