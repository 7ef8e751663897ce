#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::ReadSource;
using platform::SerialQueue;

// Collects events from queue threads; every wait is bounded.
class Recorder {
  public:
    void add(int v) {
        std::lock_guard lock(m_);
        seen_.push_back(v);
        cv_.notify_all();
    }
    bool waitSize(std::size_t n, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return seen_.size() >= n; });
    }
    std::vector<int> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> seen_;
};

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("test.order");
    Recorder rec;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (!queue.isCurrent()) onQueue = false;
            rec.add(i);
        });
    }
    ASSERT_TRUE(rec.waitSize(100));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i;
    EXPECT_EQ(rec.seen(), expected);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "test.order");
}

TEST(SerialQueue, WorkIsReleasedAsSoonAsItHasRun) {
    // An owner whose last reference sits in a work item must go when that item has run, not
    // when the queue gets round to a batch's end.
    SerialQueue queue("test.release");
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    queue.async([opened] { opened.wait(); });  // keeps the next two in one batch
    queue.async([held = std::move(held)] {});
    std::atomic<bool> releasedBeforeNext{false};
    queue.async([&] { releasedBeforeNext = watch.expired(); });
    gate.set_value();
    queue.sync([] {});
    EXPECT_TRUE(releasedBeforeNext);
}

TEST(SerialQueue, ReleasingTheQueueRunsWorkAlreadySubmitted) {
    Recorder rec;
    {
        SerialQueue queue("test.drain");
        queue.async([] { std::this_thread::sleep_for(20ms); });  // keeps the rest queued
        for (int i = 0; i < 3; ++i)
            queue.async([&, i] { rec.add(i); });
    }
    EXPECT_EQ(rec.seen(), (std::vector<int>{0, 1, 2}));
}

TEST(SerialQueue, WaitingForIdleQueuesCoversWorkOnEveryQueueButNotDelayedWork) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue a("a", clock), b("b", clock);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> ran{0};
    a.async([open, &ran] {
        open.wait();
        ++ran;
    });
    b.async([open, &ran] {
        open.wait();
        ++ran;
    });
    a.asyncAfter(60, [] {});  // never due: must not keep the queues busy
    EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms));
    gate.set_value();
    EXPECT_TRUE(platform::waitUntilQueuesIdle(10s));
    EXPECT_EQ(ran.load(), 2);
}

TEST(SerialQueue, CanBeReleasedByItsOwnWork) {
    auto queue = std::make_shared<SerialQueue>("test.self");
    std::promise<void> done;
    SerialQueue* raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();  // the last owner goes away on the queue's own thread
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, DelayedWorkRunsWhenTheManualClockReachesIt) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("test.timers", clock);
    Recorder rec;
    queue.asyncAfter(5, [&] { rec.add(5); });
    queue.asyncAfter(0.03, [&] { rec.add(0); });
    queue.asyncAfter(10, [&] { rec.add(10); });

    queue.sync([] {});
    EXPECT_TRUE(rec.seen().empty());

    clock->advance(29'999);
    queue.sync([] {});
    EXPECT_TRUE(rec.seen().empty());

    clock->advance(1);
    queue.sync([] {});
    EXPECT_EQ(rec.seen(), (std::vector<int>{0}));

    clock->advanceSeconds(10);
    queue.sync([] {});
    EXPECT_EQ(rec.seen(), (std::vector<int>{0, 5, 10}));
}

TEST(SerialQueue, DelayedWorkOnTheSystemClockRuns) {
    SerialQueue queue("test.realtime");
    Recorder rec;
    queue.asyncAfter(0.001, [&] { rec.add(1); });
    EXPECT_TRUE(rec.waitSize(1));
}

TEST(SerialQueue, PendingTimersAreDiscardedOnRelease) {
    auto clock = std::make_shared<ManualClock>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    {
        SerialQueue queue("test.discard", clock);
        queue.asyncAfter(1, [fired] { *fired = true; });
    }
    clock->advanceSeconds(2);
    EXPECT_FALSE(*fired);
}

class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int fds[2] = {-1, -1};
};

TEST_F(SocketPair, ReadSourceFiresOnQueueWhileDataWaitsAndStopsWhenCancelled) {
    SerialQueue queue("test.source");
    Recorder rec;
    std::atomic<int> calls{0};
    ReadSource source(fds[0], queue, [&] {
        // Reads one byte per event, so three bytes need three events.
        char c;
        if (read(fds[0], &c, 1) == 1) rec.add(c);
        ++calls;
        EXPECT_TRUE(queue.isCurrent());
    });
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    queue.sync([] {});
    EXPECT_EQ(calls, 0) << "a source starts suspended";

    source.resume();
    ASSERT_TRUE(rec.waitSize(3));
    EXPECT_EQ(rec.seen(), (std::vector<int>{'a', 'b', 'c'}));

    queue.sync([&] { source.cancel(); });
    int before = calls;
    ASSERT_EQ(write(fds[1], "d", 1), 1);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(calls, before);
    EXPECT_TRUE(source.isCancelled());
}

TEST_F(SocketPair, CancelFromTheHandlerStopsFurtherEvents) {
    SerialQueue queue("test.cancel");
    std::atomic<int> calls{0};
    std::unique_ptr<ReadSource> source;
    source = std::make_unique<ReadSource>(fds[0], queue, [&] {
        ++calls;
        source->cancel();  // leaves the data unread; a live source would fire forever
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    source->resume();
    for (int i = 0; i < 5; ++i)
        queue.sync([] {});
    EXPECT_EQ(calls, 1);
    queue.sync([&] { source.reset(); });
}

TEST_F(SocketPair, PeerCloseIsReportedAsReadable) {
    SerialQueue queue("test.eof");
    std::promise<long> got;
    bool once = false;
    ReadSource source(fds[0], queue, [&] {
        char c;
        long n = read(fds[0], &c, 1);
        if (!once) {
            once = true;
            got.set_value(n);
        }
        source.cancel();
    });
    source.resume();
    close(fds[1]);
    fds[1] = -1;
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
}

TEST(MainQueue, IsOneQueueForTheProcess) {
    std::shared_ptr<SerialQueue> main = platform::mainQueue();
    ASSERT_TRUE(main);
    EXPECT_EQ(main, platform::mainQueue());
    EXPECT_EQ(main->label(), "com.apple.main-thread");
    EXPECT_FALSE(main->isCurrent());
    bool onMain = false;
    main->sync([&] { onMain = platform::mainQueue()->isCurrent(); });
    EXPECT_TRUE(onMain);
}

}  // namespace
