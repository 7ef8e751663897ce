// Custom actions: which identifiers reach the host, with which items, and the progress.

#include <gtest/gtest.h>

#include "extension_fixture.h"

namespace {

using namespace testsupport;
using fp::ItemIdentifier;

// Expected both for an identifier that is refused locally and for a failure reply that names no
// error.
const platform::Error cannotSynchronize{"NSFileProviderErrorDomain", -2005, {}};

// Each test begins with a started extension whose hello has gone out, which is why the first
// action carries id 2. TearDown uses ext without a check, so a test that drops it must start
// another.
class Actions : public ExtensionFixture {
  protected:
    void SetUp() override {
        ExtensionFixture::SetUp();
        ext = start();
    }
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
    // Keys in a request line are in alphabetical order, and the expected text has to follow it.
    // The root and the working set appear under their wire names.
    EXPECT_EQ(
        host->nextLine(),
        R"({"action":"shareLink","domain":"D","id":2,"ids":["f1","root","workingSet"],"op":"action"})");
    EXPECT_EQ(std::get<0>(calls->first()), std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_EQ(progress->totalUnitCount(), 1);
}

TEST_F(Actions, EveryActionIsSentByItsRawValueAndAnEmptySelectionAsAnEmptyList) {
    // Counts along with the client, which gives successive requests successive ids.
    std::int64_t id = 2;
    for (providerkit::FinderAction action : providerkit::allFinderActions) {
        answerNext(R"("ok":true)");
        auto calls = ErrorCalls::make();
        ext->performAction(providerkit::identifier(action), {}, ErrorCalls::handler(calls));
        EXPECT_EQ(host->nextLine(), R"({"action":")" + std::string(rawValue(action)) +
                                        R"(","domain":"D","id":)" + std::to_string(id++) +
                                        R"(,"ids":[],"op":"action"})");
        // Finishes this round's reply before the next answer is queued.
        calls->first();
    }
}

class RefusedAction : public Actions, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedAction, NeverReachesTheHost) {
    auto calls = ErrorCalls::make();
    auto progress =
        ext->performAction(GetParam(), {ItemIdentifier("f1")}, ErrorCalls::handler(calls));
    // Read before anything waits, so a count of 1 shows that the completion ran inside
    // performAction.
    ASSERT_EQ(calls->count(), 1u) << "completed before returning";
    EXPECT_EQ(std::get<0>(calls->first()), cannotSynchronize);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_TRUE(nothingSent(ext));
}

// The prefix alone, a wrong letter case, a suffix after a valid name, a missing prefix, extra
// characters inside and nothing at all: an identifier has to match exactly.
INSTANTIATE_TEST_SUITE_P(Identifiers, RefusedAction,
                         ::testing::Values("com.quorvane.drive.provider.",
                                           "com.quorvane.drive.provider.ShareLink",
                                           "com.quorvane.drive.provider.keepDownloaded.now",
                                           "shareLink", "com.quorvane.drive.provider.xxxxshareLink",
                                           ""));

// performAction passes on all 300 identifiers, so the limit is applied where the request is built.
// The first 256, i0 to i255, are kept in their order and the rest are dropped without an error.
TEST_F(Actions, ThreeHundredItemsAreCutTo256) {
    answerNext(R"("ok":true)");
    std::vector<ItemIdentifier> selection;
    std::string ids;
    for (int i = 0; i < 300; ++i) {
        selection.emplace_back("i" + std::to_string(i));
        // No comma goes before the first entry: 0 adds "i0" in quotes, and 1 adds a comma and then
        // "i1".
        if (i < 256) ids += (i ? ",\"i" : "\"i") + std::to_string(i) + "\"";
    }
    auto calls = ErrorCalls::make();
    ext->performAction("com.quorvane.drive.provider.keepDownloaded", selection,
                       ErrorCalls::handler(calls));
    EXPECT_EQ(host->nextLine(), R"({"action":"keepDownloaded","domain":"D","id":2,"ids":[)" + ids +
                                    R"(],"op":"action"})");
    calls->first();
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
        // The handler needs the progress that performAction returns, which is stored only after
        // the call. The gate holds the handler back until then, so it must run on another thread
        // than the test.
        auto progress = std::make_shared<std::shared_ptr<platform::Progress>>();
        auto ready = std::make_shared<std::promise<void>>();
        *progress = ext->performAction(
            "com.quorvane.drive.provider.viewOnWeb", {ItemIdentifier("f1")},
            [seen, progress, gate = ready->get_future().share()](std::optional<platform::Error> e) {
                gate.wait();
                // The count is taken inside the handler, because reading it afterwards would not
                // show whether the progress moved before or after the completion.
                seen->set_value({(*progress)->completedUnitCount(), std::move(e)});
            });
        ready->set_value();
        auto future = seen->get_future();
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
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        // The extension normally holds the client. Without this extra reference the reset below
        // could end the connection before the reply is sent.
        std::shared_ptr<qelfiles::Client> client = ext->client();  // keeps the link open
        std::weak_ptr<qelfiles::FileProviderExtension> weak = ext;
        ext.reset();
        // Shows that the pending handler does not keep the extension alive; otherwise the test
        // would not reach the case it is about.
        ASSERT_TRUE(weak.expired());
        // Sent by hand and not queued, because the reply must come after the extension is gone.
        host->send("{\"id\":" + std::to_string(requestId(*line)) + "," + reply + "}\n");
        EXPECT_EQ(std::get<0>(calls->first()), expected) << reply;
        EXPECT_EQ(progress->completedUnitCount(), 1);
        client->close();
        // Gives the next round, and TearDown after the last one, a live extension.
        ext = start();
    }
}

TEST_F(Actions, AReadOnlyDomainStillForwardsActions) {
    ext->invalidate();
    // Set before the start, since the hello sent by create is what fetches the domain list.
    setHelloDomains(R"([{"domain":"D","writable":false}])");
    ext = start();
    answerNext(R"("ok":true)");
    auto calls = ErrorCalls::make();
    ext->performAction("com.quorvane.drive.provider.removeDownload", {ItemIdentifier("f1")},
                       ErrorCalls::handler(calls));
    // The writable flag affects the capabilities of items; performAction does not look at it and
    // leaves the decision to the host.
    EXPECT_EQ(std::get<0>(calls->first()), std::nullopt);
}

}  // namespace
