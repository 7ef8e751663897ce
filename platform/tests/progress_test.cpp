/*
 * Checks that a progress object counts completed units against its total and can be polled on one
 * thread while another sets the count.
 */
#include "platform/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(Progress, CountsUnitsFromAnyThread) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_FALSE(progress->isFinished());
    // A reader polls while another thread sets the count (tsan checks the two never race).
    std::thread reader([&] {
        // The deadline lets the join below return even if the new count never shows up here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!progress->isFinished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    progress->setCompletedUnitCount(1);
    reader.join();
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_TRUE(progress->isFinished());
    // A total of zero does not count as finished, although nothing remains to do.
    EXPECT_FALSE(platform::Progress::withTotalUnitCount(0)->isFinished());
}

}  // namespace
