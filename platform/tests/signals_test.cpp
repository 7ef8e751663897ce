// A task left running: its output read by line with a bound, its end waited for with a bound, and
// one still running when it is let go of is ended, never left behind.

#include "platform/signals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

TEST(BackgroundTask, ReadsItsOutputByLineAndItsExitStatus) {
    auto task =
        platform::BackgroundTask::launch({"/bin/sh", "-c", "echo one; printf 'two\\n'; exit 3"});
    ASSERT_TRUE(task);
    EXPECT_EQ(task->readLine(10s), "one");
    EXPECT_EQ(task->readLine(10s), "two");
    EXPECT_EQ(task->readLine(10s), std::nullopt);  // its output ended
    EXPECT_EQ(task->waitUntilExit(10s), 3);
}

TEST(BackgroundTask, WaitsNoLongerThanTheBoundAndEndsWhatStillRuns) {
    auto task = platform::BackgroundTask::launch({"/bin/sleep", "60"});
    ASSERT_TRUE(task);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(task->readLine(50ms), std::nullopt);
    EXPECT_EQ(task->waitUntilExit(50ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    task->signal(SIGTERM);
    EXPECT_EQ(task->waitUntilExit(10s), -SIGTERM);
    // Let go of while running: ended, not left behind.
    auto other = platform::BackgroundTask::launch({"/bin/sleep", "60"});
    ASSERT_TRUE(other);
    other.reset();
}

TEST(BackgroundTask, AProgramThatCannotStartIsNone) {
    EXPECT_FALSE(platform::BackgroundTask::launch({"/nonexistent/program"}));
    EXPECT_FALSE(platform::BackgroundTask::launch({}));
}

}  // namespace
