#include "platform/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::PendingWork;
using platform::ReadSource;
using platform::SerialQueue;
using platform::WriteSource;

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

// Counts handler calls made on a queue thread; every wait is bounded.
class Counter {
  public:
    void bump() {
        std::lock_guard lock(m_);
        ++n_;
        cv_.notify_all();
    }
    int value() {
        std::lock_guard lock(m_);
        return n_;
    }
    bool waitAtLeast(int n, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return n_ >= n; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

// Lets the queue go round its loop: a marker submitted after another has run runs only once the
// queue has waited on epoll again and handed out all that wait reported. When these have run,
// every source still watched has fired for whatever was ready before the call.
void settle(SerialQueue& queue) {
    for (int i = 0; i < 3; ++i)
        queue.sync([] {});
}

bool makeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes into `fd` (non-blocking, its reader still there) until it takes no more; the bytes
// written.
std::size_t fill(int fd) {
    static const std::string chunk(64 * 1024, 'f');
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n > 0) {
            total += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return total;
}

// Reads from `fd` (non-blocking) all that waits; the bytes read.
std::string drain(int fd) {
    std::string got;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

// Either kind of source behind one face, so one table can drive both.
enum class Kind { read, write };

const char* nameOf(Kind kind) {
    return kind == Kind::read ? "read" : "write";
}

class AnySource {
  public:
    AnySource(Kind kind, int fd, SerialQueue& queue, platform::UniqueFunction<void()> handler) {
        if (kind == Kind::read) {
            read_ = std::make_unique<ReadSource>(fd, queue, std::move(handler));
        } else {
            write_ = std::make_unique<WriteSource>(fd, queue, std::move(handler));
        }
    }
    void resume() { read_ ? read_->resume() : write_->resume(); }
    void suspend() { read_ ? read_->suspend() : write_->suspend(); }
    void cancel() { read_ ? read_->cancel() : write_->cancel(); }
    bool isCancelled() const { return read_ ? read_->isCancelled() : write_->isCancelled(); }

  private:
    std::unique_ptr<ReadSource> read_;
    std::unique_ptr<WriteSource> write_;
};

// A socket pair, both ends non-blocking: the sources watch `mine`; `peer` plays the other side,
// writing to make `mine` readable and reading to make it writable again.
class Sources : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(makeNonBlocking(fds[0]));
        ASSERT_TRUE(makeNonBlocking(fds[1]));
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int mine() const { return fds[0]; }
    int peer() const { return fds[1]; }
    void peerWrites(const char* bytes = "x") {
        ASSERT_EQ(write(peer(), bytes, std::strlen(bytes)), ssize_t(std::strlen(bytes)));
    }
    void closePeer() {
        close(fds[1]);
        fds[1] = -1;
    }
    // Makes a source of `kind` on `mine` ready: data to read, or room to write.
    void makeReady(Kind kind) {
        if (kind == Kind::read) {
            peerWrites();
        } else {
            drain(peer());
        }
    }
    void makeUnready(Kind kind) {
        if (kind == Kind::read) {
            drain(mine());
        } else {
            ASSERT_GT(fill(mine()), 0u);
        }
    }
    int fds[2] = {-1, -1};
};

TEST_F(Sources, FireOnTheQueueWhileReadyUntilSuspendedOrCancelled) {
    // Handlers that only count leave the descriptor ready, so a level-triggered source fires
    // again and again until the test changes that.
    for (Kind kind : {Kind::read, Kind::write}) {
        SCOPED_TRACE(nameOf(kind));
        drain(mine());
        drain(peer());
        SerialQueue queue("test.level");
        Counter calls;
        std::atomic<bool> offQueue{false};
        AnySource source(kind, mine(), queue, [&] {
            if (!queue.isCurrent()) offQueue = true;
            calls.bump();
        });

        makeReady(kind);
        settle(queue);
        EXPECT_EQ(calls.value(), 0) << "a source starts suspended";

        source.resume();
        ASSERT_TRUE(calls.waitAtLeast(3)) << "fires again while ready";

        queue.sync([&] { source.suspend(); });
        int before = calls.value();
        settle(queue);
        EXPECT_EQ(calls.value(), before) << "fired while suspended";

        source.resume();  // from another thread than the queue's, while it waits
        ASSERT_TRUE(calls.waitAtLeast(before + 3)) << "a resumed source fires again";

        makeUnready(kind);
        settle(queue);
        before = calls.value();
        settle(queue);
        EXPECT_EQ(calls.value(), before) << "fired while not ready";

        makeReady(kind);
        ASSERT_TRUE(calls.waitAtLeast(before + 1)) << "ready again";

        queue.sync([&] { source.cancel(); });
        before = calls.value();
        settle(queue);
        EXPECT_EQ(calls.value(), before) << "fired after cancel";
        source.resume();  // a cancelled source stays cancelled
        settle(queue);
        EXPECT_EQ(calls.value(), before) << "a cancelled source was resumed";
        EXPECT_TRUE(source.isCancelled());
        EXPECT_FALSE(offQueue);
    }
}

TEST_F(Sources, SuspendingAWriteSourceThatHasNotStartedChangesNothing) {
    SerialQueue queue("test.idle");
    Counter calls;
    WriteSource source(mine(), queue, [&] { calls.bump(); });
    source.suspend();
    settle(queue);
    EXPECT_EQ(calls.value(), 0);
    source.resume();
    EXPECT_TRUE(calls.waitAtLeast(1));
    queue.sync([&] { source.cancel(); });
}

// A read and a write source on `mine`, on one queue. The read handler takes what arrives; the
// write handler only counts, so it fires for as long as it is resumed and the socket has room.
struct BothOnOneDescriptor {
    BothOnOneDescriptor(int fd, const char* label) : queue(label) {
        read = std::make_unique<ReadSource>(fd, queue, [this, fd] {
            std::string got = drain(fd);
            {
                std::lock_guard lock(mutex);
                received += got;
            }
            reads.bump();
        });
        write = std::make_unique<WriteSource>(fd, queue, [this] { writes.bump(); });
    }
    ~BothOnOneDescriptor() {
        queue.sync([&] {
            read.reset();
            write.reset();
        });
    }
    std::string receivedSoFar() {
        std::lock_guard lock(mutex);
        return received;
    }
    // True when `text` has arrived through the read source within a bound.
    bool waitReceived(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (receivedSoFar().find(text) != std::string::npos) return true;
            reads.waitAtLeast(reads.value() + 1, 10ms);
        }
        return false;
    }

    SerialQueue queue;
    std::mutex mutex;
    std::string received;
    Counter reads, writes;
    std::unique_ptr<ReadSource> read;
    std::unique_ptr<WriteSource> write;
};

TEST_F(Sources, AReadAndAWriteSourceOnOneDescriptorEachGoOnWithoutTheOther) {
    enum class Act { suspend, cancel, destroy };
    struct Case {
        const char* name;
        Kind target;
        Act act;
    } cases[] = {
        {"suspend read", Kind::read, Act::suspend}, {"suspend write", Kind::write, Act::suspend},
        {"cancel read", Kind::read, Act::cancel},   {"cancel write", Kind::write, Act::cancel},
        {"destroy read", Kind::read, Act::destroy}, {"destroy write", Kind::write, Act::destroy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drain(mine());
        drain(peer());
        BothOnOneDescriptor both(mine(), "test.both");
        both.read->resume();
        both.write->resume();
        peerWrites("a");
        ASSERT_TRUE(both.waitReceived("a"));
        ASSERT_TRUE(both.writes.waitAtLeast(3));

        both.queue.sync([&] {
            if (c.target == Kind::read) {
                if (c.act == Act::suspend) both.read->suspend();
                if (c.act == Act::cancel) both.read->cancel();
                if (c.act == Act::destroy) both.read.reset();
            } else {
                if (c.act == Act::suspend) both.write->suspend();
                if (c.act == Act::cancel) both.write->cancel();
                if (c.act == Act::destroy) both.write.reset();
            }
        });

        if (c.target == Kind::read) {
            // Data waits unread, and the write source goes on firing.
            peerWrites("b");
            const int reads = both.reads.value();
            const int writes = both.writes.value();
            ASSERT_TRUE(both.writes.waitAtLeast(writes + 3));
            settle(both.queue);
            EXPECT_EQ(both.reads.value(), reads);
            EXPECT_EQ(both.receivedSoFar(), "a");
            if (c.act == Act::suspend) {
                both.read->resume();
                EXPECT_TRUE(both.waitReceived("ab")) << "resumed, it reads what waited";
            }
        } else {
            // The socket has room all along, and the read source still gets what arrives.
            settle(both.queue);
            const int writes = both.writes.value();
            peerWrites("b");
            EXPECT_TRUE(both.waitReceived("ab"));
            settle(both.queue);
            EXPECT_EQ(both.writes.value(), writes);
            if (c.act == Act::suspend) {
                both.write->resume();
                EXPECT_TRUE(both.writes.waitAtLeast(writes + 1)) << "resumed, it fires again";
            }
        }
    }
}

TEST_F(Sources, AHandlerCanStopTheOtherSourceOfItsDescriptor) {
    // One wait reports both; whichever handler runs first cancels or destroys the other source,
    // which then must not run, for that event or later.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "cancel");
        drain(mine());
        SerialQueue queue("test.other");
        Counter reads, writes, firsts;
        enum class First { none, read, write };
        std::atomic<First> first{First::none};
        std::unique_ptr<WriteSource> write;
        std::unique_ptr<ReadSource> read;
        write = std::make_unique<WriteSource>(mine(), queue, [&] {
            if (first == First::none) {
                first = First::write;
                destroy ? read.reset() : read->cancel();
                firsts.bump();
            }
            writes.bump();
        });
        read = std::make_unique<ReadSource>(mine(), queue, [&] {
            drain(mine());
            if (first == First::none) {
                first = First::read;
                destroy ? write.reset() : write->cancel();
                firsts.bump();
            }
            reads.bump();
        });
        // Both become ready while the queue is busy, so its next wait reports them together.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        queue.async([opened] { opened.wait_for(5s); });
        peerWrites();
        read->resume();
        write->resume();
        gate.set_value();
        ASSERT_TRUE(firsts.waitAtLeast(1));
        settle(queue);
        if (first == First::read) {
            EXPECT_EQ(writes.value(), 0)
                << "the write source ran after the read handler stopped it";
            peerWrites("y");
            EXPECT_TRUE(reads.waitAtLeast(2)) << "the read source goes on";
        } else {
            EXPECT_EQ(reads.value(), 0) << "the read source ran after the write handler stopped it";
            const int before = writes.value();
            EXPECT_TRUE(writes.waitAtLeast(before + 1)) << "the write source goes on";
        }
        queue.sync([&] {
            read.reset();
            write.reset();
        });
    }
    // The other way round: the write handler makes data arrive and stops the read source in the
    // same call; the data then stays unread, and the write source still works.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy read" : "cancel read");
        drain(mine());
        SerialQueue queue("test.other");
        Counter reads, writes;
        std::atomic<bool> peerWrote{true};
        std::unique_ptr<ReadSource> read;
        std::unique_ptr<WriteSource> write;
        read = std::make_unique<ReadSource>(mine(), queue, [&] {
            drain(mine());
            reads.bump();
        });
        write = std::make_unique<WriteSource>(mine(), queue, [&] {
            if (read && !read->isCancelled()) {
                if (::write(peer(), "z", 1) != 1) peerWrote = false;
                if (destroy) {
                    read.reset();
                } else {
                    read->cancel();
                }
            }
            write->suspend();
            writes.bump();
        });
        read->resume();
        write->resume();
        ASSERT_TRUE(writes.waitAtLeast(1));
        settle(queue);
        EXPECT_TRUE(peerWrote);
        EXPECT_EQ(reads.value(), 0);
        EXPECT_EQ(drain(mine()), "z");
        write->resume();
        EXPECT_TRUE(writes.waitAtLeast(2)) << "the write source goes on";
        queue.sync([&] {
            read.reset();
            write.reset();
        });
    }
}

TEST_F(Sources, AHangUpFiresEveryResumedSourceOfTheDescriptor) {
    // The socket is full and nothing was sent to it, so neither source has anything to do until
    // the peer goes away.
    struct Case {
        const char* name;
        bool read, write;  // resumed; the other stays suspended
    } cases[] = {{"both", true, true}, {"read only", true, false}, {"write only", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_GT(fill(mine()), 0u);
        SerialQueue queue("test.hangup");
        Counter reads, writes;
        std::atomic<ssize_t> readResult{1}, writeResult{1};
        std::unique_ptr<ReadSource> read;
        std::unique_ptr<WriteSource> write;
        read = std::make_unique<ReadSource>(mine(), queue, [&] {
            char byte;
            readResult = ::read(mine(), &byte, 1);
            read->cancel();
            reads.bump();
        });
        write = std::make_unique<WriteSource>(mine(), queue, [&] {
            writeResult = send(mine(), "w", 1, MSG_NOSIGNAL);
            write->cancel();
            writes.bump();
        });
        // Each starts and, unless it stays, is suspended again: it still sits in the
        // descriptor's watch, inactive.
        read->resume();
        write->resume();
        if (!c.read) read->suspend();
        if (!c.write) write->suspend();
        settle(queue);
        EXPECT_EQ(reads.value(), 0);
        EXPECT_EQ(writes.value(), 0);

        closePeer();
        if (c.read) {
            EXPECT_TRUE(reads.waitAtLeast(1));
        }
        if (c.write) {
            EXPECT_TRUE(writes.waitAtLeast(1));
        }
        settle(queue);
        EXPECT_EQ(reads.value(), c.read ? 1 : 0);
        EXPECT_EQ(writes.value(), c.write ? 1 : 0);
        if (c.read) {
            EXPECT_LE(readResult.load(), 0) << "end of stream or a reset";
        }
        if (c.write) {
            EXPECT_LT(writeResult.load(), 0) << "the peer is gone";
        }
        queue.sync([&] {
            read.reset();
            write.reset();
        });
    }
}

TEST_F(Sources, ASourceDestroyedInItsOwnHandlerFiresNoMoreAndLeavesItsPartnerWorking) {
    for (Kind kind : {Kind::read, Kind::write}) {
        SCOPED_TRACE(nameOf(kind));
        drain(mine());
        drain(peer());
        SerialQueue queue("test.self");
        Counter calls, partnerCalls;
        std::unique_ptr<AnySource> source, partner;
        source = std::make_unique<AnySource>(kind, mine(), queue, [&] {
            calls.bump();
            source.reset();  // leaves the descriptor ready: a live source would fire again
        });
        const Kind partnerKind = kind == Kind::read ? Kind::write : Kind::read;
        partner = std::make_unique<AnySource>(partnerKind, mine(), queue, [&, partnerKind] {
            if (partnerKind == Kind::read) drain(mine());
            partnerCalls.bump();
        });
        if (kind == Kind::read) peerWrites();
        partner->resume();
        source->resume();
        ASSERT_TRUE(calls.waitAtLeast(1));
        settle(queue);
        EXPECT_EQ(calls.value(), 1);
        const int before = partnerCalls.value();
        if (partnerKind == Kind::read) peerWrites();
        EXPECT_TRUE(partnerCalls.waitAtLeast(before + 1));
        queue.sync([&] {
            source.reset();
            partner.reset();
        });
    }
}

// Two socket ends of our own, non-blocking, closed at the end of the test.
struct OwnedPair {
    OwnedPair() {
        ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 &&
             makeNonBlocking(fds[0]) && makeNonBlocking(fds[1]);
    }
    ~OwnedPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    bool ok = false;
    int fds[2] = {-1, -1};
};

TEST(SourceDescriptors, AnEventOfAClosedDescriptorIsNotDeliveredToANewWatchOfItsNumber) {
    OwnedPair a, b, fresh;
    ASSERT_TRUE(a.ok && b.ok && fresh.ok);
    SerialQueue queue("test.reuse");
    Counter firsts, freshCalls;
    std::atomic<bool> replaced{false};
    std::atomic<bool> replacedOk{true};
    std::unique_ptr<ReadSource> x, y, z;
    // Whichever of x and y fires first replaces the other, as a link does that drops its
    // connection and makes a new one: cancel, close, a new socket under the same number, a new
    // source on it. The other's event, reported by the same wait, was about the old socket.
    auto replace = [&](std::unique_ptr<ReadSource>& other, int number) {
        other->cancel();
        if (dup2(fresh.fds[0], number) != number) replacedOk = false;
        z = std::make_unique<ReadSource>(number, queue, [&, number] {
            drain(number);
            freshCalls.bump();
        });
        z->resume();
    };
    x = std::make_unique<ReadSource>(a.fds[0], queue, [&] {
        drain(a.fds[0]);
        if (!replaced.exchange(true)) replace(y, b.fds[0]);
        firsts.bump();
    });
    y = std::make_unique<ReadSource>(b.fds[0], queue, [&] {
        drain(b.fds[0]);
        if (!replaced.exchange(true)) replace(x, a.fds[0]);
        firsts.bump();
    });
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    queue.async([opened] { opened.wait_for(5s); });
    ASSERT_EQ(write(a.fds[1], "a", 1), 1);
    ASSERT_EQ(write(b.fds[1], "b", 1), 1);
    x->resume();
    y->resume();
    gate.set_value();
    ASSERT_TRUE(firsts.waitAtLeast(1));
    settle(queue);
    EXPECT_TRUE(replacedOk);
    EXPECT_EQ(firsts.value(), 1) << "the replaced source fired";
    EXPECT_EQ(freshCalls.value(), 0) << "the new watch got the old socket's event";
    ASSERT_EQ(write(fresh.fds[1], "f", 1), 1);
    EXPECT_TRUE(freshCalls.waitAtLeast(1)) << "the new watch works";
    queue.sync([&] {
        x.reset();
        y.reset();
        z.reset();
    });
}

TEST(SourceDescriptors, AHangUpOrAnErrorAloneFiresEveryResumedSource) {
    // A pipe reports either without the descriptor being ready otherwise: the empty read end of a
    // pipe whose writer has gone only hangs up, the full write end of a pipe whose reader has gone
    // only has an error. Handlers do no I/O (a write there would raise SIGPIPE) and cancel
    // themselves, as an owner that finds the connection gone does.
    struct Case {
        const char* name;
        bool watchReadEnd;
        bool read, write;  // resumed; the other stays suspended
    } cases[] = {
        {"read end, both", true, true, true},         {"read end, read only", true, true, false},
        {"read end, write only", true, false, true},  {"write end, both", false, true, true},
        {"write end, read only", false, true, false}, {"write end, write only", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        const int watched = c.watchReadEnd ? ends[0] : ends[1];
        const int other = c.watchReadEnd ? ends[1] : ends[0];
        if (!c.watchReadEnd) {
            ASSERT_GT(fill(watched), 0u);
        }
        {
            SerialQueue queue("test.pipe");
            Counter reads, writes;
            std::unique_ptr<ReadSource> read;
            std::unique_ptr<WriteSource> write;
            read = std::make_unique<ReadSource>(watched, queue, [&] {
                read->cancel();
                reads.bump();
            });
            write = std::make_unique<WriteSource>(watched, queue, [&] {
                write->cancel();
                writes.bump();
            });
            read->resume();
            write->resume();
            if (!c.read) read->suspend();
            if (!c.write) write->suspend();
            settle(queue);
            EXPECT_EQ(reads.value(), 0);
            EXPECT_EQ(writes.value(), 0);

            close(other);
            if (c.read) {
                EXPECT_TRUE(reads.waitAtLeast(1));
            }
            if (c.write) {
                EXPECT_TRUE(writes.waitAtLeast(1));
            }
            settle(queue);
            EXPECT_EQ(reads.value(), c.read ? 1 : 0);
            EXPECT_EQ(writes.value(), c.write ? 1 : 0);
            queue.sync([&] {
                read.reset();
                write.reset();
            });
        }
        close(watched);
    }
}

TEST_F(Sources, ADescriptorCanBeWatchedAgainAfterItsSourceWasCancelled) {
    // As a host does that stops watching a connection for a while and starts again with a new
    // source: the descriptor stays open all along.
    for (Kind first : {Kind::read, Kind::write}) {
        for (Kind second : {Kind::read, Kind::write}) {
            SCOPED_TRACE(std::string(nameOf(first)) + " then " + nameOf(second));
            drain(mine());
            drain(peer());
            SerialQueue queue("test.again");
            Counter firstCalls, secondCalls;
            auto source =
                std::make_unique<AnySource>(first, mine(), queue, [&] { firstCalls.bump(); });
            source->resume();
            makeReady(first);
            ASSERT_TRUE(firstCalls.waitAtLeast(1));
            queue.sync([&] { source.reset(); });
            drain(mine());

            source =
                std::make_unique<AnySource>(second, mine(), queue, [&] { secondCalls.bump(); });
            source->resume();
            makeReady(second);
            EXPECT_TRUE(secondCalls.waitAtLeast(1));
            queue.sync([&] { source.reset(); });
        }
    }
}

TEST(PendingWork, HeldWorkKeepsTheQueuesFromBeingIdleUntilReleased) {
    ASSERT_TRUE(platform::waitUntilQueuesIdle(5s)) << "work left over from elsewhere";
    {
        PendingWork work;
        EXPECT_FALSE(work.held());
        work.hold();
        EXPECT_TRUE(work.held());
        EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms));
        work.hold();  // twice counts once
        work.release();
        EXPECT_FALSE(work.held());
        EXPECT_TRUE(platform::waitUntilQueuesIdle(5s));

        // Releasing what is not held must not take away another's hold.
        PendingWork other;
        other.hold();
        work.release();
        EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms));

        // A waiter wakes when the last hold goes, from whichever thread.
        auto waiter =
            std::async(std::launch::async, [] { return platform::waitUntilQueuesIdle(5s); });
        other.release();
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());

        // Held alongside queued work: idle only when both are done.
        SerialQueue queue("test.pending");
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        queue.async([opened] { opened.wait_for(5s); });
        work.hold();
        gate.set_value();
        queue.sync([] {});
        EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms));
        work.hold();
    }
    // Going away releases it.
    EXPECT_TRUE(platform::waitUntilQueuesIdle(5s));
}

// A descriptor closed (here: replaced with dup2) while a source still watches it leaves epoll by
// itself. A new source of the same kind on the reused number must still be watched, and the old
// source must neither fire for it nor, when cancelled late, take its watch away.
TEST(SourceDescriptors, ANewSourceOnTheNumberOfAClosedButStillWatchedDescriptorFires) {
    OwnedPair a, fresh;
    ASSERT_TRUE(a.ok && fresh.ok);
    SerialQueue queue("test.stillwatched");
    Counter oldCalls, freshCalls;
    ReadSource old(a.fds[0], queue, [&] {
        drain(a.fds[0]);
        oldCalls.bump();
    });
    old.resume();
    settle(queue);
    // The descriptor is replaced while `old` still watches it; its entry leaves epoll with it.
    ASSERT_EQ(dup2(fresh.fds[0], a.fds[0]), a.fds[0]);
    ReadSource replacement(a.fds[0], queue, [&] {
        drain(a.fds[0]);
        freshCalls.bump();
    });
    replacement.resume();
    queue.sync([&] { old.cancel(); });
    ASSERT_EQ(write(fresh.fds[1], "f", 1), 1);
    EXPECT_TRUE(freshCalls.waitAtLeast(1, 2s));
    queue.sync([&] { replacement.cancel(); });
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
