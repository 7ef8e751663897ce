/*
 * Checks the registry of managers per domain and the paged enumeration of materialized items.
 * Small test items go into a manager, an enumerator taken from it serves them page by page, and
 * observers record what they are told. One observer only records, so the test asks for each page
 * itself; the other asks from inside the callback, which pins down the order of nested requests.
 */
#include "platform/fileprovider/manager.h"

#include <gtest/gtest.h>

namespace {

namespace fp = platform::fileprovider;

class Named final : public fp::FileProviderItem {
  public:
    explicit Named(std::string id) : id_(std::move(id)) {}
    fp::ItemIdentifier itemIdentifier() const override { return fp::ItemIdentifier(id_); }
    fp::ItemIdentifier parentItemIdentifier() const override {
        return fp::ItemIdentifier::rootContainer();
    }
    std::string filename() const override { return id_; }

  private:
    std::string id_;
};

// Records every page it is given and reads on to the end.
class Reader final : public fp::EnumerationObserver {
  public:
    void didEnumerateItems(fp::Items items) override {
        std::vector<std::string> page;
        for (const auto& item : items)
            page.push_back(item->itemIdentifier().rawValue());
        pages.push_back(page);
    }
    void finishEnumeratingUpToPage(std::optional<fp::Page> next) override { nexts.push_back(next); }
    void finishEnumeratingWithError(platform::Error) override { ++errors; }
    std::vector<std::vector<std::string>> pages;
    std::vector<std::optional<fp::Page>> nexts;
    int errors = 0;
};

fp::Items named(std::initializer_list<const char*> ids) {
    fp::Items out;
    for (const char* id : ids)
        out.push_back(std::make_shared<Named>(id));
    return out;
}

TEST(Manager, RegistryIsPerDomainIdentifier) {
    auto a = std::make_shared<fp::FileProviderManager>(fp::FileProviderDomain{"mgr.A", "A"});
    // Constructing a manager does not register it; only the explicit set below does.
    EXPECT_EQ(fp::FileProviderManager::managerForDomain({"mgr.A", "A"}), nullptr);
    fp::FileProviderManager::setManagerForDomain("mgr.A", a);
    // The identifier alone decides: another display name still finds the manager, and the same
    // name under another identifier does not.
    EXPECT_EQ(fp::FileProviderManager::managerForDomain({"mgr.A", "other name"}), a);
    EXPECT_EQ(fp::FileProviderManager::managerForDomain({"mgr.B", "A"}), nullptr);
    // The registry is static, so the entry would outlive this test; setting null removes it.
    fp::FileProviderManager::setManagerForDomain("mgr.A", nullptr);
    EXPECT_EQ(fp::FileProviderManager::managerForDomain({"mgr.A", "A"}), nullptr);
}

TEST(Manager, MaterializedItemsComeInPagesAndEachEnumeratorKeepsItsSnapshot) {
    fp::FileProviderManager manager({"D", "D"});
    manager.setMaterializedItems(named({"a", "b", "c", "d", "e"}), 2);
    auto enumerator = manager.enumeratorForMaterializedItems();
    // The set is emptied after the enumerator was taken, so the pages read below can only come
    // from its own snapshot.
    manager.setMaterializedItems({}, 2);

    auto reader = std::make_shared<Reader>();
    enumerator->enumerateItems(reader, fp::Page{});
    ASSERT_EQ(reader->nexts.size(), 1u);
    ASSERT_TRUE(reader->nexts[0]);
    // The page from each answer is the cursor for the next request. Five items at two a page come
    // as 2, 2 and 1, and the third answer names no next page.
    enumerator->enumerateItems(reader, *reader->nexts[0]);
    enumerator->enumerateItems(reader, *reader->nexts[1]);
    using Pages = std::vector<std::vector<std::string>>;
    EXPECT_EQ(reader->pages, (Pages{{"a", "b"}, {"c", "d"}, {"e"}}));
    EXPECT_EQ(reader->nexts.back(), std::nullopt);

    // The framework's starting pages and anything unknown start from the top.
    for (const fp::Page& page :
         {fp::Page::initialPageSortedByName(), fp::Page::initialPageSortedByDate(), fp::Page{"99"},
          fp::Page{"1x"}}) {
        // "99" lies past the five items and "1x" is not wholly a number; both give the first page
        // rather than an error or an empty page.
        auto again = std::make_shared<Reader>();
        enumerator->enumerateItems(again, page);
        EXPECT_EQ(again->pages, (Pages{{"a", "b"}}));
    }

    auto empty = std::make_shared<Reader>();
    manager.enumeratorForMaterializedItems()->enumerateItems(empty, fp::Page{});
    // An empty set still gets a full answer, one page without items and then a finish without a
    // next page, so a reader always learns that it is done.
    EXPECT_EQ(empty->pages, (Pages{{}}));
    EXPECT_EQ(empty->nexts, (std::vector<std::optional<fp::Page>>{std::nullopt}));
}

// Asks for the next page from inside the answer that names it, as a reader of the whole set does.
class ChainedReader final : public fp::EnumerationObserver,
                            public std::enable_shared_from_this<ChainedReader> {
  public:
    explicit ChainedReader(std::shared_ptr<fp::FileProviderEnumerator> e)
        : enumerator(std::move(e)) {}
    void didEnumerateItems(fp::Items items) override {
        for (const auto& item : items)
            events.push_back(item->itemIdentifier().rawValue());
    }
    void finishEnumeratingUpToPage(std::optional<fp::Page> next) override {
        if (!next) {
            events.push_back("end");
            return;
        }
        // The request is made before "asked" is recorded. An enumerator that answered recursively
        // would put "b" ahead of "asked 1" in the events. shared_from_this needs the reader to be
        // owned by a shared_ptr already, as the test's make_shared sees to.
        enumerator->enumerateItems(shared_from_this(), *next);
        events.push_back("asked " + next->rawValue);
    }
    void finishEnumeratingWithError(platform::Error) override { events.push_back("error"); }
    std::shared_ptr<fp::FileProviderEnumerator> enumerator;
    std::vector<std::string> events;
};

TEST(Manager, APageAskedForInsideAnAnswerIsAnsweredAfterItReturnsAndBeforeTheFirstCallDoes) {
    fp::FileProviderManager manager({"D", "D"});
    manager.setMaterializedItems(named({"a", "b", "c"}), 1);
    auto reader = std::make_shared<ChainedReader>(manager.enumeratorForMaterializedItems());
    reader->enumerator->enumerateItems(reader, fp::Page{});
    // "asked 1" ahead of "b" shows that the nested request waited for the callback to return, and
    // "end" being there already shows that the first call ran the whole chain.
    EXPECT_EQ(reader->events,
              (std::vector<std::string>{"a", "asked 1", "b", "asked 2", "c", "end"}));
    // Once the chain is over, the next call is answered before it returns, as the first was.
    reader->events.clear();
    reader->enumerator->enumerateItems(reader, fp::Page{"2"});
    EXPECT_EQ(reader->events, (std::vector<std::string>{"c", "end"}));
}

}  // namespace
