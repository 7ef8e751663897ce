// The materialized set: gathered page by page through the domain's manager and sent once.

#include "qelfiles/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "extension_fixture.h"
#include "platform/fileprovider/manager.h"

namespace {

using namespace testsupport;
using fp::ItemIdentifier;
using Manager = platform::fileprovider::FileProviderManager;

using Read = platform::Result<std::vector<std::string>>;

// The set a run handed on; none when it handed on an error.
std::optional<std::vector<std::string>> setOf(Read read) {
    if (!read) return std::nullopt;
    return std::move(read.value());
}

// Builds one page of items. The tests compare only the ids and their order, so the other two
// constructor arguments carry no meaning for them.
fp::Items items(std::initializer_list<std::string> ids) {
    fp::Items out;
    for (const std::string& id : ids)
        out.push_back(std::make_shared<TestItem>(id, ItemIdentifier("p"), id));
    return out;
}

// Serves scripted pages in order; the page after the last given one (or the one at `failAt`)
// ends the listing. With `holdAt`, that page waits until release() is called from the test.
class ScriptedEnumerator final : public fp::FileProviderEnumerator {
  public:
    // `failAt` counts pages from zero: with 1, page 0 is delivered and the request for the next
    // one gets an error. At least one page is needed unless `failAt` is 0, since answer() indexes
    // `pages_` directly.
    ScriptedEnumerator(std::vector<fp::Items> pages, std::optional<std::size_t> failAt = {})
        : pages_(std::move(pages)), failAt_(failAt) {}

    void invalidate() override { ++invalidated; }
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                        const fp::Page& startingAt) override {
        starts.push_back(startingAt.rawValue);
        // A page's raw value is its index in decimal, and the empty value stands for the first
        // page. Tests can therefore read the requests back from `starts` as "", "1", "2".
        const std::size_t index = startingAt.rawValue.empty() ? 0 : std::stoul(startingAt.rawValue);
        // Parking the observer instead of answering leaves the run unfinished. The moved-in
        // pointer is a strong reference, so the observer lives at least until release().
        if (hold) {
            held = std::move(observer);
            heldIndex = index;
            return;
        }
        answer(observer, index);
    }
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver>, const fp::SyncAnchor&) override {}
    void currentSyncAnchor(AnchorCompletion completion) override { completion(std::nullopt); }

    // Answers the held page; with `hold` still set, the next page is held in turn.
    void release() {
        // The pointer is moved out before answering because the answer can lead straight to a
        // request for the next page, which stores a new observer in `held`. The local copy keeps
        // the current observer alive for the whole answer, and the index is passed by value, so
        // overwriting `heldIndex` does no harm. A page must be held when this is called.
        auto observer = std::move(held);
        answer(observer, heldIndex);
    }

    std::vector<std::string> starts;
    // A count rather than a flag, so that a test can tell one invalidation from two.
    int invalidated = 0;
    bool hold = false;
    std::shared_ptr<fp::EnumerationObserver> held;

  private:
    void answer(const std::shared_ptr<fp::EnumerationObserver>& observer, std::size_t index) {
        // A failing page delivers no items and finishes only through the error call, so the
        // observer gets exactly one finishing call per request.
        if (failAt_ && index == *failAt_) {
            observer->finishEnumeratingWithError({"NSFileProviderErrorDomain", -1000, {}});
            return;
        }
        observer->didEnumerateItems(pages_[index]);
        std::optional<fp::Page> next;
        // An unset `next` is what marks the last page. With three pages, index 0 names "1", index
        // 1 names "2" and index 2 names nothing.
        if (index + 1 < pages_.size()) next = fp::Page{std::to_string(index + 1)};
        observer->finishEnumeratingUpToPage(next);
    }

    std::vector<fp::Items> pages_;
    std::optional<std::size_t> failAt_;
    std::size_t heldIndex = 0;
};

// A manager that hands out one scripted enumerator.
class ScriptedManager final : public Manager {
  public:
    explicit ScriptedManager(std::shared_ptr<ScriptedEnumerator> e)
        : Manager({domainId, domainId}), enumerator(std::move(e)) {}
    // Hands out the same enumerator on every call, and a null one if the manager was built with
    // null, which is how a test gets a manager without an enumerator.
    std::shared_ptr<fp::FileProviderEnumerator> enumeratorForMaterializedItems() override {
        return enumerator;
    }
    std::shared_ptr<ScriptedEnumerator> enumerator;
};

TEST(Collector, ReadsEveryPageFromAnEmptyPageAndLetsGoAtTheEnd) {
    auto enumerator = std::make_shared<ScriptedEnumerator>(std::vector<fp::Items>{
        items({"a", "b"}),
        {std::make_shared<TestItem>(std::string(fp::rootContainerItemIdentifier),
                                    ItemIdentifier::rootContainer(), "r")},
        items({"a"})});
    std::optional<std::vector<std::string>> got;
    int doneCalls = 0;
    auto collector = qelfiles::Collector::create([&](Read ids) {
        got = setOf(std::move(ids));
        ++doneCalls;
    });
    std::weak_ptr<qelfiles::Collector> weak = collector;
    collector->run(enumerator);
    collector.reset();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "root", "a"})) << "no de-duplication";
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(enumerator->starts, (std::vector<std::string>{"", "1", "2"}));
    EXPECT_EQ(enumerator->invalidated, 1);
    EXPECT_TRUE(weak.expired()) << "the run let go of the enumerator and so of the collector";
}

TEST(Collector, AFailedPageEndsTheRunWithTheErrorInPlaceOfTheSet) {
    auto enumerator = std::make_shared<ScriptedEnumerator>(
        std::vector<fp::Items>{items({"a", "b"}), items({"c"})}, 1);
    std::optional<Read> got;
    int doneCalls = 0;
    auto collector = qelfiles::Collector::create([&](Read read) {
        got.emplace(std::move(read));
        ++doneCalls;
    });
    collector->run(enumerator);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << "the first page alone is not the set";
    if (!*got) {
        EXPECT_EQ(got->error(), (platform::Error{"NSFileProviderErrorDomain", -1000, {}}));
    }
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(enumerator->invalidated, 1);
}

TEST(Collector, StaysAliveWhileTheEnumeratorHoldsIt) {
    auto enumerator =
        std::make_shared<ScriptedEnumerator>(std::vector<fp::Items>{items({"a"}), items({"b"})});
    enumerator->hold = true;
    std::optional<std::vector<std::string>> got;
    std::weak_ptr<qelfiles::Collector> weak;
    {
        auto collector =
            qelfiles::Collector::create([&](Read ids) { got = setOf(std::move(ids)); });
        weak = collector;
        collector->run(enumerator);
    }
    EXPECT_FALSE(weak.expired()) << "held as the enumerator's observer";
    enumerator->release();  // first page; asks for the second, which is held again
    EXPECT_FALSE(got);
    enumerator->hold = false;
    enumerator->release();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(weak.expired());
}

TEST(Collector, ReadsAHundredThousandPagesOfOneItem) {
    // The framework's enumerator answers each page before it returns, and the collector asks for
    // the next page from inside that answer: the pages must not pile up on the stack.
    Manager manager({domainId, domainId});
    constexpr std::size_t count = 100000;
    fp::Items set;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(std::to_string(i));
        set.push_back(std::make_shared<TestItem>(ids.back(), ItemIdentifier("p"), "n"));
    }
    manager.setMaterializedItems(std::move(set), 1);
    std::optional<std::vector<std::string>> got;
    auto collector = qelfiles::Collector::create([&](Read ids) { got = setOf(std::move(ids)); });
    collector->run(manager.enumeratorForMaterializedItems());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), count);
    EXPECT_TRUE(*got == ids) << "every item once, in order";
}

// Answers every page before it returns, with one item named by the page and the next page that
// `next` gives; stops the listing itself after `most` pages, so a collector that would go on for
// ever ends the test with a failure instead. Notes how deep the stack has grown since the first
// page was asked for.
class InlineEnumerator final : public fp::FileProviderEnumerator {
  public:
    InlineEnumerator(std::function<std::optional<std::string>(const std::string&)> next,
                     std::size_t most)
        : next_(std::move(next)), most_(most) {}

    void invalidate() override { ++invalidated; }
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                        const fp::Page& startingAt) override {
        // The address of a local variable marks how far the stack reaches in this call. The first
        // call sets `base`, and later calls measure their distance from it in bytes.
        const char here = 0;
        const auto at = reinterpret_cast<std::uintptr_t>(&here);
        if (!base) base = at;
        // Subtracting the smaller address from the larger works whichever way the stack grows and
        // keeps the unsigned result from wrapping.
        deepest = std::max(deepest, base > at ? base - at : at - base);
        ++asked;
        // Only the first ten are kept, so a long run does not store every page value; `asked` has
        // the full count.
        if (starts.size() < 10) starts.push_back(startingAt.rawValue);
        observer->didEnumerateItems(items({"p" + startingAt.rawValue}));
        std::optional<fp::Page> page;
        // Past `most` pages, or a stack this deep: the collector would not stop by itself.
        if (asked < most_ && deepest < 256 * 1024) {
            // An unset result ends the listing, while an empty string is a real page value that
            // names the first page again. `asked` already includes this page, so with `most` at 4
            // the fourth page no longer gets here.
            if (auto n = next_(startingAt.rawValue)) page = fp::Page{*n};
        }
        observer->finishEnumeratingUpToPage(std::move(page));
    }
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver>, const fp::SyncAnchor&) override {}
    void currentSyncAnchor(AnchorCompletion completion) override { completion(std::nullopt); }

    std::size_t asked = 0;
    std::vector<std::string> starts;  // the first ten
    int invalidated = 0;
    std::uintptr_t base = 0;
    std::uintptr_t deepest = 0;

  private:
    std::function<std::optional<std::string>(const std::string&)> next_;
    std::size_t most_;
};

// An enumerator whose next page is the page it was just asked for would answer the same way for
// ever: the run ends there with what it gathered, once.
struct RepeatCase {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> next;
    // The expected requests in order, from which the test also derives the request count and the
    // gathered ids. It can hold at most ten entries, as the enumerator records no more.
    std::vector<std::string> starts;
    // A backstop only: a collector that missed the repeat would be stopped after 1000 pages and
    // fail on the count.
    std::size_t most = 1000;
};

// GoogleTest finds this overload by argument lookup and prints the case by name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.name;
}

class CollectorRepeat : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(CollectorRepeat, EndsWhenTheNextPageIsThePageJustAskedFor) {
    const RepeatCase& c = GetParam();
    auto enumerator = std::make_shared<InlineEnumerator>(c.next, c.most);
    std::optional<std::vector<std::string>> got;
    int doneCalls = 0;
    auto collector = qelfiles::Collector::create([&](Read ids) {
        got = setOf(std::move(ids));
        ++doneCalls;
    });
    collector->run(enumerator);
    EXPECT_EQ(enumerator->starts, c.starts);
    EXPECT_EQ(enumerator->asked, c.starts.size());
    std::vector<std::string> ids;
    for (const std::string& start : c.starts)
        ids.push_back("p" + start);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(enumerator->invalidated, 1);
}

// In the first case the next page is present but empty, equal to the first page's value, so the
// run ends after one request. The last lambda turns the case names into test names, so they must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorRepeat,
    ::testing::Values(
        RepeatCase{"TheEmptyFirstPage", [](const std::string&) { return std::string(); }, {""}},
        RepeatCase{"ALaterPage",
                   [](const std::string& p) {
                       return p.size() < 2 ? p + "x" : p;  // "", "x", "xx", "xx", ...
                   },
                   {"", "x", "xx"}},
        // A page asked for before is not the page just asked for: "a", "b", "a", "b" goes on
        // until the enumerator stops by itself, after four pages.
        RepeatCase{"NotAnEarlierPage",
                   [](const std::string& p) { return std::string(p == "a" ? "b" : "a"); },
                   {"", "a", "b", "a"},
                   4}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Collector, PagesAnsweredWithinTheCallDoNotNest) {
    // 100,000 pages, each answered before the call that asked for it returns: the next page is
    // asked for only once that call has returned, so the stack stays as it was.
    constexpr std::size_t count = 100000;
    auto enumerator = std::make_shared<InlineEnumerator>(
        [](const std::string& p) {
            const std::size_t n = p.empty() ? 0 : std::stoul(p);
            return n + 1 < count ? std::optional<std::string>(std::to_string(n + 1)) : std::nullopt;
        },
        count);
    std::optional<std::vector<std::string>> got;
    auto collector = qelfiles::Collector::create([&](Read ids) { got = setOf(std::move(ids)); });
    collector->run(enumerator);
    EXPECT_LT(enumerator->deepest, 4096u) << "pages nested on the stack";
    EXPECT_EQ(enumerator->asked, count);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), count);
    EXPECT_EQ(got->front(), "p");
    EXPECT_EQ(got->back(), "p" + std::to_string(count - 1));
    EXPECT_EQ(enumerator->invalidated, 1);
}

class Materialized : public ExtensionFixture {
  protected:
    void SetUp() override {
        ExtensionFixture::SetUp();
        ext = start();
    }
    // The manager is registered through a static call and would outlast the test, so it is cleared
    // here. `ext` is null when a test has already dropped the extension itself.
    void TearDown() override {
        Manager::setManagerForDomain(domainId, nullptr);
        if (ext) ext->invalidate();
    }
    // Returns without waiting for the completion, so a caller can look at the state before the
    // reply and then wait on the returned record.
    std::shared_ptr<Calls<>> report() {
        auto calls = Calls<>::make();
        ext->materializedItemsDidChange(Calls<>::handler(calls));
        return calls;
    }
    std::shared_ptr<qelfiles::FileProviderExtension> ext;
};

// Six items at two per page make three pages. The ids are deliberately out of alphabetical order,
// so a sorted list would not match the expected line.
TEST_F(Materialized, ASetOverThreePagesIsSentOnceInDeliveryOrder) {
    auto manager = std::make_shared<Manager>(fp::FileProviderDomain{domainId, domainId});
    fp::Items set = items({"c", "a", "b", "e", "d"});
    set.push_back(std::make_shared<TestItem>(std::string(fp::rootContainerItemIdentifier),
                                             ItemIdentifier::rootContainer(), "r"));
    manager->setMaterializedItems(set, 2);
    Manager::setManagerForDomain(domainId, manager);
    answerNext(R"("ok":true)");
    auto calls = report();
    EXPECT_EQ(host->nextLine(),
              R"({"domain":"D","id":2,"ids":["c","a","b","e","d","root"],"op":"materialized"})");
    EXPECT_TRUE(calls->wait());
    EXPECT_EQ(logs.messages("extension"), std::vector<std::string>{"materialized 6 items"});
    EXPECT_TRUE(nothingSent(ext)) << "sent once";
    EXPECT_EQ(calls->count(), 1u);
}

// The manager is given no items at all. The request must still go out with an empty `ids` array,
// and the completion still waits for its reply.
TEST_F(Materialized, AnEmptySetIsStillReported) {
    Manager::setManagerForDomain(
        domainId, std::make_shared<Manager>(fp::FileProviderDomain{domainId, domainId}));
    answerNext(R"("ok":true)");
    auto calls = report();
    EXPECT_EQ(host->nextLine(), R"({"domain":"D","id":2,"ids":[],"op":"materialized"})");
    EXPECT_TRUE(calls->wait());
    EXPECT_EQ(logs.messages("extension"), std::vector<std::string>{"materialized 0 items"});
}

TEST_F(Materialized, AFailedReadSendsNothingAndTheNextChangeSendsTheWholeSet) {
    auto enumerator = std::make_shared<ScriptedEnumerator>(
        std::vector<fp::Items>{items({"a", "b"}), items({"c"}), items({"d"})}, 1);
    Manager::setManagerForDomain(domainId, std::make_shared<ScriptedManager>(enumerator));
    auto calls = report();
    EXPECT_TRUE(calls->wait());
    EXPECT_EQ(calls->count(), 1u);
    EXPECT_TRUE(nothingSent(ext)) << "part of the set is not the set";
    std::vector<platform::LogEntry> entries = logs.entries();
    std::erase_if(entries, [](const auto& e) { return e.category != "extension"; });
    const std::vector<platform::LogEntry> expected = {
        {"com.quorvane.drive.provider", "extension", platform::LogLevel::error,
         "materialized set not read (%{public}s %{public}ld); not reported",
         "materialized set not read (NSFileProviderErrorDomain -1000); not reported"}};
    EXPECT_EQ(entries, expected);

    // The next change reads the set anew, and all of it goes out.
    auto manager = std::make_shared<Manager>(fp::FileProviderDomain{domainId, domainId});
    manager->setMaterializedItems(items({"a", "b", "c", "d"}), 1);
    Manager::setManagerForDomain(domainId, manager);
    logs.clear();
    answerNext(R"("ok":true)");
    auto again = report();
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"domain":"D","id":)" + std::to_string(requestId(*line)) +
                         R"(,"ids":["a","b","c","d"],"op":"materialized"})");
    EXPECT_TRUE(again->wait());
    EXPECT_EQ(logs.messages("extension"), std::vector<std::string>{"materialized 4 items"});
}

// The host replaces its set with each report, so a set too large for one request line is not
// split: it is not reported, and the extension's log says so, with the count and the limit.
TEST_F(Materialized, ASetTooLargeForOneRequestIsLoggedAsNotReported) {
    struct Case {
        std::size_t count;
        bool fits;
    };
    // Identifiers of 15 characters take 18 bytes each in the line: 5000 of them 90,000 bytes,
    // 3600 of them 64,800 and the rest of the line.
    for (const Case c : {Case{5000, false}, Case{3600, true}}) {
        fp::Items set;
        std::string ids;
        for (std::size_t i = 0; i < c.count; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "item-%010zu", i);
            set.push_back(std::make_shared<TestItem>(id, ItemIdentifier("p"), id));
            ids += (i ? ",\"" : "\"") + std::string(id) + "\"";
        }
        auto manager = std::make_shared<Manager>(fp::FileProviderDomain{domainId, domainId});
        manager->setMaterializedItems(std::move(set), 500);
        Manager::setManagerForDomain(domainId, manager);
        logs.clear();
        if (c.fits) answerNext(R"("ok":true)");
        auto calls = report();
        EXPECT_TRUE(calls->wait()) << c.count;
        EXPECT_EQ(calls->count(), 1u) << c.count;
        std::vector<std::string> logged = {"materialized " + std::to_string(c.count) + " items"};
        if (c.fits) {
            auto line = host->nextLine();
            ASSERT_TRUE(line) << c.count;
            EXPECT_EQ(*line, R"({"domain":"D","id":)" + std::to_string(requestId(*line)) +
                                 R"(,"ids":[)" + ids + R"(],"op":"materialized"})");
        } else {
            EXPECT_TRUE(nothingSent(ext)) << "not split";
            logged.push_back(
                "materialized set of 5000 items is over the request limit of 65536 "
                "bytes; not reported");
        }
        EXPECT_EQ(logs.messages("extension"), logged) << c.count;
        for (const platform::LogEntry& e : logs.entries()) {
            if (e.category != "extension") continue;
            EXPECT_EQ(e.level, e.message.starts_with("materialized set of")
                                   ? platform::LogLevel::error
                                   : platform::LogLevel::info);
        }
    }
}

TEST_F(Materialized, WithoutAManagerOrItsEnumeratorCompletesAtOnceAndSendsNothing) {
    for (std::shared_ptr<Manager> manager :
         {std::shared_ptr<Manager>(),
          std::shared_ptr<Manager>(std::make_shared<ScriptedManager>(nullptr))}) {
        Manager::setManagerForDomain(domainId, manager);
        auto calls = report();
        // Checked without waiting: with nothing to list, the completion has to run before report()
        // returns.
        EXPECT_EQ(calls->count(), 1u) << (manager ? "no enumerator" : "no manager");
        EXPECT_TRUE(nothingSent(ext));
        EXPECT_TRUE(logs.messages("extension").empty());
    }
}

TEST_F(Materialized, TheCompletionWaitsForTheReplyWhateverItSays) {
    Manager::setManagerForDomain(
        domainId, std::make_shared<Manager>(fp::FileProviderDomain{domainId, domainId}));
    // The last but one is a reply the strict rules refuse that still names the request: the
    // report went out, so nothing may say it did not.
    for (const char* reply :
         {R"("ok":false,"error":"failed")", R"("ok":true)", R"("ok":"yes")", ""}) {
        logs.clear();
        auto calls = report();
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        EXPECT_FALSE(calls->wait(1, std::chrono::milliseconds(50))) << "not before the reply";
        if (*reply == '\0') {
            host->closeConnection();
        } else {
            host->send("{\"id\":" + std::to_string(requestId(*line)) + "," + reply + "}\n");
        }
        EXPECT_TRUE(calls->wait()) << reply;
        EXPECT_EQ(calls->count(), 1u);
        EXPECT_EQ(logs.messages("extension"), std::vector<std::string>{"materialized 0 items"})
            << reply;
    }
}

TEST_F(Materialized, AnExtensionGoneBeforeTheSetIsCompleteCompletesAndSendsNothing) {
    auto enumerator = std::make_shared<ScriptedEnumerator>(std::vector<fp::Items>{items({"a"})});
    enumerator->hold = true;
    Manager::setManagerForDomain(domainId, std::make_shared<ScriptedManager>(enumerator));
    auto calls = report();
    // Fetched before the extension is dropped, so that the test can still check afterwards that
    // nothing was sent.
    std::shared_ptr<qelfiles::Client> client = ext->client();
    ext.reset();
    // The page is still held, so dropping the extension alone must not run the completion; it runs
    // once the listing ends in release().
    EXPECT_EQ(calls->count(), 0u);
    enumerator->hold = false;
    enumerator->release();
    EXPECT_EQ(calls->count(), 1u);
    EXPECT_TRUE(nothingSent(*client)) << "the client outlived the extension";
    EXPECT_TRUE(logs.messages("extension").empty());
    // TearDown skips its invalidate() call when `ext` is null, so the client is closed here.
    client->close();
}

}  // namespace
