#include "qelfinder/channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "fake_host.h"
#include "message_print.h"
#include "naive_host.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;
using overlaykit::Message;
using platform::ManualClock;
using platform::Micros;
using qelfinder::Channel;
using testsupport::descriptorsBackTo;
using testsupport::FakeHost;
using testsupport::FullBacklog;
using testsupport::NaiveHost;
using testsupport::openDescriptors;
namespace request = overlaykit::request;
using Strings = std::vector<std::string>;

constexpr Micros second = 1'000'000;

// What the channel's callbacks reported, from its queue; every wait is bounded.
class Recorder {
  public:
    void add(std::string event, std::optional<Message> message = std::nullopt) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        if (message) messages_.push_back(std::move(*message));
        changed_.notify_all();
    }
    // Waits until `event` has been reported `count` times in all.
    bool waitFor(const std::string& event, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >=
                   count;
        });
    }
    Strings events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Strings events_;
    std::vector<Message> messages_;
};

class ChannelTest : public ::testing::Test {
  protected:
    // A host the test's body made goes with it, and the channel's queue may still be reporting the
    // loss: the callbacks stop, on that queue, before the recorder they report to goes.
    ~ChannelTest() override {
        if (!channel) return;
        channel->inspect([this](std::int64_t, bool) {
            channel->onConnect = nullptr;
            channel->onDisconnect = nullptr;
            channel->onMessage = nullptr;
        });
    }

    std::string socketPath() const { return (dir.path() / "overlay.sock").string(); }

    FakeHost& startHost(const std::string& path = {}) {
        host.reset();
        host = std::make_unique<FakeHost>(path.empty() ? socketPath() : path);
        return *host;
    }

    // A channel on the manual clock whose callbacks report to `recorder`.
    Channel& makeChannel(const std::string& path = {}) {
        channel = Channel::create(path.empty() ? socketPath() : path, clock);
        channel->onConnect = [this] { recorder.add("connect"); };
        channel->onDisconnect = [this] { recorder.add("disconnect"); };
        channel->onMessage = [this](Message m) { recorder.add("message", std::move(m)); };
        return *channel;
    }

    // Moves the manual clock to `at` microseconds after the start and lets every attempt that
    // falls due run.
    void advanceTo(Micros at) {
        ASSERT_GE(at, now);
        clock->advance(at - now);
        now = at;
        sync();
    }

    void sync() {
        channel->inspect([](std::int64_t, bool) {});
    }

    // Waits until the channel has reported `count` losses in all and has finished handling the
    // last one (its next attempt is scheduled from the clock's time then).
    bool waitDisconnects(std::size_t count = 1) {
        if (!recorder.waitFor("disconnect", count)) return false;
        sync();
        return true;
    }

    bool connected() {
        bool up = false;
        channel->inspect([&](std::int64_t, bool c) { up = c; });
        return up;
    }

    std::int64_t nextId() {
        std::int64_t id = 0;
        channel->inspect([&](std::int64_t n, bool) { id = n; });
        return id;
    }

    Strings channelLog() const { return logs.messages("channel"); }

    testsupport::TempDir dir;
    platform::LogCapture logs;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Micros now = 0;
    Recorder recorder;
    std::unique_ptr<FakeHost> host;
    std::shared_ptr<Channel> channel;  // last: it goes first
};

TEST_F(ChannelTest, ConnectsAtStartAndSaysSo) {
    startHost();
    makeChannel();
    EXPECT_FALSE(connected()) << "nothing is opened before start()";
    channel->start();
    EXPECT_TRUE(connected());
    EXPECT_TRUE(host->waitConnections(1));
    EXPECT_EQ(recorder.events(), Strings{"connect"});
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (platform::LogEntry{"com.quorvane.drive.finder", "channel",
                                              platform::LogLevel::info, "connected", "connected"}));
}

// With no host, attempts come at 0, 5, 15, 35, 65, 95, 125 s (the one at 0 is start() itself).
// For each later attempt the host appears just after the one before it: the channel must connect
// exactly at its time, not earlier.
TEST_F(ChannelTest, AttemptsWithoutAHostBackOff) {
    const Micros marks[] = {0, 5, 15, 35, 65, 95, 125};
    for (std::size_t k = 1; k < std::size(marks); ++k) {
        SCOPED_TRACE(marks[k]);
        // The channel first: it closes without a word, while a host going first would make it
        // log its loss, perhaps into the next round's log.
        channel.reset();
        host.reset();
        clock = std::make_shared<ManualClock>();
        now = 0;
        logs.clear();

        makeChannel().start();
        sync();
        for (std::size_t j = 1; j < k; ++j) {
            advanceTo(marks[j] * second);
            ASSERT_FALSE(connected());
        }
        startHost();
        advanceTo(marks[k] * second - 1);
        EXPECT_FALSE(connected()) << "too early";
        advanceTo(marks[k] * second);
        EXPECT_TRUE(connected());
        EXPECT_TRUE(host->waitConnections(1));
        EXPECT_EQ(channelLog(), Strings{"connected"}) << "failed attempts log nothing";
    }
}

// The waits grew to 20 s before the connection; after its loss they start at 5 s again.
TEST_F(ChannelTest, AfterAConnectionTheWaitsStartAgainAt5Seconds) {
    makeChannel().start();
    sync();
    advanceTo(5 * second);
    advanceTo(15 * second);
    startHost();
    advanceTo(35 * second);
    ASSERT_TRUE(connected());

    advanceTo(50 * second);
    host->stopListening();
    host->closeConnection();
    ASSERT_TRUE(waitDisconnects());
    advanceTo(55 * second - 1);
    advanceTo(55 * second);  // fails: nobody listens
    EXPECT_FALSE(connected());
    startHost();
    advanceTo(65 * second - 1);
    EXPECT_FALSE(connected()) << "the wait after 5 s is 10 s";
    advanceTo(65 * second);
    EXPECT_TRUE(connected());
    EXPECT_EQ(recorder.events(), (Strings{"connect", "disconnect", "connect"}));
    EXPECT_EQ(channelLog(), (Strings{"connected", "disconnected", "connected"}));
}

TEST_F(ChannelTest, AnAttemptThatFindsTheChannelConnectedDoesNothing) {
    makeChannel().start();
    sync();  // failed; the next attempt is due at 5 s
    startHost();
    channel->start();  // connects at once, ahead of the scheduled attempt
    ASSERT_TRUE(connected());
    advanceTo(5 * second);
    advanceTo(100 * second);
    EXPECT_TRUE(connected());
    host->flush();
    EXPECT_EQ(host->connections(), 1);
    EXPECT_EQ(channelLog(), Strings{"connected"});
    EXPECT_EQ(recorder.events(), Strings{"connect"});
}

TEST_F(ChannelTest, SocketPathOf103BytesIsUsedAnd104GivesUpForGood) {
    auto pathOf = [&](std::size_t n) {
        const std::string d = dir.path().string() + "/";
        return d + std::string(n - d.size(), 's');
    };
    startHost(pathOf(103));
    makeChannel(pathOf(103)).start();
    EXPECT_TRUE(connected());
    EXPECT_EQ(channelLog(), Strings{"connected"});

    logs.clear();
    makeChannel(pathOf(104)).start();
    sync();
    for (Micros at : {5, 15, 35, 65, 95, 1000})
        advanceTo(at * second);
    EXPECT_FALSE(connected());
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u) << "no later attempt";
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].message, "socket path too long");

    // A channel that gave up takes requests like an unconnected one: unbuilt, no id used.
    std::atomic<int> built{0};
    channel->send([&](std::int64_t id) {
        ++built;
        return request::hello(id);
    });
    EXPECT_EQ(nextId(), 1);
    EXPECT_EQ(built, 0);
}

TEST_F(ChannelTest, SendWhileUnconnectedDropsTheRequestUnbuilt) {
    makeChannel().start();
    std::atomic<int> built{0};
    channel->send([&](std::int64_t id) {
        ++built;
        return request::hello(id);
    });
    EXPECT_EQ(nextId(), 1);
    EXPECT_EQ(built, 0);

    startHost();
    advanceTo(5 * second);
    ASSERT_TRUE(connected());
    channel->send([](std::int64_t id) { return request::states(id, {"/Users/q/Drive/a b"}); });
    EXPECT_EQ(host->nextLine(), R"({"id":1,"op":"states","paths":["/Users/q/Drive/a b"]})");
    EXPECT_EQ(host->received(),
              "{\"id\":1,\"op\":\"states\",\"paths\":[\"/Users/q/Drive/a b\"]}\n");
    EXPECT_EQ(built, 0);
}

// A request sent right after start() is queued behind the connection attempt; what onConnect
// sends must still be the first lines of the connection.
TEST_F(ChannelTest, WhatOnConnectSendsGoesOutBeforeRequestsQueuedDuringTheConnection) {
    startHost();
    makeChannel();
    channel->onConnect = [this] {
        channel->send([](std::int64_t id) { return request::hello(id); });
        channel->send([](std::int64_t id) { return request::subscribe(id); });
    };
    channel->start();
    channel->send([](std::int64_t id) { return request::states(id, {"/a/x"}); });
    EXPECT_EQ(host->nextLine(), R"({"id":1,"op":"hello","version":1})");
    EXPECT_EQ(host->nextLine(), R"({"id":2,"op":"subscribe"})");
    EXPECT_EQ(host->nextLine(), R"({"id":3,"op":"states","paths":["/a/x"]})");
}

TEST_F(ChannelTest, IdsContinueAcrossReconnectionsAndEachLossIsReportedOnce) {
    startHost();
    makeChannel();
    channel->onConnect = [this] {
        recorder.add("connect");
        channel->send([](std::int64_t id) { return request::hello(id); });
        channel->send([](std::int64_t id) { return request::subscribe(id); });
    };
    channel->start();
    EXPECT_EQ(host->nextLine(), R"({"id":1,"op":"hello","version":1})");
    EXPECT_EQ(host->nextLine(), R"({"id":2,"op":"subscribe"})");

    host->closeConnection();
    ASSERT_TRUE(waitDisconnects());
    EXPECT_FALSE(connected());
    advanceTo(5 * second);
    EXPECT_EQ(host->nextLine(), R"({"id":3,"op":"hello","version":1})");
    EXPECT_EQ(host->nextLine(), R"({"id":4,"op":"subscribe"})");

    // A request that cannot be encoded is lost but uses its id.
    channel->send([](std::int64_t id) {
        return overlaykit::Request(id, "states", std::nullopt,
                                   std::vector<std::string>{"/bad\xff"});
    });
    channel->send([](std::int64_t id) { return request::subscribe(id); });
    EXPECT_EQ(host->nextLine(), R"({"id":6,"op":"subscribe"})");
    EXPECT_TRUE(connected());

    host->closeConnection();
    ASSERT_TRUE(waitDisconnects(2));
    EXPECT_EQ(recorder.events(), (Strings{"connect", "disconnect", "connect", "disconnect"}));
    EXPECT_EQ(channelLog(), (Strings{"connected", "disconnected", "connected", "disconnected"}));
}

TEST_F(ChannelTest, LinesAreDeliveredInOrderAndLinesThatAreNoMessageSkipped) {
    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    host->send(
        "{\"event\":\"roots\",\"roots\":[\"/R\"],\"enabled\":true}\n"
        "not json\n"
        "{\"event\":\"hello\"}\n"
        "\n"
        "{\"id\":7,\"ok\":true,\"states\":{\"/R/a\":\"synced\",\"/R/b\":null}}\n"
        "{\"event\":\"changed\",\"states\":{\"/R/a\":");
    ASSERT_TRUE(recorder.waitFor("message", 2));
    host->flush();
    sync();
    EXPECT_EQ(recorder.messages().size(), 2u) << "the third line is not finished";
    host->send("\"error\"}}\n{\"event\":\"reset\"}\n");
    ASSERT_TRUE(recorder.waitFor("message", 4));

    using overlaykit::PathState;
    const std::vector<Message> expected = {
        Message{Message::Roots{{"/R"}, true}},
        Message{Message::Reply{
            7,
            true,
            {},
            {},
            {},
            overlaykit::StateMap{{"/R/a", PathState::synced}, {"/R/b", std::nullopt}}}},
        Message{Message::Changed{{{"/R/a", PathState::error}}}},
        Message{Message::Reset{}},
    };
    EXPECT_EQ(recorder.messages(), expected);
    EXPECT_TRUE(connected());
    EXPECT_EQ(channelLog(), Strings{"connected"});
}

TEST_F(ChannelTest, LineOfExactlyTheLimitIsDelivered) {
    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    const std::string head = R"({"event":"labels","labels":{"k":")", tail = R"("}})";
    const std::string text(65536 - head.size() - tail.size(), 't');
    host->send(head + text + tail + "\n");
    ASSERT_TRUE(recorder.waitFor("message"));
    const Message expected{Message::Labels{{{"k", text}}}};
    EXPECT_EQ(recorder.messages(), std::vector<Message>{expected});
    EXPECT_TRUE(connected());
}

struct Oversized {
    const char* name;
    bool finished;  // a whole line, or an unfinished one still growing
};

class ChannelOversized : public ChannelTest, public ::testing::WithParamInterface<Oversized> {};

TEST_P(ChannelOversized, ClosesTheConnectionAndReconnectsLater) {
    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    std::string bytes(65537, 'x');
    if (GetParam().finished) bytes += '\n';
    host->send(bytes);
    ASSERT_TRUE(waitDisconnects());
    EXPECT_TRUE(host->waitPeerClosed());
    EXPECT_FALSE(connected());
    EXPECT_EQ(recorder.events(), (Strings{"connect", "disconnect"}));
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].level, platform::LogLevel::error);
    EXPECT_EQ(channelLog(), (Strings{"connected", "line too long", "disconnected"}));

    advanceTo(5 * second);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(host->waitConnections(2));
}

INSTANTIATE_TEST_SUITE_P(Limits, ChannelOversized,
                         ::testing::Values(Oversized{"line", true}, Oversized{"unfinished", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, AnUnfinishedLineDoesNotReachTheNextConnection) {
    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    host->send(R"({"event":"labels","labels":{"a":")");
    host->closeConnection();
    ASSERT_TRUE(waitDisconnects());

    advanceTo(5 * second);
    ASSERT_TRUE(host->waitConnections(2));
    // Joined to what came before, this would finish a labels event.
    host->send("b\"}}\n{\"event\":\"reset\"}\n");
    ASSERT_TRUE(recorder.waitFor("message"));
    sync();
    EXPECT_EQ(recorder.messages(), std::vector<Message>{Message{Message::Reset{}}});
}

TEST_F(ChannelTest, FailedWriteDropsTheConnectionWithoutSigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;  // a SIGPIPE would end the test process
    sigaction(SIGPIPE, &dfl, &old);

    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    host->stopReading();  // the connection stays open, but writes to it fail
    channel->send([](std::int64_t id) { return request::subscribe(id); });
    ASSERT_TRUE(waitDisconnects());
    EXPECT_FALSE(connected());
    EXPECT_EQ(nextId(), 2) << "the lost request used its id";
    EXPECT_EQ(channelLog(), (Strings{"connected", "disconnected"}));

    advanceTo(5 * second);
    EXPECT_TRUE(connected()) << "a retry follows the loss";
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ChannelTest, DestroyedChannelClosesItsSocketAndItsPendingAttemptDoesNothing) {
    startHost();
    const std::size_t fdsBefore = openDescriptors();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    sync();
    channel.reset();
    EXPECT_TRUE(host->waitPeerClosed());
    host->flush();
    EXPECT_TRUE(descriptorsBackTo(fdsBefore))
        << openDescriptors() << " open, " << fdsBefore << " before";

    host->stopListening();
    const std::size_t fdsUnconnected = openDescriptors();
    makeChannel().start();
    sync();  // failed; an attempt is pending
    channel.reset();
    clock->advance(60 * second);
    EXPECT_TRUE(descriptorsBackTo(fdsUnconnected));
    EXPECT_EQ(recorder.events(), (Strings{"connect"})) << "nothing after the first channel went";
}

TEST_F(ChannelTest, SendsFromManyThreadsGoOutInTheirOrderWithConsecutiveIds) {
    startHost();
    makeChannel().start();
    ASSERT_TRUE(host->waitConnections(1));
    constexpr int threads = 4, perThread = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                channel->send([path](std::int64_t id) { return request::states(id, {path}); });
            }
        });
    }
    for (auto& s : senders)
        s.join();
    std::vector<int> nextOf(threads, 0);
    for (int n = 1; n <= threads * perThread; ++n) {
        auto line = host->nextLine();
        ASSERT_TRUE(line) << n;
        const std::string prefix =
            "{\"id\":" + std::to_string(n) + ",\"op\":\"states\",\"paths\":[\"/t";
        ASSERT_EQ(line->substr(0, prefix.size()), prefix);
        const int t = (*line)[prefix.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << *line;
        EXPECT_EQ(*line, prefix + std::to_string(t) + "/" + std::to_string(nextOf[t]++) + "\"]}");
    }
    EXPECT_EQ(nextId(), threads * perThread + 1);
}

// A host that is alive but does not accept (its backlog full) is treated like a missing one: the
// attempt fails at once and the next is scheduled, so the queue never waits in connect.
TEST_F(ChannelTest, AHostWhoseBacklogIsFullIsRetriedLater) {
    auto busy = std::make_unique<FullBacklog>(socketPath());
    ASSERT_TRUE(busy->full());
    makeChannel().start();
    sync();
    EXPECT_FALSE(connected());
    EXPECT_TRUE(channelLog().empty()) << "a failed attempt logs nothing";
    busy.reset();  // the listener goes; a real host takes its place
    std::filesystem::remove(socketPath());
    startHost();
    advanceTo(5 * second - 1);
    EXPECT_FALSE(connected());
    advanceTo(5 * second);
    EXPECT_TRUE(connected()) << "the retry came after the usual 5 s";
}

// 79 requests of 256 paths each written back to back, against a host that answers each line with
// a blocking write before it reads the next: the channel reads the answers while it writes, so
// every request reaches the host and every answer comes back.
TEST_F(ChannelTest, ABurstReachesAHostThatStopsReadingWhileItWrites) {
    constexpr int requests = 79, pathsEach = 256;
    auto pathOf = [](int r, int p) {
        return "/Users/a/Drive/folder/file-with-a-moderately-long-name-" + std::to_string(r) + "-" +
               std::to_string(p) + ".txt";
    };
    NaiveHost naive(socketPath(), [](const std::string& line) {
        // The answer repeats every path of the request with a state, as a host's states reply.
        std::string reply = "{\"id\":0,\"ok\":true,\"states\":{";
        for (std::size_t at = line.find("\"/"); at != std::string::npos;
             at = line.find("\"/", at + 1)) {
            const std::size_t end = line.find('"', at + 1);
            reply += line.substr(at, end - at + 1) + ":\"synced\",";
            at = end;
        }
        if (reply.back() == ',') reply.pop_back();
        return reply + "}}\n";
    });
    makeChannel().start();
    ASSERT_TRUE(recorder.waitFor("connect"));
    for (int r = 0; r < requests; ++r) {
        std::vector<std::string> paths;
        for (int p = 0; p < pathsEach; ++p)
            paths.push_back(pathOf(r, p));
        channel->send(
            [paths = std::move(paths)](std::int64_t id) { return request::states(id, paths); });
    }
    EXPECT_TRUE(naive.waitLines(requests, 60s)) << naive.lines() << " of " << requests;
    ASSERT_TRUE(recorder.waitFor("message", requests));
    std::size_t answered = 0;
    for (const Message& m : recorder.messages()) {
        const auto* reply = std::get_if<overlaykit::Message::Reply>(&m.value);
        ASSERT_TRUE(reply && reply->states);
        answered += reply->states->size();
    }
    EXPECT_EQ(answered, static_cast<std::size_t>(requests * pathsEach));
    EXPECT_TRUE(connected());
    EXPECT_EQ(channelLog(), Strings{"connected"});
}

// A host that reads nothing for a while: what the socket cannot take waits in the channel up to a
// bound, and requests beyond it are dropped like those sent while unconnected, so the channel's
// memory stays bounded; the link stays up and carries later requests once the host reads.
TEST_F(ChannelTest, OutputAHostDoesNotReadIsBounded) {
    // Listening but not yet accepting: the connection is made, and its bytes pile up unread.
    const int listener = platform::posix::listenPath(socketPath());
    ASSERT_GE(listener, 0);
    makeChannel().start();
    ASSERT_TRUE(recorder.waitFor("connect"));
    const std::vector<std::string> paths(256, "/Users/a/Drive/" + std::string(200, 'p'));
    const std::size_t lineBytes = request::states(1, paths).line()->size();
    const int requests = static_cast<int>(Channel::maxUnsentBytes / lineBytes) + 100;
    for (int r = 0; r < requests; ++r)
        channel->send([&paths](std::int64_t id) { return request::states(id, paths); });
    sync();
    EXPECT_TRUE(connected());
    EXPECT_EQ(nextId(), requests + 1) << "every request took an id";
    const Strings logged = channelLog();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "host not reading; requests dropped"), 1)
        << "the drops are logged once";

    const int fd = platform::posix::acceptConnection(listener);
    ASSERT_GE(fd, 0);
    channel->send([](std::int64_t id) { return request::subscribe(id); });
    const std::string marker = "\"op\":\"subscribe\"";
    std::string received;
    std::array<char, 65536> chunk;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = platform::posix::readSome(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ASSERT_NE(received.find(marker), std::string::npos) << "the link carries requests again";
    const auto lines = static_cast<int>(std::count(received.begin(), received.end(), '\n'));
    EXPECT_LT(lines, requests) << "requests past the bound were dropped";
    EXPECT_LE(received.size(), Channel::maxUnsentBytes + 8 * 1024 * 1024)
        << "at most the bound plus what the socket buffers held";
    EXPECT_EQ(received.back(), '\n') << "only whole requests";
    platform::posix::closeFd(fd);
    platform::posix::closeFd(listener);
}

}  // namespace
