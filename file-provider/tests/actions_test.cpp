// Custom actions: which identifiers reach the host, with which items, and the progress.

#include <gtest/gtest.h>

#include "extension_fixture.h"

namespace {

using namespace testsupport;
using fp::ItemIdentifier;

// Expected both for an action identifier that is not recognised and for a failure reply that names
// no error.
const platform::Error cannotSynchronize{"NSFileProviderErrorDomain", -2005, {}};

// Gives each test a started extension. Creating one sends a hello request first, which is why the
// first action of a test carries id 2.
class Actions : public ExtensionFixture {
  protected:
    void SetUp() override {
        ExtensionFixture::SetUp();
        ext = start();
    }
    // Dereferences the extension, so a test that resets it has to put a new one in its place.
    void TearDown() override { ext->invalidate(); }
    std::shared_ptr<qelfiles::FileProviderExtension> ext;
};

TEST_F(Actions, AnActionIsSentWithTheWireIdentifiersOfTheSelection) {
    answerNext(R"("ok":true)");
    auto calls = ErrorCalls::make();
    auto progress = ext->performAction(
        "com.quorvane.drive.provider.shareLink",
        {ItemIdentifier("f1"), ItemIdentifier::rootContainer(), ItemIdentifier::workingSet()},
        ErrorCalls::handler(calls));
    // The root and the working set travel under their wire names. The keys come in alphabetical
    // order, so the whole line can be compared as text.
    EXPECT_EQ(
        host->nextLine(),
        R"({"action":"shareLink","domain":"D","id":2,"ids":["f1","root","workingSet"],"op":"action"})");
    EXPECT_EQ(std::get<0>(calls->first()), std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_EQ(progress->totalUnitCount(), 1);
}

TEST_F(Actions, EveryActionIsSentByItsRawValueAndAnEmptySelectionAsAnEmptyList) {
    std::int64_t id = 2;
    for (providerkit::FinderAction action : providerkit::allFinderActions) {
        answerNext(R"("ok":true)");
        auto calls = ErrorCalls::make();
        ext->performAction(providerkit::identifier(action), {}, ErrorCalls::handler(calls));
        // The id grows by one a round because an empty selection still makes one request: (0 +
        // 255) / 256 is 0, which performAction raises to 1.
        EXPECT_EQ(host->nextLine(), R"({"action":")" + std::string(rawValue(action)) +
                                        R"(","domain":"D","id":)" + std::to_string(id++) +
                                        R"(,"ids":[],"op":"action"})");
        calls->first();
    }
}

class RefusedAction : public Actions, public ::testing::WithParamInterface<const char*> {};

// An unknown identifier is turned down before any request is built, so the progress comes back
// with its one unit not completed.
TEST_P(RefusedAction, NeverReachesTheHost) {
    auto calls = ErrorCalls::make();
    auto progress =
        ext->performAction(GetParam(), {ItemIdentifier("f1")}, ErrorCalls::handler(calls));
    // Counted without waiting: the handler has to run inside performAction, not later on the
    // client's queue.
    ASSERT_EQ(calls->count(), 1u) << "completed before returning";
    EXPECT_EQ(std::get<0>(calls->first()), cannotSynchronize);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_TRUE(nothingSent(ext));
}

// Near misses of real identifiers: the bare prefix, a wrong capital, a trailing suffix, a name
// without the prefix and a name behind extra letters. Matching part of an identifier, or ignoring
// case, would let one through.
INSTANTIATE_TEST_SUITE_P(Identifiers, RefusedAction,
                         ::testing::Values("com.quorvane.drive.provider.",
                                           "com.quorvane.drive.provider.ShareLink",
                                           "com.quorvane.drive.provider.keepDownloaded.now",
                                           "shareLink", "com.quorvane.drive.provider.xxxxshareLink",
                                           ""));

// The `ids` a request line carries, as written: "\"i0\",\"i1\"" for i0 and i1.
std::string idsOf(int from, int to) {
    std::string ids;
    // The range excludes `to`, and the first identifier alone goes without a comma. For 256 and
    // 258 the result is "i256","i257", quotes included.
    for (int i = from; i < to; ++i)
        ids += (i > from ? ",\"i" : "\"i") + std::to_string(i) + "\"";
    return ids;
}

// Names the items i0, i1 and so on, the same names idsOf() writes, so a request can be checked
// against its slice of the selection.
std::vector<ItemIdentifier> numbered(int count) {
    std::vector<ItemIdentifier> selection;
    for (int i = 0; i < count; ++i)
        selection.emplace_back("i" + std::to_string(i));
    return selection;
}

// A selection goes out whole, 256 identifiers a request, in order; the action is done once every
// request is answered, failed with the first failure in the selection's order.
TEST_F(Actions, ALargeSelectionGoesOutInRequestsOf256AndFailsWithTheFirstFailure) {
    struct Case {
        const char* name;
        int count;
        std::vector<std::string> replies;  // one a request, in order
        std::optional<platform::Error> error;
    };
    // The number of replies has to match the number of requests, which is the count divided by 256
    // and rounded up: 300 gives 555 / 256 = 2, 256 gives 511 / 256 = 1, 600 gives 855 / 256 = 3
    // and 700 gives 955 / 256 = 3.
    const Case cases[] = {
        {"300 items, both ok", 300, {R"("ok":true)", R"("ok":true)"}, std::nullopt},
        {"exactly 256", 256, {R"("ok":true)"}, std::nullopt},
        {"the second of three fails",
         600,
         {R"("ok":true)", R"("ok":false,"error":"read_only")", R"("ok":true)"},
         platform::Error{"NSCocoaErrorDomain", 513, {}}},
        {"the second and third fail: the second's error",
         700,
         {R"("ok":true)", R"("ok":false,"error":"read_only")", R"("ok":false,"error":"offline")"},
         platform::Error{"NSCocoaErrorDomain", 513, {}}},
    };
    for (const Case& c : cases) {
        // Queued before the action is made, as its requests may be answered as soon as they are
        // sent.
        for (const std::string& reply : c.replies)
            answerNext(reply);
        auto calls = ErrorCalls::make();
        auto progress = ext->performAction("com.quorvane.drive.provider.keepDownloaded",
                                           numbered(c.count), ErrorCalls::handler(calls));
        std::int64_t lastId = 0;
        // Each step is one request. For 300 items the first carries i0 to i255 and the second the
        // remaining 44, i256 to i299.
        for (int first = 0; first < c.count; first += 256) {
            auto line = host->nextLine();
            ASSERT_TRUE(line) << c.name << ": request for " << first;
            const std::int64_t id = requestId(*line);
            EXPECT_GT(id, lastId) << c.name << ": in order";
            lastId = id;
            EXPECT_EQ(*line, R"({"action":"keepDownloaded","domain":"D","id":)" +
                                 std::to_string(id) + R"(,"ids":[)" +
                                 idsOf(first, std::min(c.count, first + 256)) +
                                 R"(],"op":"action"})")
                << c.name;
        }
        ASSERT_TRUE(calls->wait()) << c.name;
        EXPECT_EQ(std::get<0>(calls->first()), c.error) << c.name;
        // The whole selection counts as one unit, however many requests it took and whether or not
        // one failed.
        EXPECT_EQ(progress->completedUnitCount(), 1) << c.name;
        EXPECT_TRUE(nothingSent(ext)) << c.name << ": no request beyond the selection";
        // Read last, so a handler called once per request instead of once per selection would show
        // up here.
        EXPECT_EQ(calls->count(), 1u) << c.name;
    }
}

TEST_F(Actions, ASelectionInSeveralRequestsCompletesOnlyOnceAllAreAnswered) {
    // The second request's reply comes first and fails; the first request's comes last.
    auto calls = ErrorCalls::make();
    // No reply is queued, so both requests stay open until the test answers them by hand, in the
    // order it chooses.
    ext->performAction("com.quorvane.drive.provider.shareLink", numbered(300),
                       ErrorCalls::handler(calls));
    auto first = host->nextLine();
    auto second = host->nextLine();
    ASSERT_TRUE(first && second);
    host->send("{\"id\":" + std::to_string(requestId(*second)) +
               R"(,"ok":false,"error":"offline"})" + "\n");
    // One of two requests is still unanswered, so this short wait has to time out.
    EXPECT_FALSE(calls->wait(1, std::chrono::milliseconds(50))) << "not before every reply";
    // The success arrives last and completes the action, but must not wipe out the failure already
    // recorded for the second request.
    host->send("{\"id\":" + std::to_string(requestId(*first)) + R"(,"ok":true})" + "\n");
    EXPECT_EQ(std::get<0>(calls->first()),
              (platform::Error{"NSFileProviderErrorDomain", -1004, {}}));
    EXPECT_EQ(calls->count(), 1u);
}

TEST_F(Actions, AFailureReplyAdvancesTheProgressBeforeTheErrorIsReported) {
    struct Case {
        std::string reply;
        platform::Error error;
    };
    const Case cases[] = {
        {R"("ok":false,"error":"read_only")", {"NSCocoaErrorDomain", 513, {}}},
        {R"("ok":false,"error":"offline")", {"NSFileProviderErrorDomain", -1004, {}}},
        {R"("ok":false)", cannotSynchronize},
    };
    for (const Case& c : cases) {
        answerNext(c.reply);
        auto seen = std::make_shared<
            std::promise<std::pair<std::int64_t, std::optional<platform::Error>>>>();
        // A holder made before the call, because the handler needs the progress that performAction
        // has yet to return.
        auto progress = std::make_shared<std::shared_ptr<platform::Progress>>();
        // Keeps the handler from reading the holder before it is filled: the reply may arrive on
        // the client's queue while the assignment below is still under way. The handler must not
        // run on the test's own thread, where this wait would never end; with a known action it
        // runs from the reply.
        auto ready = std::make_shared<std::promise<void>>();
        *progress = ext->performAction(
            "com.quorvane.drive.provider.viewOnWeb", {ItemIdentifier("f1")},
            [seen, progress, gate = ready->get_future().share()](std::optional<platform::Error> e) {
                gate.wait();
                // Captured inside the handler, since reading the progress after completion would
                // not show which of the two came first.
                seen->set_value({(*progress)->completedUnitCount(), std::move(e)});
            });
        ready->set_value();
        auto future = seen->get_future();
        // The time limit turns a completion that never comes into a failed test instead of a hang.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [completed, error] = future.get();
        EXPECT_EQ(completed, 1) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
    }
}

TEST_F(Actions, AReplyAfterTheExtensionIsGoneStillCompletesByOk) {
    const std::pair<std::string, std::optional<platform::Error>> cases[] = {
        {R"("ok":true)", std::nullopt},
        {R"("ok":false,"error":"offline")",
         platform::Error{"NSFileProviderErrorDomain", -1004, {}}},
    };
    for (const auto& [reply, expected] : cases) {
        auto calls = ErrorCalls::make();
        auto progress = ext->performAction("com.quorvane.drive.provider.stopKeeping",
                                           {ItemIdentifier("f1")}, ErrorCalls::handler(calls));
        // The request has to reach the host before the extension is released, so that its reply is
        // really outstanding.
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        std::shared_ptr<qelfiles::Client> client = ext->client();  // keeps the link open
        std::weak_ptr<qelfiles::FileProviderExtension> weak = ext;
        ext.reset();
        // Proves that the pending request does not keep the extension alive; what the replies
        // share holds just the completion and the progress.
        ASSERT_TRUE(weak.expired());
        host->send("{\"id\":" + std::to_string(requestId(*line)) + "," + reply + "}\n");
        EXPECT_EQ(std::get<0>(calls->first()), expected) << reply;
        EXPECT_EQ(progress->completedUnitCount(), 1);
        // Closed by hand, since the released extension was never invalidated.
        client->close();
        // The next case, and TearDown after the last one, need a live extension.
        ext = start();
    }
}

TEST_F(Actions, AReadOnlyDomainStillForwardsActions) {
    ext->invalidate();
    // Set before the restart, because the extension takes its writable flag from the reply to
    // hello.
    setHelloDomains(R"([{"domain":"D","writable":false}])");
    ext = start();
    answerNext(R"("ok":true)");
    auto calls = ErrorCalls::make();
    ext->performAction("com.quorvane.drive.provider.removeDownload", {ItemIdentifier("f1")},
                       ErrorCalls::handler(calls));
    // performAction does not look at the writable flag; whether an action is allowed is left to
    // the host's answer.
    EXPECT_EQ(std::get<0>(calls->first()), std::nullopt);
}

}  // namespace
