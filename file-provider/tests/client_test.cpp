/*
 * Checks a client that speaks line-delimited JSON over a Unix socket, by running it against hosts
 * inside the test process. A typical test sends requests whose completions carry a tag, reads the
 * lines the host received, lets the host answer, break or close the connection, then looks at the
 * recorded replies, the captured log and a snapshot of the client's state. Replies arrive
 * asynchronously, so checks wait for a reply or a log line before looking at anything that depends
 * on it. Ids start at 1 with each new client, which is why many tests write ids as literals.
 */
#include "qelfiles/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "descriptors.h"
#include "fake_host.h"
#include "naive_host.h"
#include "platform/log.h"
#include "replies.h"

namespace {

using namespace std::chrono_literals;
using providerkit::ProviderFailure;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;
using qelfiles::Client;
using testsupport::descriptorsBackTo;
using testsupport::FakeHost;
using testsupport::FullBacklog;
using testsupport::NaiveHost;
using testsupport::okReply;
using testsupport::openDescriptors;
using testsupport::Replies;
using testsupport::requestId;
namespace request = providerkit::request;

// Comparing against a whole reply also pins down that a lost connection yields a reply without an
// id, even for a request that had one.
const ProviderReply disconnected = ProviderReply::failure(ProviderFailure::disconnected);
const ProviderReply invalid = ProviderReply::failure(ProviderFailure::invalid);

// Shared setup for the tests below. The host and the client are made separately, so a test can run
// without a host, bring its own, or count descriptors between the two steps.
class ClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Every completion has run, and the queue is idle, before the fixture's members go: the
        // fixture then holds the client's last reference.
        if (client) {
            client->close();
            // inspect() returns after its callback has run, so an empty callback serves as a
            // barrier behind the close() before it.
            client->inspect([](auto...) {});
        }
    }

    std::string socketPath() const { return (dir.path() / "provider.sock").string(); }
    // Has to run before the first call, not before the client is created, since the client
    // connects on demand. Use it once per test: a second call would build the new host on the same
    // path while the old one still exists.
    FakeHost& startHost() {
        host = std::make_unique<FakeHost>(socketPath());
        return *host;
    }
    // Opens no connection. It also replaces the fixture's reference to any earlier client.
    std::shared_ptr<Client> makeClient() { return client = Client::create(socketPath()); }

    // The client's state at one moment: the id the next request will take, the number of requests
    // sent but not yet answered, and whether a connection is open.
    struct Snapshot {
        std::int64_t nextId;
        std::size_t waiting;
        bool connected;
    };
    // The callback writes to a local through a reference, which works because inspect() does not
    // return before the callback has run. All three values come from one callback, so they belong
    // together.
    Snapshot snapshot() {
        Snapshot s{};
        client->inspect([&](std::int64_t nextId, std::size_t waiting, bool connected) {
            s = {nextId, waiting, connected};
        });
        return s;
    }

    // Waits (bounded) until the client has noticed that its connection is gone.
    bool waitDisconnected() {
        // At most 1000 rounds with a 10 ms pause, so about ten seconds. Polling is needed because
        // the client learns of a closed connection some time after the host closes it.
        for (int i = 0; i < 1000; ++i) {
            if (!snapshot().connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Sends a request and waits until the host has read its line; returns the id it carried.
    std::int64_t callAndReceive(int tag, ProviderRequest req = request::anchor("D")) {
        // Takes one line per request, so the host must have no unread line left from an earlier
        // call, or that line's id would be returned. Without a line the result is -1, which
        // matches no real id because ids count up from 1.
        client->call(std::move(req), replies.completion(tag));
        auto line = host->nextLine();
        EXPECT_TRUE(line) << "the host received no line";
        return line ? requestId(*line) : -1;
    }

    // Declared in this order so the client goes first: its waiting requests are answered into
    // `replies` while everything else is still there.
    testsupport::TempDir dir;
    platform::LogCapture logs;
    Replies replies;
    // Null until startHost() runs; tests without a listener, or with one of their own, leave it
    // that way.
    std::unique_ptr<FakeHost> host;
    std::shared_ptr<Client> client;
};

// Each call tries to connect for itself and logs its own failure. An id is taken only once there
// is a connection, so after two failed calls the next id is still 1.
TEST_F(ClientTest, WithoutAHostEveryCallFailsAtOnceAndUsesNoId) {
    makeClient();
    client->call(request::hello(), replies.completion(1));
    client->call(request::anchor("D"), replies.completion(2));
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_FALSE(disconnected.id);
    EXPECT_EQ(snapshot().nextId, 1);
    EXPECT_EQ(logs.messages("client"),
              (std::vector<std::string>{"host not reachable", "host not reachable"}));
}

TEST_F(ClientTest, EmptyPathNeverConnects) {
    client = Client::create("");
    client->call(request::hello(), replies.completion(1));
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_EQ(logs.messages("client"), std::vector<std::string>{"host not reachable"});
}

TEST_F(ClientTest, FirstCallConnectsAndWritesTheExactLine) {
    startHost();
    makeClient();
    EXPECT_EQ(host->connections(), 0) << "the client connects lazily";
    client->call(request::hello(), replies.completion(1));
    // nextLine() gives the line without its line feed, while received() below gives the raw bytes
    // and so shows that exactly one line feed ends the request.
    ASSERT_EQ(host->nextLine(), R"({"id":1,"op":"hello","version":1})");
    EXPECT_EQ(host->received(), "{\"id\":1,\"op\":\"hello\",\"version\":1}\n");
    EXPECT_EQ(logs.messages("client"), std::vector<std::string>{"connected"});
    // The host never answers here, so the request still counts as waiting; the close() in TearDown
    // completes it.
    auto s = snapshot();
    EXPECT_EQ(s.nextId, 2);
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_TRUE(s.connected);
}

TEST_F(ClientTest, RepliesAreMatchedByIdInAnyOrder) {
    startHost();
    makeClient();
    auto first = callAndReceive(1);
    auto second = callAndReceive(2);
    // The later request is answered first. A client that paired replies with requests by arrival
    // would hand anchor "b" to tag 1.
    host->send(R"({"id":)" + std::to_string(second) +
               R"(,"ok":true,"anchor":"b"})"
               "\n");
    host->send(R"({"id":)" + std::to_string(first) +
               R"(,"ok":true,"anchor":"a"})"
               "\n");
    ASSERT_TRUE(replies.waitTotal(2));
    EXPECT_EQ(replies.get(1)->anchor, "a");
    EXPECT_EQ(replies.get(2)->anchor, "b");
    EXPECT_EQ(replies.get(1)->id, first);
    EXPECT_EQ(replies.order(), (std::vector<int>{2, 1}));
}

TEST_F(ClientTest, SplitLinesAndSeveralLinesPerWrite) {
    startHost();
    makeClient();
    // On a fresh client tags 1 to 4 get ids 1 to 4, so the literal ids below can be read as tags.
    for (int tag = 1; tag <= 4; ++tag)
        callAndReceive(tag);

    // The line is cut inside the word `true`, so the client has to keep the first part until the
    // rest arrives. The flush stands between the two sends to keep them apart.
    host->send(R"({"id":1,"ok":tr)");
    host->flush();
    host->send("ue,\"anchor\":\"one\"}\n");
    ASSERT_TRUE(replies.waitTotal(1));
    EXPECT_EQ(replies.get(1)->anchor, "one");

    // Three complete lines in one send: each must be taken out in turn, giving the completion
    // order 4, 2, 3 after the earlier 1.
    host->send("{\"id\":4,\"ok\":true}\n{\"id\":2,\"ok\":true}\n{\"id\":3,\"ok\":true}\n");
    ASSERT_TRUE(replies.waitTotal(4));
    EXPECT_EQ(replies.order(), (std::vector<int>{1, 4, 2, 3}));
}

TEST_F(ClientTest, LinesThatAnswerNobodyChangeNothing) {
    startHost();
    makeClient();
    callAndReceive(1);
    callAndReceive(2);
    // Everything before the last line must be skipped; the last answers request 1. (A malformed
    // line that names a waiting request answers it as invalid: see below.)
    const char* ignored[] = {
        R"({"id":99,"ok":true})",                     // nobody waits for 99
        R"({})",                                      // no ok
        R"({"ok":true})",                             // no id
        "not json",                                   //
        "",                                           // empty line
        R"({"id":98,"ok":"yes"})",                    // ok of the wrong type, naming nobody
        R"({"id":97,"ok":true,"items":[{}]})",        // a bad nested item, naming nobody
        R"([{"id":2,"ok":true}])",                    // not an object
        "{\"id\":96,\"ok\":true,\"path\":\"\xff\"}",  // invalid UTF-8, naming nobody
    };
    std::string bytes;
    for (const char* line : ignored)
        bytes += std::string(line) + "\n";
    bytes += "{\"id\":1,\"ok\":true}\n";
    host->send(bytes);
    // The line for request 1 was sent last, so its reply proves that the client has already gone
    // through the lines before it. The checks that follow therefore need no delay.
    ASSERT_TRUE(replies.get(1));
    // Id 2 did appear in the skipped lines, but only inside an array, which does not count as an
    // answer to it.
    EXPECT_EQ(replies.count(2), 0u);
    auto s = snapshot();
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_TRUE(s.connected);

    // A second answer to an id already answered is ignored too.
    host->send("{\"id\":1,\"ok\":false}\n{\"id\":2,\"ok\":true,\"anchor\":\"z\"}\n");
    // The same ordering trick: once request 2 is answered, the repeated answer to request 1 has
    // been read, so a count of 1 is final.
    ASSERT_TRUE(replies.get(2));
    EXPECT_EQ(replies.count(1), 1u);
    EXPECT_EQ(replies.get(2)->anchor, "z");
    // Skipped lines leave no trace in the log either.
    EXPECT_TRUE(logs.messages("client") == std::vector<std::string>{"connected"});
}

TEST_F(ClientTest, HostClosingFailsEveryWaitingRequestAndIdsContinue) {
    startHost();
    makeClient();
    for (int tag = 1; tag <= 3; ++tag)
        callAndReceive(tag);
    host->closeConnection();
    ASSERT_TRUE(replies.waitTotal(3));
    for (int tag = 1; tag <= 3; ++tag)
        EXPECT_EQ(replies.get(tag), disconnected);
    // The three replies do not show that the log line has been written yet, so it is waited for
    // separately.
    EXPECT_TRUE(logs.waitFor("dropped 3 requests"));
    EXPECT_FALSE(snapshot().connected);

    EXPECT_EQ(callAndReceive(4), 4) << "ids are never restarted";
    // The count covers connections over the host's whole life: the one it closed and the one
    // opened by call 4.
    EXPECT_EQ(host->connections(), 2);
    EXPECT_EQ(logs.messages("client"),
              (std::vector<std::string>{"connected", "dropped 3 requests", "connected"}));
}

// A `materialized` request whose line, line feed included, is exactly `bytes` long.
ProviderRequest requestOfLineLength(std::size_t bytes, std::int64_t id) {
    // Starts with a single empty id so that the fixed part of the line can be measured first.
    ProviderRequest r = request::materialized("D", {""});
    // The id's digits count towards the length, so the caller must pass the id the client is going
    // to assign.
    r.id = id;
    // The length with nothing filled in. Each 'x' then adds exactly one byte, as it needs no
    // escaping. `bytes` must not be below this, or the unsigned subtraction would wrap.
    std::size_t base = r.line()->size();
    (*r.ids)[0] = std::string(bytes - base, 'x');
    // The id was only needed for measuring; the client assigns the real one when it sends.
    r.id = 0;
    return r;
}

TEST_F(ClientTest, RequestLineLimitIsExact) {
    startHost();
    makeClient();
    client->call(requestOfLineLength(65536, 1), replies.completion(1));
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    // The limit of 65536 includes the line feed, which nextLine() has removed, hence the added 1.
    EXPECT_EQ(line->size() + 1, 65536u);

    // One byte over the limit. The refusal concerns this request alone, unlike an overlong reply,
    // which costs the whole connection.
    client->call(requestOfLineLength(65537, 2), replies.completion(2));
    EXPECT_EQ(replies.get(2), invalid);
    auto s = snapshot();
    EXPECT_EQ(s.nextId, 3) << "the refused request used up its id";
    EXPECT_EQ(s.waiting, 1u) << "the connection and the waiting request are untouched";
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(host->connections(), 1);
}

TEST_F(ClientTest, RequestThatCannotBeEncodedFailsInvalidAndUsesItsId) {
    startHost();
    makeClient();
    // The byte 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so the text
    // cannot be written as valid JSON. The request still uses up id 1.
    client->call(request::item("D", "bad\xc3"), replies.completion(1));
    EXPECT_EQ(replies.get(1), invalid);
    EXPECT_EQ(callAndReceive(2), 2);
}

// A reply line of exactly `bytes` bytes (line feed not counted) answering `id`.
std::string replyOfLength(std::size_t bytes, std::int64_t id) {
    // The filler goes into `path`, and the id's digits are part of the head. For id 1 the head has
    // 26 bytes and the tail 2, so a 100-byte line gets 72 letters. `bytes` must be at least the
    // head and tail together.
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"ok":true,"path":")";
    std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

TEST_F(ClientTest, ReplyLineOfExactlyTheLimitIsDelivered) {
    startHost();
    makeClient();
    callAndReceive(1);
    // Here the limit of 8388608 bytes leaves out the line feed, whereas the request limit counts
    // it.
    host->send(replyOfLength(8388608, 1) + "\n");
    auto reply = replies.get(1);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    // 28 bytes for id 1, so the path must arrive with 8388580 letters, none lost.
    const std::size_t framing = std::string(R"({"id":1,"ok":true,"path":""})").size();
    EXPECT_EQ(reply->path->size(), 8388608u - framing);
}

TEST_F(ClientTest, AReplyOfTheLimitLeavesNoLargeReaderOnTheLink) {
    startHost();
    makeClient();
    // Completions run on the link's queue, where its replies are read: what the reader keeps is
    // looked at there, once the reply has been handed on.
    std::atomic<std::size_t> kept{0};
    auto record = replies.completion(1);
    client->call(request::anchor("D"),
                 [&kept, record = std::move(record)](ProviderReply reply) mutable {
                     // Stored before the reply is recorded: when replies.get(1) returns, the value
                     // is already there for the test thread.
                     kept = ProviderReply::decoderCapacity();
                     record(std::move(reply));
                 });
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    host->send(replyOfLength(8388608, requestId(*line)) + "\n");
    auto reply = replies.get(1);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_LE(kept.load(), providerkit::retainedReplyBytes);
    // The link goes on as before.
    const std::int64_t next = callAndReceive(2);
    host->send("{\"id\":" + std::to_string(next) + ",\"ok\":true}\n");
    EXPECT_EQ(replies.get(2),
              ProviderReply::decode("{\"id\":" + std::to_string(next) + ",\"ok\":true}"));
}

struct Oversized {
    const char* name;
    bool finished;  // a whole line, or an unfinished tail
};

// Runs the same test for a finished and an unfinished line, because the client must not wait for a
// line feed before it gives up on an overlong line.
class ClientOversized : public ClientTest, public ::testing::WithParamInterface<Oversized> {};

TEST_P(ClientOversized, DropsTheConnectionAndFailsEveryWaitingRequest) {
    startHost();
    makeClient();
    // Taken before the first call, so neither end of the connection is counted yet. Both ends live
    // in this process, and the final check needs both to be gone.
    std::size_t fdsBefore = openDescriptors();
    callAndReceive(1);
    callAndReceive(2);
    // One byte over the limit. The line names request 1 and is otherwise valid, yet that request
    // must fail as disconnected, not receive it.
    std::string bytes = replyOfLength(8388609, 1);
    if (GetParam().finished) bytes += "\n";
    host->send(bytes);
    ASSERT_TRUE(replies.waitTotal(2));
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_TRUE(logs.waitFor("dropped 2 requests"));
    auto messages = logs.messages("client");
    EXPECT_EQ(messages,
              (std::vector<std::string>{"connected", "reply too long", "dropped 2 requests"}));
    EXPECT_FALSE(snapshot().connected);
    EXPECT_TRUE(host->waitPeerClosed());
    host->flush();
    EXPECT_TRUE(descriptorsBackTo(fdsBefore)) << "both ends of the connection are closed";
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Limits, ClientOversized,
                         ::testing::Values(Oversized{"line", true}, Oversized{"tail", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, CloseFailsWaitingRequestsAndTheClientStaysUsable) {
    startHost();
    makeClient();
    client->close();
    // Waits until the close has been handled; otherwise an empty log would prove nothing.
    client->inspect([](auto...) {});
    EXPECT_TRUE(logs.messages("client").empty()) << "closing an idle client logs nothing";

    callAndReceive(1);
    client->close();
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_TRUE(logs.waitFor("dropped 1 requests"));
    EXPECT_TRUE(host->waitPeerClosed());

    // Closing again with no connection open must do no harm: the next call reconnects and carries
    // on with id 2.
    client->close();
    EXPECT_EQ(callAndReceive(2), 2);
    EXPECT_EQ(host->connections(), 2);
}

TEST_F(ClientTest, SocketPathOf103BytesIsTriedAnd104IsRefused) {
    // Pads the file name so that the whole path has n bytes. The directory part must be shorter
    // than n, or the subtraction would wrap.
    auto pathOf = [&](std::size_t n) {
        std::string d = dir.path().string() + "/";
        return d + std::string(n - d.size(), 's');
    };
    {
        // With its terminating null a path of 103 bytes fills 104, the size of sun_path on macOS.
        FakeHost h(pathOf(103));
        client = Client::create(pathOf(103));
        client->call(request::hello(), replies.completion(1));
        EXPECT_TRUE(h.nextLine());
        EXPECT_EQ(logs.messages("client"), std::vector<std::string>{"connected"});
        client->close();
        EXPECT_EQ(replies.get(1), disconnected);
    }
    logs.clear();
    client = Client::create(pathOf(104));
    client->call(request::hello(), replies.completion(2));
    client->call(request::hello(), replies.completion(3));
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_EQ(replies.get(3), disconnected);
    EXPECT_EQ(logs.messages("client"),
              (std::vector<std::string>{"socket path too long", "socket path too long"}));
    // A refused path behaves like a missing host: both calls failed and neither used an id.
    EXPECT_EQ(snapshot().nextId, 1);
}

TEST_F(ClientTest, DestroyedWithoutCloseFailsWaitingRequestsAndClosesTheSocket) {
    startHost();
    // Counted with the host already listening but no connection made, so the connection's
    // descriptors are all that may come and go.
    std::size_t fdsBefore = openDescriptors();
    makeClient();
    callAndReceive(1);
    callAndReceive(2);
    client->inspect([](auto...) {});  // the queue is idle: this is the last reference
    client.reset();
    ASSERT_TRUE(replies.waitTotal(2));
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_TRUE(host->waitPeerClosed());
    host->send("{\"id\":1,\"ok\":true}\n");  // nobody is left to answer
    host->flush();
    EXPECT_EQ(replies.total(), 2u);
    EXPECT_TRUE(descriptorsBackTo(fdsBefore));
}

TEST_F(ClientTest, FailedWriteFailsThisAndEveryWaitingRequestWithoutSigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;  // a SIGPIPE would end the test process
    // The previous handler is kept in `old` and put back at the end, since signal handling is
    // shared by the whole process.
    sigaction(SIGPIPE, &dfl, &old);

    startHost();
    makeClient();
    callAndReceive(1);
    host->stopReading();  // the connection stays open, but writes to it fail
    client->call(request::anchor("D"), replies.completion(2));
    ASSERT_TRUE(replies.waitTotal(2));
    EXPECT_EQ(replies.get(1), disconnected);
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_TRUE(logs.waitFor("dropped 2 requests"));
    EXPECT_FALSE(snapshot().connected);
    // The failed request had already taken id 2 when its write failed, in contrast to a call that
    // finds no host.
    EXPECT_EQ(snapshot().nextId, 3);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ClientTest, LosingAnIdleConnectionLogsNothingAndTheNextCallReconnects) {
    startHost();
    host->setResponder([](const std::string& line) { return okReply(line); });
    makeClient();
    client->call(request::anchor("D"), replies.completion(1));
    ASSERT_TRUE(replies.get(1));

    host->closeConnection();  // the host goes away with nothing waiting
    // Without this wait the next call might still go out on the dying connection and fail instead
    // of opening a new one.
    ASSERT_TRUE(waitDisconnected());
    client->call(request::anchor("D"), replies.completion(2));
    ASSERT_TRUE(replies.get(2));
    EXPECT_TRUE(replies.get(2)->ok) << "the next call connects again";
    EXPECT_EQ(host->connections(), 2);

    client->close();  // and the client lets go with nothing waiting
    EXPECT_TRUE(host->waitPeerClosed());
    client->inspect([](auto...) {});
    // Two connections and no "dropped" line, because nothing was waiting either time the
    // connection ended.
    EXPECT_EQ(logs.messages("client"), (std::vector<std::string>{"connected", "connected"}));
}

TEST_F(ClientTest, ACompletionMayCallAgain) {
    startHost();
    host->setResponder([](const std::string& line) { return okReply(line); });
    makeClient();
    // This completion runs on the client's own queue, so call() must not block waiting for that
    // queue. Only the inner call is recorded, under tag 2.
    client->call(request::anchor("D"), [this](ProviderReply first) {
        EXPECT_TRUE(first.ok);
        client->call(request::anchor("D"), replies.completion(2));
    });
    auto second = replies.get(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2);
}

TEST_F(ClientTest, CallsFromManyThreadsEachCompleteOnceWithTheirOwnReply) {
    startHost();
    // Echoes the request's id as the anchor, so a reply handed to the wrong request could be told
    // apart.
    host->setResponder([](const std::string& line) {
        auto id = std::to_string(requestId(line));
        return R"({"id":)" + id + R"(,"ok":true,"anchor":")" + id + "\"}\n";
    });
    makeClient();
    constexpr int threads = 4, perThread = 250;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        callers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Gives each call its own tag from 0 to 999; for example, thread 2 at step 5 uses
                // 2 * 250 + 5 = 505.
                client->call(request::anchor("D"), replies.completion(t * perThread + i));
            }
        });
    }
    for (auto& c : callers)
        c.join();
    ASSERT_TRUE(replies.waitTotal(threads * perThread));
    std::set<std::string> anchors;
    for (int tag = 0; tag < threads * perThread; ++tag) {
        ASSERT_EQ(replies.count(tag), 1u);
        auto r = replies.get(tag);
        EXPECT_EQ(r->anchor, std::to_string(*r->id));
        anchors.insert(*r->anchor);
    }
    // The anchors are the ids, so 1000 different anchors mean that no id was handed out twice
    // across the threads.
    EXPECT_EQ(anchors.size(), static_cast<std::size_t>(threads * perThread)) << "ids are unique";
    EXPECT_EQ(snapshot().waiting, 0u);
}

// A host that answers each line with a blocking write before it reads the next stops reading as
// soon as the client stops reading; a client that only read once it had written everything would
// deadlock against it with both send buffers full.
TEST_F(ClientTest, ThousandsInFlightAgainstAHostThatStopsReadingWhileItWrites) {
    // Makes each reply larger, so that the unread replies soon fill the socket buffers.
    const std::string padding(100, 'a');
    NaiveHost naive(socketPath(), [&](const std::string& line) {
        return okReply(line, R"(,"anchor":")" + padding + "\"");
    });
    makeClient();
    constexpr int calls = 20000;
    for (int tag = 0; tag < calls; ++tag)
        client->call(request::anchor("D"), replies.completion(tag));
    // Allows a full minute for 20000 round trips; a deadlock shows up here as a shortfall, with
    // both sides' progress in the message.
    ASSERT_TRUE(replies.waitTotal(calls, std::chrono::seconds(60)))
        << replies.total() << " of " << calls << " answered; the host read " << naive.lines();
    for (int tag = 0; tag < calls; ++tag) {
        ASSERT_EQ(replies.count(tag), 1u) << tag;
        auto r = replies.get(tag);
        ASSERT_TRUE(r->ok) << tag;
        EXPECT_EQ(r->anchor, padding);
    }
    EXPECT_EQ(naive.lines(), static_cast<std::uint64_t>(calls));
    auto s = snapshot();
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(logs.messages("client"), std::vector<std::string>{"connected"});
}

// A host that is alive but does not accept (its backlog full) is as unreachable as a missing
// one: the call fails at once, and the queue is free for the next.
TEST_F(ClientTest, AHostWhoseBacklogIsFullIsNotReachable) {
    FullBacklog busy(socketPath());
    // The test means something only if the backlog really is full; otherwise the connection could
    // succeed.
    ASSERT_TRUE(busy.full());
    makeClient();
    client->call(request::hello(), replies.completion(1));
    EXPECT_EQ(replies.get(1), disconnected);
    client->call(request::anchor("D"), replies.completion(2));
    EXPECT_EQ(replies.get(2), disconnected);
    EXPECT_EQ(snapshot().nextId, 1);
    EXPECT_EQ(logs.messages("client"),
              (std::vector<std::string>{"host not reachable", "host not reachable"}));
}

// A reply that names a waiting request by a readable id but breaks the strict rules answers that
// request as "invalid" at once; the connection and the other requests are untouched.
TEST_F(ClientTest, AMalformedReplyWithAReadableIdFailsItsRequestAsInvalid) {
    struct Case {
        const char* name;
        std::string body;  // after `{"id":N,`
    };
    const std::vector<Case> cases = {
        {"lone surrogate in a name",
         R"("ok":true,"item":{"id":"f","name":"a\ud800b","kind":"file","version":1,"pinned":false,"uploaded":true}})"},
        {"ok of the wrong type", R"("ok":"yes"})"},
        {"no ok", R"("anchor":"a"})"},
        {"item without version",
         R"("ok":true,"item":{"id":"f","name":"n","kind":"file","pinned":false,"uploaded":true}})"},
        {"a Latin-1 byte and a raw tab in a name",
         "\"ok\":true,\"item\":{\"id\":\"f\",\"name\":\"caf\xe9\tx\",\"kind\":\"file\","
         "\"version\":1,\"pinned\":false,\"uploaded\":true}}"},
        {"too deep for a tree reader",
         R"("ok":true,"anchor":)" + std::string(2000, '[') + std::string(2000, ']') + "}"},
    };
    startHost();
    makeClient();
    // Sent first and left unanswered throughout, to show that the bad replies affect only the
    // requests they name.
    const std::int64_t bystander = callAndReceive(0);
    int tag = 1;
    for (const Case& c : cases) {
        const std::int64_t id = callAndReceive(tag);
        // The id comes ahead of the broken part in each case, and the body supplies the closing
        // brace of the object opened here.
        host->send("{\"id\":" + std::to_string(id) + "," + c.body + "\n");
        EXPECT_EQ(replies.get(tag), invalid) << c.name;
        ++tag;
    }
    // Each broken reply has removed its own request, so of the seven sent only the bystander is
    // left.
    auto s = snapshot();
    EXPECT_EQ(s.waiting, 1u) << "the bystander still waits";
    EXPECT_TRUE(s.connected);
    host->send("{\"id\":" + std::to_string(bystander) + ",\"ok\":true}\n");
    ASSERT_TRUE(replies.get(0));
    EXPECT_TRUE(replies.get(0)->ok);
}

// Values under keys the client does not read never spoil a reply, however large or deep.
TEST_F(ClientTest, UnknownKeysHoldingAnyValidJsonAreIgnored) {
    // In order: 2^64, one more than an unsigned 64-bit integer holds; a negative number beyond the
    // signed range; a number too large for a double; 2000 nested arrays; and 2000 arrays around
    // 2000 objects, 4000 levels deep.
    const std::vector<std::string> values = {
        "18446744073709551616",
        "-18446744073709551617",
        "1e400",
        std::string(2000, '[') + std::string(2000, ']'),
        [] {
            std::string v(2000, '[');
            for (int i = 0; i < 2000; ++i)
                v += "{\"a\":";
            // Closes in reverse order of opening, objects before arrays, so the value stays valid
            // JSON.
            return v + "1" + std::string(2000, '}') + std::string(2000, ']');
        }(),
    };
    startHost();
    makeClient();
    int tag = 0;
    for (const std::string& value : values) {
        const std::int64_t id = callAndReceive(tag);
        // The anchor comes after the extra value, so it is found only if the reader skips that
        // value to its exact end.
        host->send("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"extra\":" + value +
                   ",\"anchor\":\"kept\"}\n");
        auto reply = replies.get(tag);
        // The message shows the first 40 characters, as the nested values run to thousands.
        ASSERT_TRUE(reply) << value.substr(0, 40);
        EXPECT_TRUE(reply->ok) << value.substr(0, 40);
        EXPECT_EQ(reply->anchor, "kept") << value.substr(0, 40);
        ++tag;
    }
}

}  // namespace
