#pragma once

// A blocking wait for one answer of the extension, for a thread of a program's own that may wait
// (never a FUSE worker, never the extension's queue): the completion sets it from whatever thread
// it runs on, the waiter waits with a bound. Shared with the completion, so an answer that comes
// after the wait gave up lands harmlessly. What `qeldrive files` and `qeldrive mount` both use.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qeldrive {

template <class T>
class Awaited {
  public:
    using Clock = std::chrono::steady_clock;

    // Only the first answer counts.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        changed_.notify_all();
    }

    // The answer, or none when none came by `deadline`.
    std::optional<T> waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return value_.has_value(); });
        return std::move(value_);
    }
    std::optional<T> waitFor(Clock::duration bound) { return waitUntil(Clock::now() + bound); }

    // The same, calling `tick` (without the lock) each `every` while no answer is in: for a
    // display of the transfer's progress.
    std::optional<T> waitFor(Clock::duration bound, Clock::duration every,
                             const std::function<void()>& tick) {
        const auto deadline = Clock::now() + bound;
        std::unique_lock lock(mutex_);
        while (!value_) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            changed_.wait_until(lock, std::min(deadline, now + every),
                                [&] { return value_.has_value(); });
            if (!value_ && tick) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
        return std::move(value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

}  // namespace qeldrive
