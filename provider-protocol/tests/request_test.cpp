/*
 * Checks how provider requests are built and turned into wire text. The `request::` constructors
 * fill a `ProviderRequest`, applying the limit and id-count bounds as they do so, and `line()`
 * then encodes it as one JSON object with sorted keys and a closing newline, or gives none when a
 * string cannot be encoded. Tests named RequestFields look mainly at the built object, those named
 * RequestLine mainly at the encoded text. The last test covers the conversion between Finder
 * actions and their wire names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "providerkit/messages.h"

namespace providerkit {
namespace {

// Takes the request by value, so a constructor's temporary can be given an id inside a table row.
// Without this step the id stays 0, as the rows that skip it show.
ProviderRequest withId(ProviderRequest r, std::int64_t id) {
    r.id = id;
    return r;
}

// Gives distinct ids, so a comparison notices reordering or a cut at the wrong end: `numbered(3)`
// is f0, f1, f2, and `numbered(0)` is empty.
std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i)
        ids.push_back("f" + std::to_string(i));
    return ids;
}

TEST(RequestLine, ConstructorsWriteExactBytes) {
    struct Case {
        const char* name;
        ProviderRequest request;
        std::string line;
    };
    // Absent optionals write no key, while an empty id list is still written as `[]`. In a modify,
    // the base revision goes out only alongside contents: "r1" with "/s/c" writes `revision`, but
    // "r1" alone or with a move to "p2" drops it. A fetch writes its revision without any such
    // condition.
    const Case cases[] = {
        {"hello with id", withId(request::hello(), 1), R"({"id":1,"op":"hello","version":1})"},
        {"hello before id", request::hello(), R"({"id":0,"op":"hello","version":1})"},
        {"list", withId(request::list("D", "root", std::nullopt, 200), 2),
         R"({"container":"root","domain":"D","id":2,"limit":200,"op":"list"})"},
        {"list with page", request::list("D", "f1", "c2", 50),
         R"({"container":"f1","domain":"D","id":0,"limit":50,"op":"list","page":"c2"})"},
        {"changes", withId(request::changes("D", "a7", 1000), 3),
         R"({"anchor":"a7","domain":"D","id":3,"limit":1000,"op":"changes"})"},
        {"rename", withId(request::modify("D", "f1", "n2", {}, {}, {}), 4),
         R"({"domain":"D","id":4,"item":"f1","name":"n2","op":"modify"})"},
        {"item", request::item("D", "f1"), R"({"domain":"D","id":0,"item":"f1","op":"item"})"},
        {"anchor", request::anchor("D"), R"({"domain":"D","id":0,"op":"anchor"})"},
        {"fetch", request::fetch("D", "f1", std::nullopt),
         R"({"domain":"D","id":0,"item":"f1","op":"fetch"})"},
        {"fetch revision", request::fetch("D", "f1", "r9"),
         R"({"domain":"D","id":0,"item":"f1","op":"fetch","revision":"r9"})"},
        {"create folder", request::create("D", "root", "n1", true, std::nullopt),
         R"({"domain":"D","id":0,"kind":"folder","name":"n1","op":"create","parent":"root"})"},
        {"create file", request::create("D", "root", "n1", false, "/tmp/s/x"),
         R"({"contents":"/tmp/s/x","domain":"D","id":0,"kind":"file","name":"n1","op":"create","parent":"root"})"},
        {"create file without contents", request::create("D", "p", "n1", false, std::nullopt),
         R"({"domain":"D","id":0,"kind":"file","name":"n1","op":"create","parent":"p"})"},
        {"modify contents and base", request::modify("D", "f1", {}, {}, "/s/c", "r1"),
         R"({"contents":"/s/c","domain":"D","id":0,"item":"f1","op":"modify","revision":"r1"})"},
        {"modify contents without base", request::modify("D", "f1", {}, {}, "/s/c", {}),
         R"({"contents":"/s/c","domain":"D","id":0,"item":"f1","op":"modify"})"},
        {"modify base without contents", request::modify("D", "f1", {}, {}, {}, "r1"),
         R"({"domain":"D","id":0,"item":"f1","op":"modify"})"},
        {"modify move", request::modify("D", "f1", {}, "p2", {}, "r1"),
         R"({"domain":"D","id":0,"item":"f1","op":"modify","parent":"p2"})"},
        {"modify everything", request::modify("D", "f1", "n", "p", "/c", "r"),
         R"({"contents":"/c","domain":"D","id":0,"item":"f1","name":"n","op":"modify","parent":"p","revision":"r"})"},
        {"delete", request::delete_("D", "f1"),
         R"({"domain":"D","id":0,"item":"f1","op":"delete"})"},
        {"action", request::action("D", FinderAction::shareLink, {"f1", "f2"}),
         R"({"action":"shareLink","domain":"D","id":0,"ids":["f1","f2"],"op":"action"})"},
        {"action no ids", request::action("D", FinderAction::keepDownloaded, {}),
         R"({"action":"keepDownloaded","domain":"D","id":0,"ids":[],"op":"action"})"},
        {"materialized", request::materialized("D", {"a", "b"}),
         R"({"domain":"D","id":0,"ids":["a","b"],"op":"materialized"})"},
        {"base constructor", ProviderRequest("item", "D"), R"({"domain":"D","id":0,"op":"item"})"},
        {"base constructor without domain", ProviderRequest("x", std::nullopt),
         R"({"id":0,"op":"x"})"},
        {"negative id", withId(ProviderRequest("x", std::nullopt), -7), R"({"id":-7,"op":"x"})"},
    };
    for (const auto& c : cases) {
        // `line()` returns an optional, and comparing it directly with a string makes a failed
        // encoding a plain mismatch instead of a dereference of nothing.
        EXPECT_EQ(c.request.line(), c.line + "\n") << c.name;
    }
}

// Sets the fields in a different order from the one expected in the output, so the result cannot
// depend on assignment order. Keys sharing a prefix show the byte comparison: `container` precedes
// `contents` because "a" sorts before "e", and `id` precedes `ids` because the shorter key comes
// first.
TEST(RequestLine, EveryKeyInAscendingByteOrder) {
    ProviderRequest r("op", "d");
    r.id = 9;
    r.version = 1;
    r.item = "i";
    r.container = "c";
    r.page = "p";
    r.limit = 5;
    r.anchor = "a";
    r.revision = "r";
    r.parent = "pa";
    r.name = "n";
    r.kind = "k";
    r.contents = "co";
    r.ids = std::vector<std::string>{"x"};
    r.action = "ac";
    EXPECT_EQ(r.line(),
              R"({"action":"ac","anchor":"a","container":"c","contents":"co","domain":"d","id":9,)"
              R"("ids":["x"],"item":"i","kind":"k","limit":5,"name":"n","op":"op","page":"p",)"
              R"("parent":"pa","revision":"r","version":1})"
              "\n");
}

TEST(RequestLine, LimitIsClampedIntoOneToThousand) {
    struct Case {
        std::int64_t given;
        std::int64_t sent;
    };
    // Covers both edges and their neighbours, plus the extremes of the type: 0 becomes 1, 1000
    // stays, 1001 becomes 1000.
    const Case cases[] = {
        {0, 1},       {-5, 1},      {1, 1},       {2, 2},         {999, 999},
        {1000, 1000}, {1001, 1000}, {5000, 1000}, {INT64_MIN, 1}, {INT64_MAX, 1000},
    };
    for (const auto& c : cases) {
        // Reads the field straight after construction, which shows that the clamp happens there
        // and not during encoding.
        EXPECT_EQ(request::list("D", "root", std::nullopt, c.given).limit, c.sent) << c.given;
        EXPECT_EQ(request::changes("D", "a", c.given).limit, c.sent) << c.given;
    }
}

TEST(RequestFields, ConstructorsLeaveUnnamedFieldsAbsent) {
    // Comparing whole requests also catches a stray value in a field that the test does not name.
    // The limit is 1 because the 0 passed below is raised to the minimum.
    ProviderRequest expected("list", "D");
    expected.container = "root";
    expected.limit = 1;
    EXPECT_EQ(request::list("D", "root", std::nullopt, 0), expected);

    const auto hello = request::hello();
    EXPECT_EQ(hello.domain, std::nullopt);
    EXPECT_EQ(hello.id, 0);

    // No page is no key at all, not null or an empty string.
    const auto line = request::list("D", "root", std::nullopt, 10).line();
    // Must stop the test here on failure, since the next check dereferences the optional.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("page"), std::string::npos);
}

// Excess ids are dropped from the end without an error: of 257 ids, f0 to f255 are kept and f256
// is lost.
TEST(RequestFields, ActionKeepsTheFirst256IdsInOrder) {
    struct Case {
        std::size_t given;
        std::size_t sent;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 256}, {257, 256}, {300, 256}};
    for (const auto& c : cases) {
        const auto ids = numbered(c.given);
        const auto r = request::action("D", FinderAction::removeDownload, ids);
        // Also holds for zero ids: the list is then present but empty, not absent. A failure must
        // end the test before the dereference below.
        ASSERT_TRUE(r.ids) << c.given;
        // `begin() + c.sent` stays in range only while a row's `sent` does not exceed its `given`.
        EXPECT_EQ(*r.ids, std::vector<std::string>(ids.begin(), ids.begin() + c.sent)) << c.given;
        EXPECT_EQ(r.action, "removeDownload");
    }
}

TEST(RequestFields, MaterializedSendsTheWholeList) {
    // 300 is past the 256 at which an action's ids are cut, so applying that cap here would fail
    // the test.
    const auto ids = numbered(300);
    EXPECT_EQ(request::materialized("D", ids).ids, ids);
}

TEST(RequestLine, StringsAreEscapedMinimally) {
    struct Case {
        std::string name;
        // Includes the surrounding quotes, because it is spliced in as the complete JSON value of
        // `name`.
        std::string written;
    };
    // The control-character row passes an explicit length of 3, as a plain literal would end at
    // its leading NUL and test an empty name.
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"l1\nl2\tx\r\b\f", R"("l1\nl2\tx\r\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"dir/sub/file", R"("dir/sub/file")"},
        {"\x7f", "\"\x7f\""},
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81",
         "\"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            request::modify("D", "f1", c.name, {}, {}, {}).line(),
            R"({"domain":"D","id":0,"item":"f1","name":)" + c.written + R"(,"op":"modify"})" + "\n")
            << testing::PrintToString(c.name);
    }
}

TEST(RequestLine, InvalidUtf8CannotBeEncoded) {
    // The byte 0xff cannot occur anywhere in valid UTF-8.
    const std::string bad = "n\xff";
    // Puts the bad string in the domain, item, contents, id lists and `op` in turn. Construction
    // still succeeds; it is `line()` that gives none, even when just one id in a list is bad.
    const ProviderRequest cases[] = {
        request::item(bad, "f1"),
        request::item("D", bad),
        request::create("D", "root", "ok", false, bad),
        request::materialized("D", {"ok", bad}),
        request::action("D", FinderAction::viewOnWeb, {bad}),
        ProviderRequest(bad, std::nullopt),
    };
    for (const auto& r : cases)
        EXPECT_EQ(r.line(), std::nullopt) << r.op;
}

TEST(FinderActionRaw, RoundTripsAndIsCaseSensitive) {
    // Must follow the order of `allFinderActions`, since the loop pairs the two by index.
    const std::string_view raws[] = {"keepDownloaded", "stopKeeping", "removeDownload",
                                     "shareLink",      "viewOnWeb",   "showInApp"};
    // Guards the indexing below: an action added without a name here stops the test before
    // `raws[i]` runs past the end.
    ASSERT_EQ(std::size(raws), allFinderActions.size());
    for (std::size_t i = 0; i < allFinderActions.size(); ++i) {
        EXPECT_EQ(rawValue(allFinderActions[i]), raws[i]);
        EXPECT_EQ(finderAction(raws[i]), allFinderActions[i]);
    }
    // Matching is exact: an empty string, different case, a trailing character and a mere prefix
    // each give none.
    for (const std::string_view bad : {"", "ShareLink", "shareLink.", "share"}) {
        EXPECT_EQ(finderAction(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace providerkit
