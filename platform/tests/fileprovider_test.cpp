/*
 * Pins fixed values and default answers of the file provider types: the raw strings of reserved
 * identifiers, the exact capability mask, the domain and code of an error, and what the interfaces
 * return when nothing is overridden. Two stubs, an item and an observer, override just enough to
 * be instantiated, so the answers the tests read from them come from the base classes. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/errors.h"
#include "platform/fileprovider/item.h"

namespace platform::fileprovider {
namespace {

TEST(ItemIdentifier, ReservedRawValues) {
    EXPECT_EQ(ItemIdentifier::rootContainer().rawValue(),
              "NSFileProviderRootContainerItemIdentifier");
    EXPECT_EQ(ItemIdentifier::workingSet().rawValue(),
              "NSFileProviderWorkingSetContainerItemIdentifier");
    EXPECT_EQ(ItemIdentifier::trashContainer().rawValue(),
              "NSFileProviderTrashContainerItemIdentifier");
    // Equality goes by raw value: an identifier rebuilt from the string is the reserved one.
    EXPECT_EQ(ItemIdentifier("NSFileProviderRootContainerItemIdentifier"),
              ItemIdentifier::rootContainer());
}

TEST(ItemCapabilities, SubItemsAndEnumerationShareBits) {
    using C = ItemCapabilities;
    EXPECT_EQ(C::allowsAddingSubItems, C::allowsWriting);
    EXPECT_EQ(C::allowsContentEnumerating, C::allowsReading);
    // 47 is 32 + 8 + 4 + 2 + 1, so the union sets five bits and leaves 16 clear.
    EXPECT_EQ(rawValue(C::allowsReading | C::allowsWriting | C::allowsReparenting |
                       C::allowsRenaming | C::allowsDeleting),
              47u);
}

TEST(FileProviderError, DomainCodeAndEmptyUserInfo) {
    const Error e = fileProviderError(FileProviderErrorCode::noSuchItem);
    EXPECT_EQ(e.domain, "NSFileProviderErrorDomain");
    EXPECT_EQ(e.code, -1005);
    EXPECT_TRUE(e.userInfo.empty());
}

// The least an item must answer; every optional property is then left to the framework.
struct BareItem final : FileProviderItem {
    ItemIdentifier itemIdentifier() const override { return ItemIdentifier("i"); }
    ItemIdentifier parentItemIdentifier() const override { return ItemIdentifier::rootContainer(); }
    std::string filename() const override { return "n"; }
};

TEST(FileProviderItem, OptionalPropertiesAreUnansweredByDefault) {
    // This compiles only while BareItem's three overrides cover every pure virtual of the
    // interface.
    const BareItem item;
    EXPECT_FALSE(item.contentType());
    EXPECT_FALSE(item.capabilities());
    EXPECT_FALSE(item.itemVersion());
    EXPECT_FALSE(item.documentSize());
    EXPECT_FALSE(item.userInfo());
    EXPECT_FALSE(item.contentPolicy());
    EXPECT_FALSE(item.uploadingError());
}

struct SilentObserver final : EnumerationObserver {
    void didEnumerateItems(Items) override {}
    void finishEnumeratingUpToPage(std::optional<Page>) override {}
    void finishEnumeratingWithError(Error) override {}
};

TEST(EnumerationObserver, SuggestsNoPageSizeUnlessItSaysSo) {
    EXPECT_FALSE(SilentObserver().suggestedPageSize());
    EXPECT_NE(Page::initialPageSortedByDate(), Page::initialPageSortedByName());
}

}  // namespace
}  // namespace platform::fileprovider
