// The name encoding: what the kernel is shown for the host's names, and back.

#include "names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qeldrive::mount {
namespace {

using namespace std::string_literals;

TEST(Names, EveryHostNameIsShownAsOneNameTheKernelHoldsAndComesBack) {
    struct Case {
        const char* what;
        std::string host;
        std::string shown;  // empty: only checked to be valid and to come back
    };
    const Case cases[] = {
        {"plain", "ok.txt", "ok.txt"},
        {"a slash", "a/b", "a\u2215b"},
        {"a NUL", "ok.txt\0evil"s, "ok.txt\u2400evil"},
        {"empty", "", "\uFF3C(empty)"},
        {"a dot", ".", "\uFF3C."},
        {"two dots", "..", "\uFF3C.."},
        {"three dots", "...", "..."},
        {"the look-alike slash itself", "a\u2215b", "a\uFF3C\u2215b"},
        {"the look-alike NUL itself", "\u2400", "\uFF3C\u2400"},
        {"the escape itself", "\uFF3C", "\uFF3C\uFF3C"},
        {"a stand-in's text", "\uFF3C.", "\uFF3C\uFF3C."},
        {"only slashes", "//", "\u2215\u2215"},
        {"255 bytes", std::string(255, 'x'), std::string(255, 'x')},
        {"non-UTF-8 bytes", "\xff\xfe", "\xff\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = shownName(c.host);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(validKernelName(shown));
        EXPECT_EQ(hostName(shown), std::optional<std::string>(c.host));
    }
}

TEST(Names, LongNamesAreShortenedDistinctlyAndNeverGivenBack) {
    // Differs from b below only in its last byte, so cutting alone would show both alike.
    const std::string a = std::string(300, 'a');
    const std::string b = std::string(299, 'a') + "b";
    // 150 slashes become 450 bytes once shown; a cut must not split a character.
    const std::string slashes(150, '/');
    // The single x puts each two-byte character at an odd offset, so a cut at an even one would
    // split a character.
    const std::string accents = std::string(1, 'x') + [] {
        std::string s;
        for (int i = 0; i < 200; ++i)
            s += "\u00e9";
        return s;
    }();
    std::set<std::string> seen;
    for (const std::string& host : {a, b, slashes, accents}) {
        const std::string shown = shownName(host);
        EXPECT_TRUE(validKernelName(shown)) << shown.size();
        EXPECT_LE(shown.size(), maxNameBytes);
        // If a shortened name did come back, it would stand for a host name that is not the
        // item's.
        EXPECT_FALSE(hostName(shown).has_value()) << "a shortened name is no host name";
        EXPECT_TRUE(seen.insert(shown).second) << "two long names shown alike";
    }
    // Escapes stay whole across the cut: every "＼" in the kept part still means what it did.
    const std::string escapes = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\uFF3C";
        return s;
    }();
    const std::string shown = shownName(escapes);
    const std::string kept = shown.substr(0, shown.rfind("\uFF3C~"));
    // Each host character here is shown as two escapes of 3 bytes, 6 in all. A kept part of, say,
    // 225 bytes would end in half a pair, and that lone escape would join with what follows.
    EXPECT_EQ(kept.size() % 6, 0u);
}

TEST(Names, TwoItemsAlikeGetDistinctNamesThatCannotBeTyped) {
    const std::string first = distinctName("ok.txt", "id-1");
    const std::string second = distinctName("ok.txt", "id-2");
    EXPECT_NE(first, second);
    EXPECT_NE(first, "ok.txt");
    // The third argument gives another name for the same item, for when the first is taken too.
    EXPECT_NE(distinctName("ok.txt", "id-1", 1), first);
    // An item answers to its plain name and to the one made from its own identifier, but not to
    // one made from another's.
    EXPECT_TRUE(shownAs(first, "ok.txt", "id-1"));
    EXPECT_TRUE(shownAs("ok.txt", "ok.txt", "id-1"));
    EXPECT_FALSE(shownAs(second, "ok.txt", "id-1"));
    EXPECT_FALSE(hostName(first).has_value());
    // The name already fills all 255 bytes, so the distinguishing part has to take room from it.
    const std::string longer = distinctName(std::string(255, 'x'), "id");
    EXPECT_TRUE(validKernelName(longer));
}

TEST(Names, NamesUsersTypeAreTakenAsTheyAreUnlessOnlyTheMountGivesThem) {
    struct Case {
        std::string typed;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"a\u2215b", "a/b"},  // a look-alike typed is the host's slash
        {"\uFF3C.", "."},
        {"\uFF3Cx", std::nullopt},  // a stray escape
        {"x\uFF3C", std::nullopt},
        {std::string(256, 'x'), std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a/b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(hostName(c.typed), c.host);
    }
}

}  // namespace
}  // namespace qeldrive::mount
