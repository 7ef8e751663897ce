/*
 * Pins down the bytes the extension writes to the host and the words both sides must spell alike.
 * Requests are built by the constructors in `request` or directly as a `Request`, then compared
 * either field by field or as the finished text from `line()`. The constructors drop paths that
 * are not valid UTF-8, whereas a `Request` built directly keeps them and makes `line()` return
 * none, so the tests choose the route by which of the two they examine. The last test checks the
 * raw values of states and actions in both directions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "overlaykit/messages.h"

namespace overlaykit {
namespace {

// Each path ends in its own index, so a lost, repeated or reordered path shows up when two lists
// are compared.
std::vector<std::string> numberedPaths(std::size_t n) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i)
        paths.push_back("/Users/q/Drive/f" + std::to_string(i));
    return paths;
}

// An empty path list is written as `[]`, while an unset field leaves its key out altogether. The
// INT64_MAX case needs every digit kept: passing through a double would round it to
// 9223372036854775808.
TEST(RequestLine, WritesExactBytes) {
    struct Case {
        const char* name;
        Request request;
        std::string line;
    };
    const std::string p1 = "/Users/q/Qel Drive/report.pdf";
    const std::string p2 = "/Users/q/Qel Drive/\"quoted\"\\back\tslash";
    // Holds real quotes, one backslash and one tab. The expected line is a raw literal, so it
    // shows their JSON escapes as they are sent; its line feed stands in an ordinary literal
    // because a raw one would keep `\n` as two characters.
    const Case cases[] = {
        {"hello", request::hello(1), "{\"id\":1,\"op\":\"hello\",\"version\":1}\n"},
        {"subscribe", request::subscribe(2), "{\"id\":2,\"op\":\"subscribe\"}\n"},
        {"states, slashes unescaped", request::states(3, {p1, p2}),
         R"({"id":3,"op":"states","paths":["/Users/q/Qel Drive/report.pdf",)"
         R"("/Users/q/Qel Drive/\"quoted\"\\back\tslash"]})"
         "\n"},
        {"states without paths", request::states(4, {}),
         R"({"id":4,"op":"states","paths":[]})"
         "\n"},
        {"action", request::action(5, Action::syncAgain, {p1}),
         R"({"action":"syncAgain","id":5,"op":"action","paths":["/Users/q/Qel Drive/report.pdf"]})"
         "\n"},
        {"every field, keys sorted", Request(-7, "x", 9, std::vector<std::string>{"/"}, "a"),
         R"({"action":"a","id":-7,"op":"x","paths":["/"],"version":9})"
         "\n"},
        {"largest id", Request(INT64_MAX, "subscribe"),
         R"({"id":9223372036854775807,"op":"subscribe"})"
         "\n"},
        {"non-ASCII kept as UTF-8", request::states(6, {"/Users/q/R\xc3\xa9sum\xc3\xa9"}),
         "{\"id\":6,\"op\":\"states\",\"paths\":[\"/Users/q/R\xc3\xa9sum\xc3\xa9\"]}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.line(), c.line) << c.name;
    }
}

// Builds the requests directly, since `request::states` and `request::action` would drop the bad
// path and leave a line that encodes.
TEST(RequestLine, PathThatIsNotUtf8CannotBeEncoded) {
    EXPECT_EQ(
        Request(1, "states", std::nullopt, std::vector<std::string>{"/ok", "/bad\xff"}).line(),
        std::nullopt);
    EXPECT_EQ(Request(1, "action", std::nullopt, std::vector<std::string>{"/bad\xc3"}, "viewOnWeb")
                  .line(),
              std::nullopt);
    // In turn: a byte that never occurs in UTF-8, a two-byte sequence cut short, an encoded
    // surrogate (U+D800), and an overlong form of the slash.
    for (const std::string bad : {"/bad\xff.txt", "/bad\xc3", "/\xed\xa0\x80", "/\xc0\xaf"})
        EXPECT_FALSE(encodable(bad)) << bad;
    for (const std::string good : {"/", "/ok", "/R\xc3\xa9sum\xc3\xa9", ""})
        EXPECT_TRUE(encodable(good)) << good;
}

// One path that cannot be encoded costs only itself: the rest of its request still goes out. The
// cut is made at the first 256 paths given, so a caller sending the rest in later requests never
// has a path in two of them, nor one skipped.
TEST(RequestConstructors, LeaveOutOnlyThePathsThatCannotBeEncoded) {
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> kept;
    };
    // 257 paths with the bad one in front: the cut keeps it and f0 to f254, and dropping it leaves
    // 255.
    std::vector<std::string> withBadFirst = numberedPaths(256);
    withBadFirst.insert(withBadFirst.begin(), "/Users/q/Drive/bad\xff.txt");
    // The cut takes indexes 0 to 255, then index 10 falls out. f256 must not move up to fill the
    // gap, so 255 paths remain.
    std::vector<std::string> withBadInside = numberedPaths(300);
    withBadInside[10] = "/Users/q/Drive/bad\xff";
    std::vector<std::string> keptInside = numberedPaths(256);
    keptInside.erase(keptInside.begin() + 10);
    // The good path sits at index 300, past the cut, so nothing is kept.
    std::vector<std::string> manyBad(300, "/Users/q/Drive/bad\xff");
    manyBad.push_back("/Users/q/Drive/good");
    const Case cases[] = {
        {"one bad among good", {"/a", "/bad\xff.txt", "/b"}, {"/a", "/b"}},
        {"only bad", {"/bad\xff", "/bad\xc3"}, {}},
        {"a bad first one still counts against the 256", withBadFirst, numberedPaths(255)},
        {"a bad one inside the 256 brings in no path #257", withBadInside, keptInside},
        {"more bad than the bound before a good one", manyBad, {}},
    };
    for (const auto& c : cases) {
        const Request states = request::states(7, c.given);
        const Request action = request::action(8, Action::syncAgain, c.given);
        // `paths` is an optional, and an unset one does not equal an empty vector: with only bad
        // paths given, the field must still be present and empty.
        EXPECT_EQ(states.paths, c.kept) << c.name;
        EXPECT_EQ(action.paths, c.kept) << c.name;
        // A single bad path left in would make `line()` return none.
        EXPECT_TRUE(states.line()) << c.name;
        EXPECT_TRUE(action.line()) << c.name;
    }
    EXPECT_EQ(request::states(9, {"/a", "/bad\xff.txt", "/b"}).line(),
              "{\"id\":9,\"op\":\"states\",\"paths\":[\"/a\",\"/b\"]}\n");
}

// Equality covers every field, so a constructor that also set a field it should leave unset, such
// as a version on `states`, would fail here.
TEST(RequestConstructors, SetExactlyTheirFields) {
    const auto three = numberedPaths(3);
    EXPECT_EQ(request::hello(1), Request(1, "hello", protocolVersion));
    EXPECT_EQ(request::subscribe(2), Request(2, "subscribe"));
    EXPECT_EQ(request::states(3, three), Request(3, "states", std::nullopt, three));
    EXPECT_EQ(request::action(4, Action::resolveConflict, three),
              Request(4, "action", std::nullopt, three, "resolveConflict"));
    EXPECT_NE(request::states(3, three), request::states(4, three));
}

// The sizes lie just below, at, just above and well above the bound.
TEST(RequestConstructors, KeepTheFirst256PathsInOrder) {
    for (std::size_t n : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{300}}) {
        const auto paths = numberedPaths(n);
        // For 257 paths this is f0 to f255, with f256 cut off; for 255 it is the whole list.
        const std::vector<std::string> kept(
            paths.begin(),
            paths.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 256)));
        EXPECT_EQ(request::states(1, paths).paths, kept) << n;
        EXPECT_EQ(request::action(1, Action::showInApp, paths).paths, kept) << n;
    }
}

TEST(Vocabularies, RawValuesMatchExactly) {
    const std::pair<PathState, const char*> states[] = {
        {PathState::synced, "synced"},      {PathState::syncing, "syncing"},
        {PathState::waiting, "waiting"},    {PathState::conflict, "conflict"},
        {PathState::error, "error"},        {PathState::excluded, "excluded"},
        {PathState::readOnly, "read_only"},
    };
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(allCases<PathState>.size(), std::size(states));
    // `rawValue` looks a state up by its number in a table, while `pathState` compares against
    // literals of its own, chosen by length. Checking both directions catches a spelling or an
    // order changed in only one of them.
    for (std::size_t i = 0; i < std::size(states); ++i) {
        EXPECT_EQ(allCases<PathState>[i], states[i].first) << "declaration order";
        EXPECT_EQ(rawValue(states[i].first), states[i].second);
        EXPECT_EQ(pathState(states[i].second), states[i].first);
    }
    const std::pair<Action, const char*> actions[] = {
        {Action::viewOnWeb, "viewOnWeb"},
        {Action::showInApp, "showInApp"},
        {Action::resolveConflict, "resolveConflict"},
        {Action::syncAgain, "syncAgain"},
    };
    ASSERT_EQ(allCases<Action>.size(), std::size(actions));
    for (std::size_t i = 0; i < std::size(actions); ++i) {
        EXPECT_EQ(allCases<Action>[i], actions[i].first) << "declaration order";
        EXPECT_EQ(rawValue(actions[i].first), actions[i].second);
        EXPECT_EQ(action(actions[i].second), actions[i].first);
    }
    // Matching is exact. "Synced" has the right length but the wrong case, "synced " has seven
    // characters and so is compared with "syncing" and "waiting", and "readOnly" is the
    // enumerator's name, not its raw value.
    for (const char* other : {"Synced", "readOnly", "READ_ONLY", "synced ", "", "none"})
        EXPECT_EQ(pathState(other), std::nullopt) << other;
    for (const char* other : {"viewonweb", "ViewOnWeb", "sync_again", ""})
        EXPECT_EQ(action(other), std::nullopt) << other;
}

}  // namespace
}  // namespace overlaykit
