/*
 * Feeds rule texts to ActivationRule::parse and, where a rule must be understood, asks the result
 * whether it matches a selection of items. One table pairs accepted rules with a selection and the
 * expected answer; the other holds texts for which parse has to give nothing, however much of them
 * is well formed. Both draw on a helper that wraps a bare condition in a subquery over the
 * selection, and the accepted rules are tried against five constant items. The tests change no
 * shared state, so they can run in any order.
 */
#include "activation_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qeldrive::ActivationRule;
using qeldrive::RuleItem;

// The values stand for pinned, downloaded and folder, in that order, as the rows below rely on:
// unpinnedHere is {false, true, false} and so meets both pinned == NO and isDownloaded == YES. An
// empty optional is a fact this machine does not know.
const RuleItem pinnedHere{true, true, false};
const RuleItem unpinnedHere{false, true, false};
const RuleItem unpinnedInCloud{false, false, false};
// Its downloaded state is unknown, so downloadedFile turns it down on both halves: nil is not YES,
// and its content type is public.folder.
const RuleItem folder{false, std::nullopt, true};
const RuleItem unknown{std::nullopt, std::nullopt, false};

// Turns a condition on one item into a rule on the selection: it holds when at least one item
// passes. An empty selection counts 0, and 0 > 0 is false. The condition has to say
// $fileproviderItem, since that is the variable declared here.
std::string any(const std::string& condition) {
    return "SUBQUERY ( fileproviderItems, $fileproviderItem, " + condition + " ).@count > 0";
}

TEST(ActivationRule, UnderstoodRulesMatchTheSelectionsTheySay) {
    struct Case {
        std::string rule;
        std::vector<RuleItem> items;
        bool matches;
    };
    // Not simply the opposite of the next rule: an item whose pinned state is unknown meets
    // neither of them.
    const std::string notPinned = any("$fileproviderItem.userInfo.pinned == NO");
    const std::string pinned = any("$fileproviderItem.userInfo.pinned == YES");
    const std::string downloadedFile =
        any("$fileproviderItem.isDownloaded == YES AND $fileproviderItem.contentType.identifier "
            "!= \"public.folder\"");
    // With pinnedHere and unpinnedInCloud selected, notPinned counts one passing item, and 1 > 0
    // matches although the other item fails. The rows also fix the alternative spellings of
    // operators: two folders make => 3 and =< 0 both false, so joining them with || gives false.
    const Case cases[] = {
        {notPinned, {unpinnedHere}, true},
        {notPinned, {pinnedHere}, false},
        {notPinned, {pinnedHere, unpinnedInCloud}, true},
        {notPinned, {}, false},
        // What this machine does not know is nil: equal to neither YES nor NO.
        {notPinned, {unknown}, false},
        {pinned, {unknown}, false},
        {any("$fileproviderItem.userInfo.pinned != YES"), {unknown}, true},
        {pinned, {pinnedHere}, true},
        {downloadedFile, {unpinnedHere}, true},
        {downloadedFile, {unpinnedInCloud}, false},
        {downloadedFile, {folder}, false},
        {any("$fileproviderItem.contentType.identifier == 'public.folder'"), {folder}, true},
        {any("$fileproviderItem.contentType.identifier == 'public.folder'"), {unpinnedHere}, false},
        // Every item, not any: the count equals the selection's.
        {"SUBQUERY(fileproviderItems, $i, $i.isDownloaded == YES).@count == "
         "fileproviderItems.@count",
         {unpinnedHere, pinnedHere},
         true},
        {"SUBQUERY(fileproviderItems, $i, $i.isDownloaded == YES).@count == "
         "fileproviderItems.@count",
         {unpinnedHere, unpinnedInCloud},
         false},
        {"fileproviderItems.@count == 1", {unpinnedHere}, true},
        {"fileproviderItems.@count == 1", {unpinnedHere, pinnedHere}, false},
        {"fileproviderItems.@count >= 1 && fileproviderItems.@count <= 2", {folder, folder}, true},
        {"fileproviderItems.@count => 3 || fileproviderItems.@count =< 0", {folder, folder}, false},
        {"fileproviderItems.@count <> 2", {folder, folder}, false},
        {"fileproviderItems.@count = 2", {folder, folder}, true},
        {"NOT (fileproviderItems.@count > 1)", {folder}, true},
        {"!(fileproviderItems.@count < 2)", {folder}, false},
        {"TRUEPREDICATE", {}, true},
        {"FALSEPREDICATE", {folder}, false},
        // Reserved words in any case, as the framework reads them.
        {"subquery(fileproviderItems, $x, $x.userInfo.pinned == no).@count > 0 and "
         "truepredicate",
         {unpinnedHere},
         true},
        {"FALSEPREDICATE OR TRUEPREDICATE AND FALSEPREDICATE", {}, false},  // AND binds first
        {"(FALSEPREDICATE OR TRUEPREDICATE) AND TRUEPREDICATE", {}, true},
        {" \n\tfileproviderItems.@count>0 ", {folder}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto rule = ActivationRule::parse(c.rule);
        // Fatal, because the next lines dereference the rule. It ends the whole test, so rows
        // after one that is not understood are not tried.
        ASSERT_TRUE(rule) << "not understood";
        EXPECT_EQ(rule->matches(c.items), c.matches);
    }
}

TEST(ActivationRule, AnythingElseIsRefusedAsAWhole) {
    // A valid rule padded with spaces, which are otherwise allowed around a rule. It is 13 bytes
    // over maxRuleBytes, so its length is the one ground for refusing it.
    const std::string tooLong = "TRUEPREDICATE" + std::string(qeldrive::maxRuleBytes, ' ');
    std::string deep;
    // The 100 opening parentheses are balanced by as many closing ones below, so the text is well
    // formed and just its nesting is too deep.
    for (int i = 0; i < 100; ++i)
        deep += "(";
    deep += "TRUEPREDICATE";
    for (int i = 0; i < 100; ++i)
        deep += ")";
    // Nests as deeply as the parentheses do but without any, so a limit counted at parentheses
    // alone would let this one through.
    std::string manyNots;
    for (int i = 0; i < 100; ++i)
        manyNots += "NOT ";
    manyNots += "TRUEPREDICATE";
    // Many rows are one change away from an accepted rule, so a parser that stopped early or
    // skipped what it did not know would take them. The count of twenty nines is above the largest
    // unsigned 64-bit number, about 1.8e19, and must be refused, not wrapped or clamped.
    const std::string refused[] = {
        "",
        "   ",
        tooLong,
        deep,
        manyNots,
        // Keys this machine cannot answer, or that the framework's items do not have.
        any("$fileproviderItem.isPinned == NO"),
        any("$fileproviderItem.userInfo.shared == YES"),
        any("$fileproviderItem.filename == 'a'"),
        any("$fileproviderItem == NO"),
        // A variable outside its subquery, or another one's.
        "$fileproviderItem.isDownloaded == YES",
        any("$other.isDownloaded == YES"),
        // Kinds that do not compare.
        any("$fileproviderItem.isDownloaded == 1"),
        any("$fileproviderItem.isDownloaded > NO"),
        any("$fileproviderItem.contentType.identifier < 'x'"),
        "fileproviderItems.@count == YES",
        "fileproviderItems.@count == '1'",
        // Forms not read here.
        "SUBQUERY(fileproviderItems, $a, SUBQUERY(fileproviderItems, $b, TRUEPREDICATE).@count > 0)"
        ".@count > 0",
        "SUBQUERY(otherItems, $a, TRUEPREDICATE).@count > 0",
        "SUBQUERY(fileproviderItems, $a, TRUEPREDICATE) > 0",
        "fileproviderItems.@sum > 0",
        "fileproviderItems.@count IN {1, 2}",
        "ANY fileproviderItems.isDownloaded == YES",
        "fileproviderItems.@count BETWEEN {1, 2}",
        "fileproviderItems.@count == 1.5",
        "fileproviderItems.@count == -1",
        "fileproviderItems.@count == 99999999999999999999",
        any("$fileproviderItem.contentType.identifier == \"public\\u0020folder\""),
        any("$fileproviderItem.contentType.identifier == \"unterminated"),
        any("$fileproviderItem.contentType.identifier LIKE 'public.*'"),
        // Incomplete or with something left over.
        "fileproviderItems.@count >",
        "fileproviderItems.@count > 0 AND",
        "(TRUEPREDICATE",
        "TRUEPREDICATE)",
        "TRUEPREDICATE TRUEPREDICATE",
        "fileproviderItems.@count > 0;",
        "fileproviderItems.@count > 0 # comment",
    };
    for (const std::string& text : refused) {
        // Cut to 120 characters so that a failure on the padded rule does not print all its
        // spaces.
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_FALSE(ActivationRule::parse(text));
    }
}

}  // namespace
