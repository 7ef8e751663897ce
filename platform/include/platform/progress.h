#pragma once

// Stand-in for NSProgress: a total and a completed unit count that any thread may read or set.

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

class Progress {
  public:
    // NSProgress progressWithTotalUnitCount: nothing completed yet.
    static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t total) {
        return std::make_shared<Progress>(total);
    }

    explicit Progress(std::int64_t total) : total_(total) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(std::int64_t total) { total_.store(total); }
    std::int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(std::int64_t completed) { completed_.store(completed); }
    // At least one unit to do and all of them done.
    bool isFinished() const {
        const std::int64_t total = total_.load();
        return total > 0 && completed_.load() >= total;
    }

  private:
    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
};

}  // namespace platform
