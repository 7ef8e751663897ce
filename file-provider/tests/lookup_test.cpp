// Item lookup and content fetch: the request each sends and what the framework is handed back.

#include <gtest/gtest.h>

#include "extension_fixture.h"
#include "qelfiles/item.h"

namespace {

using namespace testsupport;
using fp::ItemIdentifier;

using ItemCalls = Calls<fp::ItemPointer, std::optional<platform::Error>>;
using FetchCalls =
    Calls<std::optional<platform::URL>, fp::ItemPointer, std::optional<platform::Error>>;

// Expected errors are compared whole, so the empty userInfo is part of what the tests demand.
const platform::Error cannotSynchronize{"NSFileProviderErrorDomain", -2005, {}};
const platform::Error noSuchItem{"NSFileProviderErrorDomain", -1005, {}};
const platform::Error serverUnreachable{"NSFileProviderErrorDomain", -1004, {}};

// Gives each test a running extension whose hello exchange has already used request id 1, so the
// first request a test makes carries id 2.
class Lookup : public ExtensionFixture {
  protected:
    // The base set-up has to come first: start() needs the bundle, the container and the listening
    // host it creates.
    void SetUp() override {
        ExtensionFixture::SetUp();
        ext = start();
    }
    void TearDown() override {
        // A test may have dropped the extension itself, which leaves the pointer null here.
        if (ext) ext->invalidate();
    }
    // The handler shares ownership of the recorder, so a completion that arrives late still has
    // somewhere to write.
    std::shared_ptr<platform::Progress> lookUp(const ItemIdentifier& id,
                                               const std::shared_ptr<ItemCalls>& calls) {
        return ext->item(id, {}, ItemCalls::handler(calls));
    }
    std::shared_ptr<platform::Progress> fetch(const ItemIdentifier& id,
                                              std::optional<fp::ItemVersion> version,
                                              const std::shared_ptr<FetchCalls>& calls) {
        return ext->fetchContents(id, version, {}, FetchCalls::handler(calls));
    }
    // Declared in the derived class, so it is released before the base destructor starts waiting
    // for the clients to disappear.
    std::shared_ptr<qelfiles::FileProviderExtension> ext;
};

// The framework's root container and an identifier spelled "root" produce the same request. The
// expected text is compared byte for byte, so the order of the keys matters too.
TEST_F(Lookup, SendsTheWireIdentifier) {
    const std::pair<ItemIdentifier, const char*> table[] = {
        {ItemIdentifier::rootContainer(), "root"},
        {ItemIdentifier::workingSet(), "workingSet"},
        {ItemIdentifier("f1"), "f1"},
        {ItemIdentifier("root"), "root"},
    };
    // Hello took id 1, and each pass sends exactly one request, so the expected ids run from 2 to
    // 5.
    int id = 2;
    for (const auto& [identifier, wire] : table) {
        // The answer must be queued before the request goes out: the host picks it when the line
        // arrives and stays silent if the queue is empty.
        answerNext(R"("ok":true,"item":)" + itemJson("f1"));
        auto calls = ItemCalls::make();
        lookUp(identifier, calls);
        EXPECT_EQ(host->nextLine(), "{\"domain\":\"D\",\"id\":" + std::to_string(id++) +
                                        R"(,"item":")" + wire + R"(","op":"item"})");
        // Waits for the completion so that one lookup is over before the next begins.
        calls->first();
    }
}

// Shared by the lookup and fetch suites; the reply is a body without the id and the outer braces,
// which the fixture adds.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<platform::Error> error;  // none: success with item "f1"
};

class LookupReply : public Lookup, public ::testing::WithParamInterface<ReplyCase> {};

// Success or failure depends on whether the reply carries an item, not on its "ok" flag. Item and
// error exclude each other in these cases.
TEST_P(LookupReply, IsJudgedByTheItemItCarries) {
    answerNext(GetParam().reply);
    auto calls = ItemCalls::make();
    auto progress = lookUp(ItemIdentifier("f1"), calls);
    auto [item, error] = calls->first();
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(item != nullptr, !GetParam().error);
    if (item) {
        EXPECT_EQ(item->itemIdentifier().rawValue(), "f1");
    }
    EXPECT_EQ(progress->totalUnitCount(), 1);
    // Read right after the completion was recorded, so the progress must be advanced before the
    // completion is called. A failure leaves it at 0 of 1.
    EXPECT_EQ(progress->completedUnitCount(), GetParam().error ? 0 : 1);
}

// Two rows go against the flag: "ok":false with an item succeeds, and "ok":true without one
// becomes the general synchronization error. An error code that is not recognized ends in that
// same error.
INSTANTIATE_TEST_SUITE_P(
    Replies, LookupReply,
    ::testing::Values(ReplyCase{"Item", R"("ok":true,"item":)" + itemJson("f1"), std::nullopt},
                      ReplyCase{"NotFound", R"("ok":false,"error":"not_found")", noSuchItem},
                      ReplyCase{"UnknownCode", R"("ok":false,"error":"nope")", cannotSynchronize},
                      ReplyCase{"FailureThatCarriesAnItem",
                                R"("ok":false,"error":"failed","item":)" + itemJson("f1"),
                                std::nullopt},
                      ReplyCase{"OkWithoutItem", R"("ok":true)", cannotSynchronize}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Lookup, TheHostOutOfReachIsServerUnreachable) {
    auto calls = ItemCalls::make();
    auto progress = lookUp(ItemIdentifier("f1"), calls);
    // Taking the line first ensures the request is pending at the host when the connection closes.
    // No answer is queued, so the closing is what completes the call.
    ASSERT_TRUE(host->nextLine());
    host->closeConnection();
    EXPECT_EQ(std::get<1>(calls->first()), serverUnreachable);
    EXPECT_EQ(progress->completedUnitCount(), 0);
}

struct VersionCase {
    const char* name;
    std::optional<fp::ItemVersion> version;
    const char* revisionPart;  // what follows "op":"fetch"
};

class FetchRequest : public Lookup, public ::testing::WithParamInterface<VersionCase> {};

// Only the content half of a version travels, as "revision"; the metadata half, "m" in the table,
// does not appear in the request. Without a version the key is left out altogether.
TEST_P(FetchRequest, CarriesTheRevisionOfTheVersion) {
    answerNext(R"("ok":true,"path":"\/cache\/f1","item":)" + itemJson("f1"));
    auto calls = FetchCalls::make();
    fetch(ItemIdentifier("f1"), GetParam().version, calls);
    EXPECT_EQ(host->nextLine(), std::string(R"({"domain":"D","id":2,"item":"f1","op":"fetch")") +
                                    GetParam().revisionPart + "}");
    EXPECT_EQ(std::get<2>(calls->first()), std::nullopt);
}

// Filled by position, so a field added to or moved within WireItem shifts the values here. The
// item has no revision, which makes its version fall back to a word chosen by kind.
qelfiles::Item madeFrom(const char* kind) {
    return qelfiles::Item(
        {"f1", "p1", "n", kind, 4, std::nullopt, 1, std::nullopt, false, true, std::nullopt}, true);
}

// The fallback words "empty" and "folder" are sent back like real revisions. In the last row \xc3
// opens a two-byte UTF-8 sequence but \x28 is no continuation byte; such a version cannot stand in
// a JSON string, and the request goes out without it.
INSTANTIATE_TEST_SUITE_P(
    Versions, FetchRequest,
    ::testing::Values(VersionCase{"NoVersion", std::nullopt, ""},
                      VersionCase{"Revision", fp::ItemVersion{"r2", "m"}, R"(,"revision":"r2")"},
                      VersionCase{"FileWithoutRevision", *madeFrom("file").itemVersion(),
                                  R"(,"revision":"empty")"},
                      VersionCase{"FolderWithoutRevision", *madeFrom("folder").itemVersion(),
                                  R"(,"revision":"folder")"},
                      VersionCase{"NotUtf8", fp::ItemVersion{"\xc3\x28", "m"}, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Lookup, FetchHandsOverTheHostsPathUnchangedAndAnItemOfTheDomainsWritability) {
    // The domain turns read-only after the fetch went out and before it is answered.
    ext->invalidate();
    // Set before start(), because the host decides whether to answer hello when that line arrives.
    setHoldHello(true);
    ext = start();
    auto calls = FetchCalls::make();
    auto progress = fetch(ItemIdentifier("f1"), std::nullopt, calls);
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(ext->writable()) << "nothing has said otherwise yet";
    // Answers the held hello, which has id 1. It goes out on the same connection ahead of the
    // fetch reply, so the extension learns that it is read-only before it builds the item.
    host->send(R"({"id":1,"ok":true,"domains":[{"domain":"D","writable":false}]})"
               "\n");
    host->send(okReply(*line, R"(,"path":"\/cache dir\/f 1..\/x","item":)" + itemJson("f1")));
    auto [url, item, error] = calls->first();
    EXPECT_EQ(error, std::nullopt);
    ASSERT_TRUE(url);
    // Only the JSON escapes are undone: "\/" becomes "/", while the spaces and the ".." at the end
    // of "f 1.." stay as they are.
    EXPECT_EQ(url->path(), "/cache dir/f 1../x");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier().rawValue(), "f1");
    ASSERT_TRUE(item->capabilities());
    // Masks out the single writing bit, so other capabilities may change without breaking this
    // test.
    EXPECT_EQ(platform::fileprovider::rawValue(*item->capabilities()) &
                  platform::fileprovider::rawValue(fp::ItemCapabilities::allowsWriting),
              0u);
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

class FetchReply : public Lookup, public ::testing::WithParamInterface<ReplyCase> {};

// Half an answer is a failure: with an item but no path, or a path but no item, the completion
// gets neither of them, only the error.
TEST_P(FetchReply, NeedsBothPathAndItem) {
    answerNext(GetParam().reply);
    auto calls = FetchCalls::make();
    auto progress = fetch(ItemIdentifier("f1"), std::nullopt, calls);
    auto [url, item, error] = calls->first();
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(url.has_value(), !GetParam().error);
    EXPECT_EQ(item != nullptr, !GetParam().error);
    EXPECT_EQ(progress->completedUnitCount(), GetParam().error ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FetchReply,
    ::testing::Values(ReplyCase{"PathAndItem", R"("ok":true,"path":"\/c","item":)" + itemJson("f1"),
                                std::nullopt},
                      ReplyCase{"ItemWithoutPath", R"("ok":true,"item":)" + itemJson("f1"),
                                cannotSynchronize},
                      ReplyCase{"PathWithoutItem", R"("ok":true,"path":"\/c")", cannotSynchronize},
                      ReplyCase{"NotFound", R"("ok":false,"error":"not_found")", noSuchItem}),
    [](const auto& i) { return std::string(i.param.name); });

// The link can outlive the extension while requests are pending. Good replies arriving then must
// still call both completions, but with an error, since no extension is left to build the item.
TEST_F(Lookup, RepliesAfterTheExtensionIsGoneFail) {
    auto items = ItemCalls::make();
    auto fetches = FetchCalls::make();
    lookUp(ItemIdentifier("f1"), items);
    fetch(ItemIdentifier("f1"), std::nullopt, fetches);
    auto first = host->nextLine();
    auto second = host->nextLine();
    // Both requests must have reached the host before the extension is dropped. The lines arrive
    // in sending order, so the first belongs to the lookup and the second to the fetch.
    ASSERT_TRUE(first && second);
    // Has to be taken before the reset; this reference keeps the link open so that the replies
    // below are still received.
    std::shared_ptr<qelfiles::Client> client = ext->client();
    ext.reset();
    host->send(okReply(*first, R"(,"item":)" + itemJson("f1")));
    host->send(okReply(*second, R"(,"path":"\/c","item":)" + itemJson("f1")));
    EXPECT_EQ(std::get<1>(items->first()), cannotSynchronize);
    EXPECT_EQ(std::get<2>(fetches->first()), cannotSynchronize);
    // TearDown skips a null extension, so the link is closed here by hand.
    client->close();
}

}  // namespace
