/*
 * Checks the Finder action identifiers, the stage name and the revision taken from a content
 * version. Expected values are written out in full rather than built from the library's constants,
 * so a changed prefix or raw value fails here instead of moving both sides. The tests share no
 * state.
 */
#include "providerkit/changes.h"

#include <gtest/gtest.h>

#include "providerkit/messages.h"

namespace {

using providerkit::allFinderActions;
using providerkit::FinderAction;
using providerkit::finderAction;
using providerkit::finderActionPrefix;
using providerkit::finderActionWithIdentifier;

TEST(FinderActionIdentifier, EveryActionRoundTripsThroughItsIdentifier) {
    const std::pair<FinderAction, const char*> table[] = {
        {FinderAction::keepDownloaded, "com.quorvane.drive.provider.keepDownloaded"},
        {FinderAction::stopKeeping, "com.quorvane.drive.provider.stopKeeping"},
        {FinderAction::removeDownload, "com.quorvane.drive.provider.removeDownload"},
        {FinderAction::shareLink, "com.quorvane.drive.provider.shareLink"},
        {FinderAction::viewOnWeb, "com.quorvane.drive.provider.viewOnWeb"},
        {FinderAction::showInApp, "com.quorvane.drive.provider.showInApp"},
    };
    // Has to be an ASSERT: the loop indexes table by the size of allFinderActions and would run
    // past the end of a shorter one.
    ASSERT_EQ(std::size(table), allFinderActions.size());
    for (std::size_t i = 0; i < allFinderActions.size(); ++i) {
        EXPECT_EQ(allFinderActions[i], table[i].first) << "declaration order";
        // identifier() has no using declaration; it is found through the namespace of its
        // FinderAction argument.
        EXPECT_EQ(identifier(table[i].first), table[i].second);
        EXPECT_EQ(finderActionWithIdentifier(table[i].second), table[i].first);
    }
    EXPECT_EQ(finderActionPrefix, "com.quorvane.drive.provider.");
}

// The entry with "xxxx" has the right prefix and ends in a valid raw value, so it catches a match
// on the ending alone; the others break the prefix, the case or the length.
TEST(FinderActionIdentifier, AnythingButAnExactIdentifierNamesNoAction) {
    const char* refused[] = {
        "com.quorvane.drive.provider.",                  // prefix alone
        "com.quorvane.drive.provider.shar",              // cut short
        "com.quorvane.drive.provider.xxxxshareLink",     // four characters too many before it
        "com.quorvane.drive.provider.ShareLink",         // wrong case
        "com.quorvane.drive.provider.keepDownloaded.x",  // extra characters
        "com.quorvane.drive.provider.keepDownloaded ",
        "shareLink",                             // no prefix
        "com.quorvane.drive.providershareLink",  // prefix without its full stop
        "COM.QUORVANE.DRIVE.PROVIDER.shareLink",
        "com.quorvane.drive.finder.shareLink",
        " com.quorvane.drive.provider.shareLink",
        "",
    };
    for (const char* s : refused) {
        EXPECT_EQ(finderActionWithIdentifier(s), std::nullopt) << s;
    }
    // A raw value is not an identifier, and an identifier is not a raw value.
    EXPECT_EQ(finderAction("com.quorvane.drive.provider.shareLink"), std::nullopt);
    EXPECT_EQ(finderAction("shareLink"), FinderAction::shareLink);
}

// The second input is already in lower case and must come back unchanged.
TEST(StageName, IsTheUuidInLowerCase) {
    EXPECT_EQ(providerkit::stageName("0F8E3A2B-11C4-4D5E-9F60-ABCDEF012345"),
              "0f8e3a2b-11c4-4d5e-9f60-abcdef012345");
    EXPECT_EQ(providerkit::stageName("0f8e3a2b-11c4-4d5e-9f60-abcdef012345"),
              "0f8e3a2b-11c4-4d5e-9f60-abcdef012345");
}

TEST(Revision, IsTheContentVersionWhenItIsUtf8) {
    EXPECT_EQ(providerkit::revision("r-17"), "r-17");
    // "empty" is the content version traits() gives a file without a revision; it passes through
    // like any other string.
    EXPECT_EQ(providerkit::revision("empty"), "empty");
    EXPECT_EQ(providerkit::revision(""), "");
    EXPECT_EQ(providerkit::revision("caf\xc3\xa9"), "caf\xc3\xa9");
    // 0xFF occurs nowhere in UTF-8.
    EXPECT_EQ(providerkit::revision("\xff\xfe"), std::nullopt);
    // 0xC3 opens a two-byte sequence, so alone it is cut short.
    EXPECT_EQ(providerkit::revision(std::string_view("\xc3", 1)), std::nullopt);
}

}  // namespace
