/*
 * Pins down what a file manager overlay shows for a path: the badge for its state, the menu
 * entries for a selection and whether the path lies under a root. The expected values are written
 * out as literals, so a changed string, colour or order in the library fails here. The menu cases
 * run as a parameterized suite, while the other tables are looped over inside one test. Menu
 * expectations are built from a shared label map, with single cases passing their own map to show
 * how missing labels act.
 */
#include "overlaykit/badges.h"

#include <gtest/gtest.h>

#include <set>

#include "message_print.h"

namespace {

using overlaykit::Action;
using overlaykit::allCases;
using overlaykit::BadgeColor;
using overlaykit::BadgeStyle;
using overlaykit::LabelMap;
using overlaykit::MenuEntry;
using overlaykit::PathState;
using States = std::vector<std::optional<PathState>>;

TEST(BadgeColorTest, RawValuesRoundTripAndNothingElseParses) {
    const std::vector<std::string_view> raws = {"green", "blue", "gray", "orange", "red"};
    // Stops the test on a mismatch, since the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(allCases<BadgeColor>.size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(overlaykit::rawValue(allCases<BadgeColor>[i]), raws[i]);
        EXPECT_EQ(overlaykit::badgeColor(raws[i]), allCases<BadgeColor>[i]);
    }
    // Parsing is exact: a different case, another spelling and the empty string give no colour.
    for (std::string_view other : {"Green", "grey", "", "purple"})
        EXPECT_EQ(overlaykit::badgeColor(other), std::nullopt) << other;
}

TEST(BadgeStyleTest, OneStylePerStateInTheOrderOfTheStates) {
    // Position matters: the row at index i is compared with the state declared at index i, so a
    // new or moved state needs its row in the same place.
    const std::vector<BadgeStyle> expected = {
        {"synced", "checkmark.circle.fill", BadgeColor::green, "synced"},
        {"syncing", "arrow.triangle.2.circlepath.circle.fill", BadgeColor::blue, "syncing"},
        {"waiting", "pause.circle.fill", BadgeColor::gray, "waiting"},
        {"conflict", "exclamationmark.triangle.fill", BadgeColor::orange, "conflict"},
        {"error", "xmark.circle.fill", BadgeColor::red, "error"},
        {"excluded", "minus.circle.fill", BadgeColor::gray, "excluded"},
        {"read_only", "lock.circle.fill", BadgeColor::gray, "readOnly"},
    };
    ASSERT_EQ(allCases<PathState>.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PathState state = allCases<PathState>[i];
        EXPECT_EQ(overlaykit::badge(state), expected[i]) << overlaykit::rawValue(state);
        // The identifier is what travels on the wire for the state.
        EXPECT_EQ(overlaykit::badgeIdentifier(state), overlaykit::rawValue(state));
    }
}

// The wire form and the label key differ for readOnly: the identifier is read_only, while the key
// keeps the camel case. An absent state gives an empty string instead of a failure.
TEST(BadgeStyleTest, NoStateHasTheEmptyIdentifier) {
    EXPECT_EQ(overlaykit::badgeIdentifier(std::nullopt), "");
    EXPECT_EQ(overlaykit::badgeIdentifier(PathState::readOnly), "read_only");
    EXPECT_EQ(overlaykit::badge(PathState::readOnly).labelKey, "readOnly");
}

const LabelMap allLabels = {
    {"viewOnWeb", "View on Web"},
    {"showInApp", "Show in Qel Drive"},
    {"resolveConflict", "Resolve Conflict"},
    {"syncAgain", "Sync Again"},
};

// The label is looked up by the action's raw value, and at() throws if allLabels lacks it, so a
// new action used here needs a label first.
MenuEntry entry(Action a) {
    return {a, allLabels.at(std::string(overlaykit::rawValue(a)))};
}

struct MenuCase {
    const char* name;
    States states;
    LabelMap labels;
    std::vector<MenuEntry> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

class MenuEntriesTest : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuEntriesTest, Entries) {
    const MenuCase& c = GetParam();
    EXPECT_EQ(overlaykit::menuEntries(c.states, c.labels), c.expected);
}

// Objects in one source file are initialized in order of definition, so these four have to stay
// below allLabels, which entry reads.
const MenuEntry web = entry(Action::viewOnWeb);
const MenuEntry app = entry(Action::showInApp);
const MenuEntry resolve = entry(Action::resolveConflict);
const MenuEntry again = entry(Action::syncAgain);

// Web and app are offered for any selection of known states, a conflict adds resolve and an
// excluded path adds again. An empty selection or a single unknown state leaves the menu empty. An
// entry whose label is missing or empty is dropped by itself. Case names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuEntriesTest,
    ::testing::Values(
        MenuCase{"twoSynced", {PathState::synced, PathState::synced}, allLabels, {web, app}},
        MenuCase{"syncedAndConflict",
                 {PathState::synced, PathState::conflict},
                 allLabels,
                 {web, app, resolve}},
        // The order of the candidates is fixed, whatever the order of the states.
        MenuCase{"excludedAndConflict",
                 {PathState::excluded, PathState::conflict},
                 allLabels,
                 {web, app, resolve, again}},
        MenuCase{"errorAddsNothing", {PathState::error}, allLabels, {web, app}},
        MenuCase{"everyOtherState",
                 {PathState::syncing, PathState::waiting, PathState::readOnly},
                 allLabels,
                 {web, app}},
        MenuCase{"emptySelection", {}, allLabels, {}},
        MenuCase{"unknownState", {std::nullopt}, allLabels, {}},
        MenuCase{"oneUnknownAmongKnown",
                 {PathState::conflict, std::nullopt, PathState::excluded},
                 allLabels,
                 {}},
        MenuCase{"onlyShowInAppLabelled",
                 {PathState::conflict},
                 {{"showInApp", "Show"}},
                 {{Action::showInApp, "Show"}}},
        MenuCase{"emptyLabelLeftOut",
                 {PathState::synced},
                 {{"viewOnWeb", ""}, {"showInApp", "Show"}},
                 {{Action::showInApp, "Show"}}},
        MenuCase{"noLabelsNoEntries", {PathState::synced}, {}, {}},
        // Label keys are the raw values, exactly.
        MenuCase{"labelKeysAreCaseSensitive", {PathState::synced}, {{"ViewOnWeb", "View"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct InsideCase {
    const char* path;
    std::vector<std::string> roots;
    bool inside;
};

TEST(IsInsideTest, Table) {
    const std::vector<std::string> drive = {"/Users/a/Drive"};
    // Matching has to respect path components: Drive2 begins with the same characters as Drive but
    // is a sibling, not a child. The root itself counts as inside, and one matching root among
    // several is enough.
    const std::vector<InsideCase> cases = {
        {"/Users/a/Drive", drive, true},
        {"/Users/a/Drive/x", drive, true},
        {"/Users/a/Drive/x/y z", drive, true},
        {"/Users/a/Drive2", drive, false},
        {"/Users/a/Drive2/f", drive, false},
        {"/Users/a", drive, false},
        {"/Users/a/Driv", drive, false},
        {"/Users/a/Drive/x", {}, false},
        {"/Users/a/Drive/x", {"/Other", "/Users/a/Drive"}, true},
        {"/anything/at/all", {"/"}, true},
        {"/", {"/"}, true},
        // A root with its trailing slash covers what is below it, not the bare name.
        {"/Users/a/Drive/x", {"/Users/a/Drive/"}, true},
        {"/Users/a/Drive", {"/Users/a/Drive/"}, false},
    };
    for (const InsideCase& c : cases) {
        EXPECT_EQ(overlaykit::isInside(c.path, c.roots), c.inside)
            << c.path << " in " << ::testing::PrintToString(c.roots);
    }
}

}  // namespace
