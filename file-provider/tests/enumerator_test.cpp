/*
 * Checks an enumerator from both ends: a fake host on a local socket sees the request lines, and
 * recording observers see the calls that come back. A call on the enumerator becomes a request on
 * the shared client, the host replies through a responder or by hand, and the reply is turned into
 * observer calls. The client works asynchronously, so tests wait for the finishing call and then
 * for the client's queue before they count anything. The later fixture runs the same path through
 * the extension, which brings its own client and writable flag.
 */
#include "qelfiles/enumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "fake_host.h"
#include "observers.h"
#include "platform/fileprovider/errors.h"
#include "platform/log.h"
#include "qelfiles/extension.h"
#include "qelfiles/item.h"
#include "replies.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::Page;
using platform::fileprovider::SyncAnchor;
using qelfiles::Enumerator;
using testsupport::ChangesObserver;
using testsupport::FakeHost;
using testsupport::ListObserver;
using testsupport::requestId;
namespace request = providerkit::request;

// Names both the folder that holds the socket and the app group in the extension's property lists.
// The two uses have to agree, or the extension would look for the host in another folder.
constexpr const char* group = "group.com.quorvane.drive";

// Only the id and kind vary. Both are pasted in without escaping, so they must be plain text that
// needs none in JSON.
std::string itemJson(const std::string& id, const std::string& kind = "file") {
    return R"({"id":")" + id + R"(","name":"n","kind":")" + kind +
           R"(","version":1,"pinned":false,"uploaded":true})";
}

// `{"id":N,` + `tail`, answering `line`.
std::string answer(const std::string& line, const std::string& tail) {
    // The id is copied from the request because that is how a reply finds its request. `tail` must
    // close the object itself: for a request with id 2, the tail `"ok":true}` gives
    // `{"id":2,"ok":true}` and a line feed.
    return "{\"id\":" + std::to_string(requestId(line)) + "," + tail + "\n";
}

// The wire ids of items made by the enumerator.
std::vector<std::string> wireIds(const platform::fileprovider::Items& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        // An item of another type shows up as a placeholder in the list, so the comparison fails
        // with a readable difference instead of a null dereference.
        auto* made = dynamic_cast<const qelfiles::Item*>(item.get());
        out.push_back(made ? made->wireItem().id : "(not an Item)");
    }
    return out;
}

// The `page` a list request line carries, or none.
std::optional<std::string> pageOf(const std::string& line) {
    // The key with its opening quote is 8 characters long, so `start` is the first character of
    // the value; `"page":"c2"` gives `c2`. The text is cut at the next quote and not unescaped, so
    // it suits only simple cursors.
    const auto at = line.find(R"("page":")");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 8;
    return line.substr(start, line.find('"', start) - start);
}

// Reads the number behind the 8 characters of `"limit":`. `stoll` stops at the first character
// that is not a digit, so whatever follows the number in the line does no harm.
std::optional<std::int64_t> limitOf(const std::string& line) {
    const auto at = line.find(R"("limit":)");
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(line.substr(at + 8));
}

class EnumeratorTest : public ::testing::Test {
  protected:
    // The folder has to exist before the host opens its socket there, and the host is up before
    // the client is made for the same path.
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / group);
        host = std::make_unique<FakeHost>(socketPath());
        client = qelfiles::Client::create(socketPath());
    }

    // The extension tests depend on this exact place: the extension is given only the app group
    // and the temporary folder, and has to arrive at the same socket by itself.
    std::string socketPath() const { return (dir.path() / group / "provider.sock").string(); }

    // Every waiting request answered before the fixture goes.
    void TearDown() override {
        // Closing comes first, and the empty `inspect` then waits for the client's queue. The
        // other way round, nothing would wait for the answers that closing brings about.
        client->close();
        client->inspect([](auto...) {});
    }

    // Waits for the finishing call, then for the client's queue to be idle, so a second answer
    // that would follow the first shows in the counts.
    bool finished(testsupport::Recorder& r) {
        // The result is kept while the queue drains, so a call that never came is still reported
        // as false after the same wait.
        bool came = r.waitFinished();
        client->inspect([](auto...) {});
        return came;
    }

    std::shared_ptr<Enumerator> enumerator(std::string container = "root") {
        // The enumerator gets a function rather than a value, so a test can flip the flag between
        // request and reply. The lambda shares ownership of the flag, and the flag is atomic
        // because replies are handled away from the test's thread.
        return Enumerator::create(std::move(container), "D", client,
                                  [flag = writable] { return flag->load(); });
    }

    // Answers every request with `tail` after its id.
    void answerAll(std::string tail) {
        // The responder owns its copy of `tail`, since it runs for requests that arrive after this
        // function has returned.
        host->setResponder(
            [tail = std::move(tail)](const std::string& line) { return answer(line, tail); });
    }

    // The line `r` is written as, with the id the host saw (line feed left off).
    static std::string expected(providerkit::ProviderRequest r, const std::string& seen) {
        // The id is taken from the line the host saw, so a comparison with the result covers
        // everything in the request except the id. A request that cannot be encoded gives a text
        // no real line equals, which makes the comparison fail.
        r.id = requestId(seen);
        auto line = r.line();
        return line ? line->substr(0, line->size() - 1) : "(unencodable)";
    }

    std::optional<SyncAnchor> currentAnchor(Enumerator& e) {
        // The promise is shared with the callback because an answer may come after the wait below
        // has given up, when a local promise would be gone. An answer that comes before
        // `get_future` is not lost either: the promise's state keeps the value.
        auto got = std::make_shared<std::promise<std::optional<SyncAnchor>>>();
        e.currentSyncAnchor([got](std::optional<SyncAnchor> a) { got->set_value(std::move(a)); });
        auto future = got->get_future();
        if (future.wait_for(10s) != std::future_status::ready) {
            // None is also a valid anchor answer, so a timeout has to be recorded as a failure of
            // its own; the returned value alone could not tell the two apart.
            ADD_FAILURE() << "no anchor answer";
            return std::nullopt;
        }
        return future.get();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the client and then the
    // host before the folder with their socket goes.
    testsupport::TempDir dir;
    platform::LogCapture logs;
    std::unique_ptr<FakeHost> host;
    std::shared_ptr<qelfiles::Client> client;
    std::shared_ptr<std::atomic<bool>> writable = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(EnumeratorTest, ListsAFolderPageByPageThroughTheHostsCursors) {
    // Serves three pages: no cursor gives f1 and f2 with `c2` next, `c2` gives an empty page with
    // `c3` next, and any other cursor gives d3 and no next. The empty page in the middle shows
    // that a listing ends when the cursor is missing, not when items are.
    host->setResponder([](const std::string& line) {
        const auto page = pageOf(line);
        if (!page)
            return answer(line, R"("ok":true,"items":[)" + itemJson("f1") + "," + itemJson("f2") +
                                    R"(],"next":"c2"})");
        if (*page == "c2") return answer(line, R"("ok":true,"items":[],"next":"c3"})");
        return answer(line, R"("ok":true,"items":[)" + itemJson("d3", "folder") + "]}");
    });
    auto e = enumerator("d1");
    std::vector<std::string> listed;
    std::vector<std::optional<std::string>> pagesSent;
    Page page = Page::initialPageSortedByName();
    // Three rounds are enough. The bound makes a listing that never ends fail at the comparisons
    // below instead of looping for ever.
    for (int round = 0; round < 5; ++round) {
        auto observer = std::make_shared<ListObserver>();
        e->enumerateItems(observer, page);
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        // The page is read from the same line, so this checks the domain, container and limit of
        // 200 but not the cursor. The cursors are compared in `pagesSent` after the loop.
        EXPECT_EQ(*line, expected(request::list("D", "d1", pageOf(*line), 200), *line));
        pagesSent.push_back(pageOf(*line));
        ASSERT_TRUE(finished(*observer));
        EXPECT_EQ(observer->calls(), (std::vector<std::string>{"items", "page"}));
        for (auto& id : wireIds(observer->items()))
            listed.push_back(id);
        if (!observer->next()) break;
        page = *observer->next();
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"f1", "f2", "d3"}));
    EXPECT_EQ(pagesSent, (std::vector<std::optional<std::string>>{std::nullopt, "c2", "c3"}));
}

// Pairs a page as the framework would hand it over with the cursor the host should see. None in
// `sent` means the request carries no `page` and so asks for the start of the listing.
struct PageCase {
    const char* name;
    std::string page;
    std::optional<std::string> sent;  // the `page` of the request, as a string
};

class EnumeratorPages : public EnumeratorTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(EnumeratorPages, OnlyAHostCursorIsSentBack) {
    answerAll(R"("ok":true,"items":[]})");
    auto e = enumerator();
    auto observer = std::make_shared<ListObserver>();
    e->enumerateItems(observer, Page{GetParam().page});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected(request::list("D", "root", GetParam().sent, 200), *line));
    EXPECT_TRUE(finished(*observer));
}

// The cases sit on each side of a limit: 4095 bytes go out and 4096 do not, 0x1f goes out and 0x1e
// does not. Byte 0xff never occurs in UTF-8. The `s` suffix on the Nul case matters, because a
// plain "\0" would make an empty string and repeat the Empty case.
INSTANTIATE_TEST_SUITE_P(
    Tokens, EnumeratorPages,
    ::testing::Values(
        PageCase{"StartSortedByDate", Page::initialPageSortedByDate().rawValue, std::nullopt},
        PageCase{"StartSortedByName", Page::initialPageSortedByName().rawValue, std::nullopt},
        PageCase{"Empty", "", std::nullopt}, PageCase{"Nul", "\0"s, std::nullopt},
        PageCase{"TooLong", std::string(4096, 'c'), std::nullopt},
        PageCase{"Longest", std::string(4095, 'c'), std::string(4095, 'c')},
        PageCase{"BelowUnitSeparator", "c\x1e", std::nullopt},
        PageCase{"UnitSeparator", "c\x1f", "c\x1f"}, PageCase{"Delete", "c\x7f", "c\x7f"},
        PageCase{"NotUtf8", "c\xff", std::nullopt}, PageCase{"Cursor", "c2", "c2"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(EnumeratorTest, ReplyBecomesItemsAndTheNextPage) {
    struct Case {
        std::string tail;
        std::vector<std::string> ids;
        std::optional<Page> next;
    };
    const Case table[] = {
        {R"("ok":true,"items":[],"next":"c2"})", {}, Page{"c2"}},
        {R"("ok":true,"items":[)" + itemJson("f1") + "]}", {"f1"}, std::nullopt},
        // A listing is judged by its items, not by `ok`.
        {R"("ok":false,"error":"offline","items":[)" + itemJson("f1") + "]}", {"f1"}, std::nullopt},
    };
    auto e = enumerator();
    for (const Case& c : table) {
        // Replacing the responder here is sound only because the previous round has finished, so
        // no earlier request can be answered with this tail.
        answerAll(c.tail);
        auto observer = std::make_shared<ListObserver>();
        e->enumerateItems(observer, Page{});
        ASSERT_TRUE(finished(*observer)) << c.tail;
        EXPECT_EQ(observer->calls(), (std::vector<std::string>{"items", "page"})) << c.tail;
        EXPECT_EQ(wireIds(observer->items()), c.ids) << c.tail;
        EXPECT_EQ(observer->next(), c.next) << c.tail;
    }
}

// A cursor that would not come back as the same cursor (a page the framework hands back is read
// as the start of the listing when it is empty, 4096 bytes or longer, or holds a control
// character) cannot carry the listing on: asking again would start at the first page for ever.
TEST_F(EnumeratorTest, ACursorThatCannotComeBackEndsTheListing) {
    struct Case {
        const char* name;
        std::string next;  // as JSON text
        std::size_t bytes;
        std::optional<Page> page;  // none: the listing ends with cannot-synchronize
    };
    // 2048 characters of two bytes make 4096 bytes. The case is refused although its character
    // count is far below the limit, which shows that bytes are counted.
    std::string twoByte;
    for (int i = 0; i < 2048; ++i)
        twoByte += "\xc3\xa9";  // é
    const Case cases[] = {
        {"4095 bytes", std::string(4095, 'c'), 4095, Page{std::string(4095, 'c')}},
        {"4096 bytes", std::string(4096, 'c'), 4096, std::nullopt},
        {"2048 characters of two bytes", twoByte, 4096, std::nullopt},
        {"empty", "", 0, std::nullopt},
        {"U+0001", "c\\u0001", 2, std::nullopt},
        {"U+001F passes", "c\\u001f", 2, Page{"c\x1f"}},
    };
    auto e = enumerator();
    for (const Case& c : cases) {
        answerAll(R"("ok":true,"items":[)" + itemJson("f1") + R"(],"next":")" + c.next + "\"}");
        logs.clear();
        auto observer = std::make_shared<ListObserver>();
        e->enumerateItems(observer, Page{});
        ASSERT_TRUE(host->nextLine()) << c.name;
        ASSERT_TRUE(finished(*observer)) << c.name;
        EXPECT_EQ(observer->finishes(), 1) << c.name;
        // The items are delivered in both outcomes. A cursor that cannot be used costs only the
        // continuation: the observer gets an error where the next page would have been.
        EXPECT_EQ(wireIds(observer->items()), std::vector<std::string>{"f1"}) << c.name;
        if (c.page) {
            EXPECT_EQ(observer->calls(), (std::vector<std::string>{"items", "page"})) << c.name;
            EXPECT_EQ(observer->next(), c.page) << c.name;
            EXPECT_TRUE(logs.messages("extension").empty()) << c.name;
            continue;
        }
        EXPECT_EQ(observer->calls(), (std::vector<std::string>{"items", "error"})) << c.name;
        ASSERT_TRUE(observer->error()) << c.name;
        EXPECT_EQ(*observer->error(), (platform::Error{"NSFileProviderErrorDomain", -2005, {}}))
            << c.name;
        std::vector<platform::LogEntry> entries = logs.entries();
        // The capture also holds what other categories log, so only the extension's entries are
        // kept before they are counted.
        std::erase_if(entries, [](const auto& entry) { return entry.category != "extension"; });
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].level, platform::LogLevel::error) << c.name;
        // The leading space pins the whole number: " 2 bytes" is not found in "12 bytes".
        EXPECT_NE(entries[0].message.find(" " + std::to_string(c.bytes) + " bytes"),
                  std::string::npos)
            << c.name << ": " << entries[0].message;
    }
}

// What counts is a usable `items` array. Without one the listing fails even when `ok` is true, and
// a `next` beside the missing items does not carry it on. When the host names an error, that error
// picks the code; otherwise it is -2005.
TEST_F(EnumeratorTest, ListWithoutItemsFinishesWithTheMappedError) {
    const std::pair<std::string, std::int64_t> table[] = {
        {R"("ok":false,"error":"offline"})", -1004},
        {R"("ok":false,"error":"not_found"})", -1005},
        {R"("ok":true,"next":"c2"})", -2005},
        {R"("ok":true,"items":null})", -2005},
    };
    auto e = enumerator();
    for (const auto& [tail, code] : table) {
        answerAll(tail);
        auto observer = std::make_shared<ListObserver>();
        e->enumerateItems(observer, Page{});
        ASSERT_TRUE(finished(*observer)) << tail;
        EXPECT_EQ(observer->calls(), std::vector<std::string>{"error"}) << tail;
        EXPECT_EQ(observer->error()->code, code) << tail;
        EXPECT_TRUE(observer->error()->userInfo.empty());
    }
}

// Limits are kept within 1 to 1000, so 0 and -5 become 1 and 5000 becomes 1000. The default of 200
// applies only when the observer suggests nothing; a suggestion of 0 is not read as none.
TEST_F(EnumeratorTest, SuggestedSizesAreClampedAndDefaultTo200) {
    const std::pair<std::optional<std::int64_t>, std::int64_t> table[] = {
        {std::nullopt, 200}, {0, 1}, {-5, 1}, {1, 1}, {50, 50}, {1000, 1000}, {5000, 1000},
    };
    answerAll(R"("ok":true,"items":[]})");
    auto folder = enumerator();
    auto workingSet = enumerator("workingSet");
    for (const auto& [suggested, limit] : table) {
        auto list = std::make_shared<ListObserver>(suggested);
        auto changes = std::make_shared<ChangesObserver>(suggested);
        folder->enumerateItems(list, Page{});
        workingSet->enumerateChanges(changes, SyncAnchor{"a"});
        EXPECT_TRUE(finished(*list));
        EXPECT_TRUE(finished(*changes));
        // Both requests went through one client, so the host sees them in the order they were
        // made. Taking both lines off here also keeps the next row from reading this row's
        // requests.
        for (const char* op : {"list", "changes"}) {
            auto line = host->nextLine();
            ASSERT_TRUE(line);
            EXPECT_NE(line->find("\"op\":\""s + op + "\""), std::string::npos) << *line;
            EXPECT_EQ(limitOf(*line), limit) << *line;
        }
    }
}

// Deleted ids are wire ids and are mapped back on the way: `root` becomes the framework's root
// container, while `workingSet` stays an ordinary identifier with that text.
TEST_F(EnumeratorTest, ChangesComeAsUpdatesThenDeletionsThenTheFinish) {
    answerAll(R"("ok":true,"updated":[)" + itemJson("u1") + "," + itemJson("u2") +
              R"(],"deleted":["f9","root","workingSet"],"anchor":"a8","more":true})");
    auto e = enumerator("workingSet");
    auto observer = std::make_shared<ChangesObserver>();
    e->enumerateChanges(observer, SyncAnchor{"a7"});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected(request::changes("D", "a7", 200), *line));
    ASSERT_TRUE(finished(*observer));
    EXPECT_EQ(observer->calls(), (std::vector<std::string>{"updated", "deleted", "finish"}));
    EXPECT_EQ(wireIds(observer->updated()), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(observer->deleted(),
              (std::vector<ItemIdentifier>{ItemIdentifier("f9"), ItemIdentifier::rootContainer(),
                                           ItemIdentifier("workingSet")}));
    EXPECT_EQ(observer->anchor(), SyncAnchor{"a8"});
    EXPECT_TRUE(observer->more());
}

// Shows the order in which a reply is judged: failure first, then expiry, then the changes. A
// failed or expired reply delivers no updates, even if it carries some. Empty lists cause no call,
// and a reply without an anchor finishes with the anchor that was asked from, here `a7`.
TEST_F(EnumeratorTest, ChangeReplies) {
    const std::string updated = R"("updated":[)" + itemJson("u1") + "]";
    struct Case {
        const char* name;
        std::string tail;
        std::vector<std::string> calls;
        // None for a reply that finishes normally. Only then are `anchor` and `more` compared; in
        // the error rows they are fillers.
        std::optional<std::int64_t> error;
        SyncAnchor anchor;
        bool more;
    };
    const Case table[] = {
        {"ExpiredWinsOverEverythingElse",
         R"("ok":true,"expired":true,)" + updated + R"(,"deleted":["f1"],"anchor":"a9"})",
         {"error"},
         -1002,
         {},
         false},
        {"FailureBeforeExpiry",
         R"("ok":false,"error":"signed_out","expired":true})",
         {"error"},
         -1000,
         {},
         false},
        {"FailureWithoutCode", R"("ok":false,)" + updated + "}", {"error"}, -2005, {}, false},
        {"NothingChanged", R"("ok":true})", {"finish"}, std::nullopt, SyncAnchor{"a7"}, false},
        {"EmptyLists",
         R"("ok":true,"updated":[],"deleted":[],"expired":false,"more":false})",
         {"finish"},
         std::nullopt,
         SyncAnchor{"a7"},
         false},
        {"OnlyDeletions",
         R"("ok":true,"deleted":["f1"],"anchor":"a9","more":false})",
         {"deleted", "finish"},
         std::nullopt,
         SyncAnchor{"a9"},
         false},
        {"MoreWithTheSameAnchor",
         R"("ok":true,)" + updated + R"(,"more":true})",
         {"updated", "finish"},
         std::nullopt,
         SyncAnchor{"a7"},
         true},
    };
    auto e = enumerator("workingSet");
    for (const Case& c : table) {
        answerAll(c.tail);
        auto observer = std::make_shared<ChangesObserver>();
        e->enumerateChanges(observer, SyncAnchor{"a7"});
        ASSERT_TRUE(finished(*observer)) << c.name;
        EXPECT_EQ(observer->calls(), c.calls) << c.name;
        EXPECT_EQ(observer->finishes(), 1) << c.name;
        if (c.error) {
            ASSERT_TRUE(observer->error()) << c.name;
            EXPECT_EQ(observer->error()->code, *c.error) << c.name;
            EXPECT_EQ(observer->error()->domain, "NSFileProviderErrorDomain") << c.name;
            EXPECT_TRUE(observer->error()->userInfo.empty()) << c.name;
        } else {
            EXPECT_EQ(observer->anchor(), c.anchor) << c.name;
            EXPECT_EQ(observer->more(), c.more) << c.name;
        }
    }
}

// A request line is JSON and cannot carry the byte 0xff, so the host is asked from the empty
// anchor. Since the reply names no anchor, the finish must return the original bytes and not the
// empty text that was sent in their place.
TEST_F(EnumeratorTest, AnchorBytesThatAreNotUtf8AskFromTheEmptyAnchor) {
    answerAll(R"("ok":true})");
    auto observer = std::make_shared<ChangesObserver>();
    auto e = enumerator("workingSet");
    e->enumerateChanges(observer, SyncAnchor{"a\xff"});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected(request::changes("D", "", 200), *line));
    ASSERT_TRUE(finished(*observer));
    EXPECT_EQ(observer->anchor(), SyncAnchor{"a\xff"}) << "handed back as it came";
}

// Other containers finish at once with the anchor they were given and nothing more to come. The
// current anchor is different: any container may ask for it, and the request names only the
// domain.
TEST_F(EnumeratorTest, OnlyTheWorkingSetAsksForChanges) {
    answerAll(R"("ok":true,"anchor":"a1"})");
    for (const char* container : {"root", "d1", "NSFileProviderTrashContainerItemIdentifier"}) {
        auto e = enumerator(container);
        auto observer = std::make_shared<ChangesObserver>();
        e->enumerateChanges(observer, SyncAnchor{"a7"});
        // Finished before the call returned, and nothing went to the host: the next line it
        // sees is the anchor request made after.
        EXPECT_EQ(observer->calls(), std::vector<std::string>{"finish"}) << container;
        EXPECT_EQ(observer->anchor(), SyncAnchor{"a7"});
        EXPECT_FALSE(observer->more());
        EXPECT_EQ(currentAnchor(*e), SyncAnchor{"a1"});
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, expected(request::anchor("D"), *line)) << container;
    }
}

// The anchor's presence decides, not `ok`: a failed reply that carries `a9` still gives `a9`. An
// empty anchor is a value of its own and must not turn into none.
TEST_F(EnumeratorTest, CurrentAnchorIsTheHostsOrNone) {
    const std::pair<std::string, std::optional<SyncAnchor>> table[] = {
        {R"("ok":true,"anchor":"a9"})", SyncAnchor{"a9"}},
        {R"("ok":true,"anchor":""})", SyncAnchor{""}},
        {R"("ok":true})", std::nullopt},
        {R"("ok":false,"error":"offline"})", std::nullopt},
        {R"("ok":false,"error":"failed","anchor":"a9"})", SyncAnchor{"a9"}},
    };
    auto e = enumerator("d1");
    for (const auto& [tail, anchor] : table) {
        answerAll(tail);
        EXPECT_EQ(currentAnchor(*e), anchor) << tail;
    }
}

TEST_F(EnumeratorTest, WithoutAHostEveryCallIsStillAnswered) {
    // The host goes before the first request, so each call below has to be answered by the
    // client's own failure. The listing and the changes end with -1004, and the anchor, which has
    // no way to carry an error, comes back as none.
    host.reset();
    auto list = std::make_shared<ListObserver>();
    auto changes = std::make_shared<ChangesObserver>();
    auto e = enumerator("workingSet");
    e->enumerateItems(list, Page{});
    e->enumerateChanges(changes, SyncAnchor{"a7"});
    EXPECT_EQ(currentAnchor(*e), std::nullopt);
    ASSERT_TRUE(finished(*list));
    ASSERT_TRUE(finished(*changes));
    EXPECT_EQ(list->error()->code, -1004);
    EXPECT_EQ(changes->error()->code, -1004);
}

TEST_F(EnumeratorTest, ObserversAreAnsweredWhenTheEnumeratorIsGone) {
    auto e = enumerator("workingSet");
    auto list = std::make_shared<ListObserver>();
    auto changes = std::make_shared<ChangesObserver>();
    e->enumerateItems(list, Page{});
    e->enumerateChanges(changes, SyncAnchor{"a7"});
    // Both lines are read before the enumerator is released, so it goes while its two requests are
    // already with the host and still waiting for replies.
    auto listLine = host->nextLine();
    auto changesLine = host->nextLine();
    ASSERT_TRUE(listLine && changesLine);
    std::weak_ptr<Enumerator> weak = e;
    e.reset();
    ASSERT_TRUE(weak.expired()) << "waiting requests do not keep the enumerator alive";
    // Good answers, but nobody is left to turn them into items.
    host->send(answer(*listLine, R"("ok":true,"items":[)" + itemJson("f1") + "]}"));
    host->send(answer(*changesLine, R"("ok":true,"anchor":"a8"})"));
    // The observers belong to the waiting requests and so outlive the enumerator. They get -2005
    // although the replies are good, because an observer left without a finishing call would wait
    // for ever.
    ASSERT_TRUE(finished(*list));
    ASSERT_TRUE(finished(*changes));
    EXPECT_EQ(list->calls(), std::vector<std::string>{"error"});
    EXPECT_EQ(changes->calls(), std::vector<std::string>{"error"});
    EXPECT_EQ(list->error()->code, -2005);
    EXPECT_EQ(changes->error()->code, -2005);
}

TEST_F(EnumeratorTest, AWaitingRequestKeepsItsObserverUntilAnswered) {
    // The framework may let go of an observer once it has handed it over; the answer must still
    // reach it.
    auto e = enumerator();
    auto list = std::make_shared<ListObserver>();
    e->enumerateItems(list, Page{});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    std::weak_ptr<ListObserver> watch = list;
    list.reset();
    // Lets the client's queue run through first, so a reference held only by work still in
    // progress is gone and the check sees just what the waiting request holds.
    client->inspect([](auto...) {});
    EXPECT_FALSE(watch.expired()) << "the waiting request holds the observer";
    host->send(answer(*line, R"("ok":true,"items":[]})"));
    bool released = false;
    // `finished` cannot be used here, as it needs a reference to the observer, and that would keep
    // it alive. The loop polls instead, for up to 1000 rounds of 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !released; ++i) {
        client->inspect([](auto...) {});
        released = watch.expired();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released) << "answered, the observer is let go";
}

// The request is already with the host when `invalidate` is called, and its reply must still be
// delivered in full.
TEST_F(EnumeratorTest, InvalidateCancelsNothing) {
    auto e = enumerator();
    auto observer = std::make_shared<ListObserver>();
    e->enumerateItems(observer, Page{});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    e->invalidate();
    host->send(answer(*line, R"("ok":true,"items":[)" + itemJson("f1") + "]}"));
    ASSERT_TRUE(finished(*observer));
    EXPECT_EQ(wireIds(observer->items()), std::vector<std::string>{"f1"});
}

TEST_F(EnumeratorTest, ItemsTakeTheWritableFlagOfTheMomentTheReplyArrives) {
    auto e = enumerator();
    auto observer = std::make_shared<ListObserver>();
    e->enumerateItems(observer, Page{});
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    *writable = false;  // changed after the request, before the reply
    host->send(answer(
        *line, R"("ok":true,"items":[)" + itemJson("f1") + "," + itemJson("d1", "folder") + "]}"));
    ASSERT_TRUE(finished(*observer));
    for (const auto& item : observer->items()) {
        // With the flag off, the file and the folder both come out with 1. The fixture starts with
        // the flag on, so a value read when the request was made would give something else.
        EXPECT_EQ(rawValue(*item->capabilities()), 1u);
    }
}

// Through the extension, as the framework asks for enumerators.
class ExtensionEnumeratorTest : public EnumeratorTest {
  protected:
    // Builds an extension whose property lists name the fixture's app group and whose file manager
    // is rooted in the temporary folder, which leads it to the fixture's host. A test that cares
    // how the hello is answered must set the responder before calling this.
    std::shared_ptr<qelfiles::FileProviderExtension> start() {
        auto plist = [](const std::string& body) {
            return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body +
                   "</dict></plist>";
        };
        auto bundle = platform::Bundle::fromPropertyLists(
            plist("<key>QelDriveAppGroup</key><string>"s + group + "</string>"),
            plist("<key>com.apple.security.application-groups</key><array><string>"s + group +
                  "</string></array>"));
        auto ext = qelfiles::FileProviderExtension::create(
            {"D", "Drive"}, bundle, platform::FileManager(bundle, dir.path()));
        // Takes the extension's hello off the host's lines, so the next line a test reads belongs
        // to its own request. The check does not use an ASSERT macro because those return without
        // a value, which a function returning a pointer does not allow.
        auto hello = host->nextLine();
        EXPECT_TRUE(hello && hello->find(R"("op":"hello")") != std::string::npos);
        return ext;
    }

    // Gives null both when the extension refuses and when the enumerator is of another type, so
    // callers have to check the result before using it.
    std::shared_ptr<Enumerator> enumeratorFor(qelfiles::FileProviderExtension& ext,
                                              const ItemIdentifier& container) {
        auto made = ext.enumerator(container, {});
        if (!made) {
            ADD_FAILURE() << "refused with " << made.error().code;
            return nullptr;
        }
        return std::dynamic_pointer_cast<Enumerator>(made.value());
    }
};

TEST_F(ExtensionEnumeratorTest, ContainersMapToWireIdentifiersAndTheTrashIsRefused) {
    answerAll(R"("ok":true,"domains":[]})");
    auto ext = start();
    // The framework's root container and an ordinary identifier with the text `root` lead to the
    // same wire id. Other identifiers, such as `d1`, pass through unchanged.
    const std::pair<ItemIdentifier, std::string> table[] = {
        {ItemIdentifier::rootContainer(), "root"},
        {ItemIdentifier::workingSet(), "workingSet"},
        {ItemIdentifier("d1"), "d1"},
        {ItemIdentifier("root"), "root"},
    };
    for (const auto& [container, wire] : table) {
        auto e = enumeratorFor(*ext, container);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->container(), wire);
        EXPECT_EQ(e->domain(), "D");
    }
    // The trash is turned down when the enumerator is asked for, with a no-such-item error, so no
    // enumerator ever exists for it.
    auto trash = ext->enumerator(ItemIdentifier::trashContainer(), {});
    ASSERT_FALSE(trash);
    EXPECT_EQ(trash.error(), platform::fileprovider::fileProviderError(
                                 platform::fileprovider::FileProviderErrorCode::noSuchItem));
    EXPECT_TRUE(trash.error().userInfo.empty());
    ext->invalidate();
}

TEST_F(ExtensionEnumeratorTest, ItemsFollowTheExtensionsWritableFlagWhileItLives) {
    // The hello's reply marks domain D as not writable, and every other request gets one file. The
    // flag therefore reaches the items only by way of the extension.
    host->setResponder([](const std::string& line) {
        if (line.find(R"("op":"hello")") != std::string::npos) {
            return answer(line, R"("ok":true,"domains":[{"domain":"D","writable":false}]})");
        }
        return answer(line, R"("ok":true,"items":[)" + itemJson("f1") + "]}");
    });
    auto ext = start();
    auto e = enumeratorFor(*ext, ItemIdentifier::rootContainer());
    ASSERT_TRUE(e);
    auto readOnly = std::make_shared<ListObserver>();
    e->enumerateItems(readOnly, Page{});  // after the hello on the same link, so settled
    // Waits on the observer alone. `finished` would drain the fixture's client, but this
    // enumerator works through the extension's own.
    ASSERT_TRUE(readOnly->waitFinished());
    ASSERT_EQ(readOnly->items().size(), 1u);
    EXPECT_EQ(rawValue(*readOnly->items()[0]->capabilities()), 1u);

    // Once the extension is gone its flag can no longer be read, and items count as writable
    // again: the same file that came with 1 above now comes with 47.
    ext.reset();  // the enumerator keeps the client; the flag's owner is gone
    auto orphan = std::make_shared<ListObserver>();
    e->enumerateItems(orphan, Page{});
    ASSERT_TRUE(orphan->waitFinished());
    ASSERT_EQ(orphan->items().size(), 1u);
    EXPECT_EQ(rawValue(*orphan->items()[0]->capabilities()), 47u);
}

}  // namespace
