/*
 * Checks StateMap as a map from paths to optional states, first on a few hand-picked paths and
 * then on 230 that are nearly alike. The first test copies the entries into an ordered std::map,
 * so its expected contents assume nothing about iteration order. The later ones compare StateMap
 * values directly, and a failed comparison is printed through the PrintTo overloads of
 * message_print.h.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_print.h"
#include "overlaykit/messages.h"

namespace overlaykit {
namespace {

std::map<std::string, std::optional<PathState>> asMap(const StateMap& states) {
    std::map<std::string, std::optional<PathState>> out;
    for (const auto& [path, state] : states) {
        // emplace leaves an existing key alone and returns false, so a path that iteration yields
        // twice fails here instead of being merged unseen.
        EXPECT_TRUE(out.emplace(std::string(path), state).second) << "listed twice: " << path;
    }
    return out;
}

TEST(StateMap, EachPathOnceWithItsLastState) {
    StateMap states;
    states.insert_or_assign("/R/a", PathState::syncing);
    // A path without a state is still an entry: four inserts, one of them replacing the state of
    // /R/a, leave three.
    states.insert_or_assign("/R/b", std::nullopt);
    states.insert_or_assign("/R/a", PathState::synced);
    states.insert_or_assign("", PathState::error);
    EXPECT_EQ(states.size(), 3u);
    EXPECT_EQ(asMap(states), (std::map<std::string, std::optional<PathState>>{
                                 {"/R/a", PathState::synced},
                                 {"/R/b", std::nullopt},
                                 {"", PathState::error},
                             }));
    EXPECT_TRUE(states.contains("/R/b"));
    EXPECT_EQ(states.count(""), 1u);
    // Keys match whole: neither the parent folder nor a trailing slash finds /R/a.
    EXPECT_FALSE(states.contains("/R"));
    EXPECT_FALSE(states.contains("/R/a/"));
    ASSERT_NE(states.find("/R/a"), states.end());
    EXPECT_EQ(states.find("/R/a")->second, PathState::synced);
    EXPECT_EQ(states.find("/R/c"), states.end());

    states.clear();
    EXPECT_TRUE(states.empty());
    EXPECT_FALSE(states.contains("/R/a"));
    states.insert_or_assign("/R/a", PathState::waiting);
    EXPECT_EQ(states, (StateMap{{"/R/a", PathState::waiting}}));
}

TEST(StateMap, EqualMeansTheSamePathsAndStatesInAnyOrder) {
    const StateMap ab{{"/a", PathState::synced}, {"/b", std::nullopt}};
    const StateMap ba{{"/b", std::nullopt}, {"/a", PathState::synced}};
    EXPECT_EQ(ab, ba);
    EXPECT_NE(ab, (StateMap{{"/a", PathState::synced}, {"/b", PathState::synced}}));
    EXPECT_NE(ab, (StateMap{{"/a", PathState::synced}, {"/c", std::nullopt}}));
    EXPECT_NE(ab, (StateMap{{"/a", PathState::synced}}));
    EXPECT_EQ(StateMap{}, StateMap{});
    // A path given twice counts once, with its last state.
    EXPECT_EQ(
        ab, (StateMap{{"/a", PathState::error}, {"/b", std::nullopt}, {"/a", PathState::synced}}));
}

// Paths that differ in one byte anywhere, many of them, with the table growing as they come:
// every path is still found with its own state, copies and moves keep them.
TEST(StateMap, ManyPathsThatDifferInOneByte) {
    const std::string base(70, 'p');
    std::vector<std::string> paths;
    // Each of the 70 positions takes three letters other than p, giving 210 distinct paths of
    // equal length.
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (const char c : {'a', 'b', 'c'}) {
            std::string path = base;
            path[at] = c;
            paths.push_back(path);
        }
    }
    // Adds the runs of p from length 0 to 19, the empty path among them, for 230 in all.
    for (std::size_t n = 0; n < 20; ++n)
        paths.push_back(base.substr(0, n));
    const auto stateFor = [](std::size_t i) -> std::optional<PathState> {
        // Indexes 7, 15, 23 and so on get no state; the others cycle through the cases.
        if (i % 8 == 7) return std::nullopt;
        return allCases<PathState>[i % allCases<PathState>.size()];
    };
    StateMap states;
    for (std::size_t i = 0; i < paths.size(); ++i)
        states.insert_or_assign(paths[i], stateFor(i));
    const StateMap copy = states;
    StateMap moved = StateMap(copy);
    const StateMap* const maps[] = {&states, &copy, &moved};
    for (const StateMap* map : maps) {
        ASSERT_EQ(map->size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto found = map->find(paths[i]);
            // Ends the test before a missing entry could be dereferenced below.
            ASSERT_NE(found, map->end()) << paths[i];
            EXPECT_EQ(found->first, paths[i]);
            EXPECT_EQ(found->second, stateFor(i)) << paths[i];
        }
        // This is 71 p's, one byte longer than the longest stored path.
        EXPECT_FALSE(map->contains(base + "p"));
    }
    EXPECT_EQ(states, moved);
}

}  // namespace
}  // namespace overlaykit
