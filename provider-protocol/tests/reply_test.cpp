/*
 * Checks how one line of JSON becomes a ProviderReply, how replyId finds an id even in some lines
 * that decode refuses, and how failures and item properties follow from the decoded fields. Tables
 * of lines go through decodeBoth, which holds the two decoding paths to one answer. The helpers
 * build expected structs and JSON text in pairs, so a change to bareItem has to be matched in
 * bareItemJson. The decoder keeps a reader between replies, which is why the size tests decode a
 * small reply after a large one.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "providerkit/messages.h"

namespace providerkit {
namespace {

// Decodes through both entry points — a string_view, which the reader copies, and a std::string
// with room behind it, which is read in place — and insists that they agree.
std::optional<ProviderReply> decodeBoth(std::string_view line) {
    auto viaView = ProviderReply::decode(line);
    std::string padded;
    // The reserve comes before the assign, which keeps the larger capacity. Without the spare
    // SIMDJSON_PADDING bytes the second call would not exercise the in-place path.
    padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(line);
    auto inPlace = ProviderReply::decode(padded);
    // A non-fatal check, as GoogleTest's fatal ones cannot be used in a function that returns a
    // value. Refusals are compared too: both sides must then be std::nullopt.
    EXPECT_EQ(viaView, inPlace) << line;
    return viaView;
}

// The struct counterpart of the item spelt out in the "list example" and, with more fields set, in
// the "fetch" case of AcceptedLines. A value changed here must be changed in both JSON texts.
WireItem fileItem() {
    WireItem w;
    w.id = "f1";
    w.parentId = "root";
    w.name = "n1";
    w.kind = "file";
    w.size = 12;
    w.version = 3;
    w.pinned = false;
    w.uploaded = true;
    return w;
}

// Sets only the required fields. pinned and uploaded keep their defaults, which the cases compare
// with false in the JSON, and the optional fields stay empty. bareItem("b", "file") is what
// bareItemJson decodes to.
WireItem bareItem(std::string id, std::string kind) {
    WireItem w;
    w.id = std::move(id);
    w.name = "n";
    w.kind = std::move(kind);
    w.version = 1;
    return w;
}

// Expected replies start here and gain fields case by case. Failure cases start from a plain
// ProviderReply instead, whose ok is false by default.
ProviderReply okReply(std::optional<std::int64_t> id = std::nullopt) {
    ProviderReply r;
    r.ok = true;
    r.id = id;
    return r;
}

constexpr const char* bareItemJson =
    R"({"id":"b","name":"n","kind":"file","version":1,"pinned":false,"uploaded":false})";

// bareItemJson with `key` set to the JSON text `value`, or left out when `value` is empty; a key
// it lacks is added.
std::string itemWith(const std::string& key, const std::string& value) {
    const std::pair<std::string, std::string> fields[] = {
        {"id", R"("b")"}, {"name", R"("n")"},  {"kind", R"("file")"},
        {"version", "1"}, {"pinned", "false"}, {"uploaded", "false"},
    };
    std::string out;
    bool found = false;
    for (const auto& [k, v] : fields) {
        std::string text = v;
        if (k == key) {
            found = true;
            // An empty value drops the key. Skipping before the separator is written keeps the
            // text valid even for the first field: without "id" the output is still empty when
            // "name" comes, so "name" gets the opening brace and no comma.
            if (value.empty()) continue;
            text = value;
        }
        out += out.empty() ? "{" : ",";
        out += '"' + k + "\":" + text;
    }
    // For a key outside the table, such as itemWith("size", "3"), the text ends in
    // "uploaded":false,"size":3}. The value must not be empty here, or the key would be left with
    // nothing after its colon.
    if (!found) out += ",\"" + key + "\":" + value;
    return out + "}";
}

// Takes a key from the table in itemWith, since only those can be left out.
std::string itemWithout(const std::string& key) {
    return itemWith(key, "");
}

TEST(ReplyDecode, AcceptedLines) {
    struct Case {
        const char* name;
        std::string line;
        ProviderReply expected;
    };
    // Each line is paired with the complete reply it must give. Whole structs are compared, so a
    // field that is filled by mistake fails a case just as a missing one does.
    std::vector<Case> cases;
    cases.push_back({"ok alone, no id", R"({"ok":true})", okReply()});
    {
        ProviderReply r = okReply(1);
        r.domains = std::vector<DomainInfo>{{"D", false}};
        cases.push_back({"hello example",
                         R"({"id":1,"ok":true,"domains":[{"domain":"D","writable":false}]})", r});
    }
    {
        ProviderReply r = okReply(2);
        r.items = std::vector<WireItem>{fileItem()};
        r.next = "c2";
        cases.push_back({"list example",
                         R"({"id":2,"ok":true,"items":[{"id":"f1","parentId":"root","name":"n1",)"
                         R"("kind":"file","size":12,"version":3,"pinned":false,"uploaded":true}],)"
                         R"("next":"c2"})",
                         r});
    }
    {
        ProviderReply r;
        r.id = 5;
        r.error = "read_only";
        cases.push_back({"failure example", R"({"id":5,"ok":false,"error":"read_only"})", r});
    }
    // Keys match by exact case: "Id" counts as unknown, so its string value neither sets the id
    // nor gets the line refused.
    cases.push_back({"unknown keys ignored",
                     R"({"zz":{"a":[1,2.5,null]},"ok":true,"extra":"x","Id":"no"})", okReply()});
    {
        ProviderReply r;
        r.id = 1;
        cases.push_back({"error null is no error", R"({"id":1,"ok":false,"error":null})", r});
    }
    // Null under an optional key means the same as leaving the key out, so the result equals that
    // of {"ok":true}.
    cases.push_back({"every optional field null",
                     R"({"id":null,"ok":true,"error":null,"item":null,"items":null,"next":null,)"
                     R"("anchor":null,"expired":null,"updated":null,"deleted":null,"more":null,)"
                     R"("path":null,"domains":null})",
                     okReply()});
    cases.push_back(
        {"smallest id", R"({"id":-9223372036854775808,"ok":true})", okReply(INT64_MIN)});
    cases.push_back({"largest id", R"({"id":9223372036854775807,"ok":true})", okReply(INT64_MAX)});
    cases.push_back({"whitespace between tokens", " { \"ok\" : true , \"id\" : 3 } ", okReply(3)});
    {
        // An empty list is a present value with no elements, and it differs from an absent list,
        // which stays std::nullopt.
        ProviderReply r = okReply();
        r.items = std::vector<WireItem>{};
        r.deleted = std::vector<std::string>{};
        cases.push_back({"empty lists are present", R"({"ok":true,"items":[],"deleted":[]})", r});
    }
    {
        ProviderReply r = okReply(7);
        r.anchor = "a8";
        r.expired = false;
        r.more = true;
        r.updated = std::vector<WireItem>{bareItem("b", "file")};
        r.deleted = std::vector<std::string>{"x", "y"};
        // The line starts as a std::string because two string literals cannot be joined with +.
        // "deleted" stands before "updated" here, so the order of keys must not matter.
        cases.push_back(
            {"changes",
             std::string(R"({"id":7,"ok":true,"anchor":"a8","expired":false,"more":true,)") +
                 R"("deleted":["x","y"],"updated":[)" + bareItemJson + "]}",
             r});
    }
    {
        // The item's keys come in the reverse of the order used elsewhere, with an unknown "other"
        // at the end, and the path escapes its slashes as \/, which decode to plain ones.
        ProviderReply r = okReply(8);
        r.path = "/cache/f1";
        r.item = fileItem();
        r.item->revision = "r2";
        r.item->modifiedMs = 1500;
        r.item->uploadError = "quota";
        r.item->pinned = true;
        cases.push_back({"fetch with every item field",
                         R"({"id":8,"ok":true,"path":"\/cache\/f1","item":{"uploadError":"quota",)"
                         R"("modifiedMs":1500,"revision":"r2","uploaded":true,"pinned":true,)"
                         R"("version":3,"size":12,"kind":"file","name":"n1","parentId":"root",)"
                         R"("id":"f1","other":[]}})",
                         r});
    }
    {
        ProviderReply r = okReply();
        r.item = bareItem("b", "file");
        cases.push_back({"item optionals null",
                         R"({"ok":true,"item":{"id":"b","parentId":null,"name":"n","kind":"file",)"
                         R"("size":null,"revision":null,"version":1,"modifiedMs":null,)"
                         R"("pinned":false,"uploaded":false,"uploadError":null}})",
                         r});
    }
    {
        ProviderReply r = okReply();
        r.next = "caf\xc3\xa9 \"q\"\n";
        cases.push_back(
            {"string escapes and UTF-8", "{\"ok\":true,\"next\":\"caf\\u00e9 \\\"q\\\"\\n\"}", r});
    }
    {
        ProviderReply r = okReply();
        r.next = "\xf0\x9f\x93\x81";
        cases.push_back({"raw four-byte UTF-8", "{\"ok\":true,\"next\":\"\xf0\x9f\x93\x81\"}", r});
    }

    for (const auto& c : cases) {
        EXPECT_EQ(decodeBoth(c.line), c.expected) << c.name;
        // The id a failed caller would be told about is the one a decoded reply carries.
        EXPECT_EQ(replyId(c.line), c.expected.id) << c.name;
    }
}

TEST(ReplyDecode, RefusedLines) {
    const std::string item = bareItemJson;
    struct Case {
        const char* name;
        std::string line;
    };
    // One wrong part refuses the whole line; no reply is returned with the bad field left out. ok
    // must be a real boolean, an id must be written as an integer within int64 (1.0 and 1e2 are
    // refused although their values are whole), and required item and domain fields may be neither
    // missing nor null. Bad UTF-8 refuses a line even under a key that is otherwise ignored.
    const Case cases[] = {
        {"empty line", ""},
        {"only spaces", "   "},
        {"ok missing", R"({"id":1})"},
        {"empty object", "{}"},
        {"ok as string", R"({"ok":"true"})"},
        {"ok as number", R"({"ok":1})"},
        {"ok null", R"({"ok":null})"},
        {"array top level", R"([{"ok":true}])"},
        {"string top level", R"("ok")"},
        {"number top level", "1"},
        {"null top level", "null"},
        {"not JSON", "hello"},
        {"unterminated", R"({"ok":true)"},
        {"two values", R"({"ok":true}{"ok":true})"},
        {"trailing garbage", R"({"ok":true} x)"},
        {"id with fraction", R"({"id":1.0,"ok":true})"},
        {"id with exponent", R"({"id":1e2,"ok":true})"},
        {"id beyond int64", R"({"id":9223372036854775808,"ok":true})"},
        {"id below int64", R"({"id":-9223372036854775809,"ok":true})"},
        {"id as string", R"({"id":"1","ok":true})"},
        {"error as number", R"({"ok":false,"error":5})"},
        {"next as number", R"({"ok":true,"next":5})"},
        {"anchor as array", R"({"ok":true,"anchor":[]})"},
        {"path as object", R"({"ok":true,"path":{}})"},
        {"expired as string", R"({"ok":true,"expired":"yes"})"},
        {"more as number", R"({"ok":true,"more":1})"},
        {"item as string", R"({"ok":true,"item":"f1"})"},
        {"items as object", R"({"ok":true,"items":{}})"},
        {"items element null", R"({"ok":true,"items":[null]})"},
        {"items element number", R"({"ok":true,"items":[1]})"},
        {"items element missing version",
         R"({"ok":true,"items":[)" + itemWithout("version") + "]}"},
        {"items element missing pinned", R"({"ok":true,"items":[)" + itemWithout("pinned") + "]}"},
        {"item missing id", R"({"ok":true,"item":)" + itemWithout("id") + "}"},
        {"item missing name", R"({"ok":true,"item":)" + itemWithout("name") + "}"},
        {"item missing kind", R"({"ok":true,"item":)" + itemWithout("kind") + "}"},
        {"item missing uploaded", R"({"ok":true,"item":)" + itemWithout("uploaded") + "}"},
        {"item id null", R"({"ok":true,"item":)" + itemWith("id", "null") + "}"},
        {"item version null", R"({"ok":true,"item":)" + itemWith("version", "null") + "}"},
        {"item pinned null", R"({"ok":true,"item":)" + itemWith("pinned", "null") + "}"},
        {"item version fraction", R"({"ok":true,"item":)" + itemWith("version", "1.5") + "}"},
        {"item pinned as string", R"({"ok":true,"item":)" + itemWith("pinned", R"("false")") + "}"},
        {"item size as string", R"({"ok":true,"item":)" + itemWith("size", R"("12")") + "}"},
        {"item modifiedMs fraction", R"({"ok":true,"item":)" + itemWith("modifiedMs", "1.5") + "}"},
        {"item parentId as number", R"({"ok":true,"item":)" + itemWith("parentId", "3") + "}"},
        {"item revision as bool", R"({"ok":true,"item":)" + itemWith("revision", "true") + "}"},
        {"item uploadError as array",
         R"({"ok":true,"item":)" + itemWith("uploadError", "[]") + "}"},
        {"one bad item among good ones",
         R"({"ok":true,"items":[)" + item + "," + itemWith("kind", "7") + "," + item + "]}"},
        {"updated element bad", R"({"ok":true,"updated":[)" + itemWith("uploaded", "0") + "]}"},
        {"deleted element number", R"({"ok":true,"deleted":["a",1]})"},
        {"deleted element null", R"({"ok":true,"deleted":[null]})"},
        {"deleted as string", R"({"ok":true,"deleted":"a"})"},
        {"domain missing writable", R"({"ok":true,"domains":[{"domain":"D"}]})"},
        {"domain missing domain", R"({"ok":true,"domains":[{"writable":true}]})"},
        {"domain writable as string", R"({"ok":true,"domains":[{"domain":"D","writable":"no"}]})"},
        {"domain null name", R"({"ok":true,"domains":[{"domain":null,"writable":true}]})"},
        {"domains element string", R"({"ok":true,"domains":["D"]})"},
        {"invalid UTF-8 in a field", "{\"ok\":true,\"next\":\"\xff\"}"},
        {"invalid UTF-8 in an ignored key", "{\"ok\":true,\"x\xc3(\":1}"},
        {"invalid UTF-8 in an ignored value", "{\"ok\":true,\"x\":\"\xed\xa0\x80\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeBoth(c.line), std::nullopt) << c.name << ": " << c.line;
    }
}

// A large reply grows the reused parser; small replies must still decode after it, and the padded
// and unpadded paths must agree.
TEST(ReplyDecode, LargeReplies) {
    std::string line = R"({"id":4,"ok":true,"items":[)";
    constexpr int count = 20000;
    // An element takes roughly 145 bytes, so 20000 of them come to nearly 3 MB, well above the 1
    // MiB asserted below. The text is left without its closing brackets so that two different
    // endings can be added.
    for (int i = 0; i < count; ++i) {
        if (i) line += ',';
        line += R"({"id":"item-)" + std::to_string(i) +
                R"(","parentId":"root","name":"a fairly long file name.txt","kind":"file",)"
                R"("size":123456,"version":7,"pinned":false,"uploaded":true})";
    }
    const std::string good = line + "]}";
    ASSERT_GT(good.size(), std::size_t{1} << 20);

    const auto reply = decodeBoth(good);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->items);
    ASSERT_EQ(reply->items->size(), std::size_t{count});
    // The last element shows that the list was read to its end and not cut off at some inner size.
    EXPECT_EQ(reply->items->back().id, "item-19999");
    EXPECT_EQ(reply->items->back().size, 123456);

    // 20000 good elements do not save the line: the one appended last lacks its required fields,
    // so the whole reply is refused.
    EXPECT_EQ(decodeBoth(line + R"(,{"id":"x"}]})"), std::nullopt);
    EXPECT_EQ(decodeBoth(R"({"ok":true,"id":2})"), okReply(2));
}

// A list whose elements grow along the way is read whole, and a short list followed by a long
// member holds room for its own elements only.
TEST(ReplyDecode, ListsHoldTheirElementsAndLittleMore) {
    std::string deleted;
    std::vector<std::string> ids;
    // The first twenty ids take one or two bytes, while id 20 already has 122: 120 times x and
    // then "20". Room estimated from the early elements would therefore be far too small for the
    // later text.
    for (std::size_t i = 0; i < 300; ++i) {
        // Short ids first, then ids of a hundred bytes and more.
        ids.push_back(i < 20 ? std::to_string(i) : std::string(100 + i, 'x') + std::to_string(i));
        deleted += (deleted.empty() ? "\"" : ",\"") + ids.back() + "\"";
    }
    auto grown = decodeBoth(R"({"ok":true,"deleted":[)" + deleted + "]}");
    ASSERT_TRUE(grown && grown->deleted);
    EXPECT_EQ(*grown->deleted, ids);

    // Cutting just before ,"19" leaves the ids "0" to "18", which makes 19 elements. The unknown
    // "zz" string after them is 1 MiB long, so a capacity worked out from the rest of the line
    // would go far beyond 64.
    const std::string few = R"({"ok":true,"deleted":[)" +
                            deleted.substr(0, deleted.find(",\"19\"")) + R"(],"zz":")" +
                            std::string(1 << 20, 'z') + R"("})";
    auto shortList = decodeBoth(few);
    ASSERT_TRUE(shortList && shortList->deleted);
    EXPECT_EQ(shortList->deleted->size(), 19u);
    EXPECT_LE(shortList->deleted->capacity(), 64u);
}

// The reader a large reply needed is not kept for the replies after it, refused replies
// included; small replies keep theirs.
TEST(ReplyDecode, ALargeReplyLeavesNoLargeReaderBehind) {
    std::string items;
    // Grows past four times the size that may be retained, so a reader kept after this reply would
    // break the capacity check below. The current length serves as a distinct id number.
    while (items.size() < 4 * retainedReplyBytes) {
        if (!items.empty()) items += ',';
        items += R"({"id":"item-)" + std::to_string(items.size()) +
                 R"(","parentId":"root","name":"n.txt","kind":"file","version":7,)"
                 R"("pinned":false,"uploaded":true})";
    }
    const std::string large = R"({"id":4,"ok":true,"items":[)" + items + "]}";
    // The good line, the same line with a stray x after it, and the same line without its closing
    // brace. The last two are refused only at their very end, after the reader has grown, so the
    // refusal path has to release it as well.
    for (const std::string& line : {large, large + "x", large.substr(0, large.size() - 1)}) {
        const bool good = line == large;
        EXPECT_EQ(decodeBoth(line).has_value(), good) << line.size();
        // decoderCapacity reports state that outlives a call, so it must be read right after the
        // decode it is meant to judge.
        EXPECT_LE(ProviderReply::decoderCapacity(), retainedReplyBytes) << line.size();
    }
    EXPECT_EQ(decodeBoth(R"({"ok":true,"id":2})"), okReply(2));
    EXPECT_GT(ProviderReply::decoderCapacity(), 0u) << "a small reply keeps its reader";
}

// `levels` arrays, one inside the other: [[...]].
std::string nestedArrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects, one inside the other: {"a":{"a":...{}...}}.
std::string nestedObjects(std::size_t levels) {
    std::string out;
    for (std::size_t i = 1; i < levels; ++i)
        out += R"({"a":)";
    return out + "{}" + std::string(levels - 1, '}');
}

// JSON values simdjson's DOM parser cannot hold, although they are JSON: integers beyond 64 bits,
// exponents beyond a double, nesting past its depth limit of 1024.
struct Unholdable {
    const char* name;
    std::string json;
};

// Valid JSON throughout, which is the point: under an unknown key these values must be passed
// over, under a known key they must refuse the line. The first is one more than the largest
// unsigned 64-bit integer. The last meets the depth limit at 1500 levels before the 1e400 behind
// it.
std::vector<Unholdable> unholdableValues() {
    return {
        {"2^64", "18446744073709551616"},
        {"-(2^64 + 1)", "-18446744073709551617"},
        {"23 nines, negative", "-99999999999999999999999"},
        {"1e400", "1e400"},
        {"-1e400", "-1e400"},
        {"fraction over 1e308", "1.5e309"},
        {"2000 nested arrays", nestedArrays(2000)},
        {"2000 nested objects", nestedObjects(2000)},
        {"100000 nested arrays", nestedArrays(100000)},
        {"deep array holding 1e400", "[" + nestedArrays(1500) + ",1e400]"},
    };
}

// `shape` with "@" replaced by `member` and a comma after it, "#" by a comma and `member`.
std::string place(std::string shape, const std::string& member) {
    // The comma goes in with the member, so the result is valid JSON either way. With "zz":1 as
    // the member, {@"id":4} becomes {"zz":1,"id":4}; with an empty member the mark just disappears
    // and {"id":4} is left.
    if (const auto at = shape.find('@'); at != std::string::npos) {
        shape.replace(at, 1, member.empty() ? "" : member + ",");
    }
    // Searched after the "@" has been replaced, so a member must not contain "#" itself, or this
    // step could change the inserted text. A shape may carry both marks, as the domains one does,
    // and then receives the member twice.
    if (const auto at = shape.find('#'); at != std::string::npos) {
        shape.replace(at, 1, member.empty() ? "" : "," + member);
    }
    return shape;
}

// Where replies may carry keys the decoder does not know; "@" and "#" mark the spot (see place).
const char* const unknownKeySpots[] = {
    R"({@"id":4,"ok":true,"next":"c"})",
    R"({"id":4,"ok":true#})",
    R"({"id":4,"ok":true,"item":{"id":"b",@"name":"n","kind":"file","version":1,"pinned":false,)"
    R"("uploaded":false}})",
    R"({"id":4,"ok":true,"items":[{"id":"a","name":"n","kind":"file","version":1,)"
    R"("pinned":false,"uploaded":false#},{"id":"b","name":"m","kind":"folder","version":2,)"
    R"("pinned":true,"uploaded":true}]})",
    R"({"ok":true,"updated":[{"id":"b","name":"n","kind":"file","version":1,"pinned":false,)"
    R"("uploaded":false,@"size":3}],"deleted":["x"]})",
    R"({"id":1,"ok":true,"domains":[{"domain":"D",@"writable":true},{"domain":"E",)"
    R"("writable":false#}]})",
};

TEST(ReplyDecode, UnknownKeysIgnoreValuesTheParserCannotHold) {
    // Copied into a local vector because one more value is added for this test alone.
    auto values = unholdableValues();
    // A whole reply's worth of nesting, the largest line the link takes.
    const std::size_t fill = (static_cast<std::size_t>(maxReplyBytes) - 64) / 2;
    values.push_back({"8 MiB of nested arrays", nestedArrays(fill)});

    for (const char* shape : unknownKeySpots) {
        // The reply without an unknown key is the yardstick: adding one must change nothing in the
        // result, neither the fields before it nor those after it.
        const auto plain = decodeBoth(place(shape, ""));
        ASSERT_TRUE(plain) << shape;
        for (const auto& v : values) {
            // The 8 MiB line once is enough.
            if (v.json.size() > 1000000 && shape != unknownKeySpots[0]) continue;
            EXPECT_EQ(decodeBoth(place(shape, R"("zz":)" + v.json)), plain)
                << v.name << " in " << shape;
        }
    }
}

TEST(ReplyDecode, KnownKeysRefuseValuesTheParserCannotHold) {
    // "$" marks a value the decoder reads: an int64, a bool, a string, a list or an item field.
    const char* const shapes[] = {
        R"({"id":$,"ok":true})",
        R"({"ok":$})",
        R"({"ok":true,"next":$})",
        R"({"ok":true,"items":$})",
        R"({"ok":true,"deleted":["a",$]})",
        R"({"ok":true,"items":[$]})",
        R"({"ok":true,"domains":[{"domain":"D","writable":$}]})",
    };
    for (const auto& v : unholdableValues()) {
        for (const char* shape : shapes) {
            std::string line = shape;
            // Replaces the first "$" only, so a shape must contain exactly one.
            line.replace(line.find('$'), 1, v.json);
            EXPECT_EQ(decodeBoth(line), std::nullopt) << v.name << " in " << shape;
        }
        // itemWith replaces id and version in place and appends the other three, so both required
        // and optional item fields are covered.
        for (const char* field : {"id", "version", "size", "modifiedMs", "uploadError"}) {
            EXPECT_EQ(decodeBoth(R"({"ok":true,"item":)" + itemWith(field, v.json) + "}"),
                      std::nullopt)
                << v.name << " as item " << field;
        }
    }
}

// What is not JSON stays refused under an unknown key, also where the decoder has to read the line
// past a value the parser cannot hold, and deep inside nesting the parser never reaches.
TEST(ReplyDecode, UnknownKeysStillRefuseWhatIsNotJson) {
    const std::pair<const char*, std::string> broken[] = {
        {"literal cut short", "tru"},
        {"literal misspelt", "nul"},
        {"literal with a wrong letter", "trve"},
        {"literal with a tail", "falsey"},
        {"capitalised literal", "True"},
        {"leading zero", "01"},
        {"negative leading zero", "-01"},
        {"fraction without digits", "1."},
        {"fraction without integer part", ".5"},
        {"exponent without digits", "1e"},
        {"exponent sign without digits", "1e+"},
        {"minus alone", "-"},
        {"plus sign", "+1"},
        {"hex number", "0x10"},
        {"NaN", "NaN"},
        {"Infinity", "Infinity"},
        {"single-quoted string", "'a'"},
        {"bad escape", R"("\x")"},
        {"short unicode escape", R"("\u12")"},
        {"non-hex unicode escape", R"("\u12G4")"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"high surrogate before a letter", R"("\ud800\u0041")"},
        {"control character in a string", "\"a\x01b\""},
        {"tab in a string", "\"a\tb\""},
        {"invalid UTF-8", "\"\xff\""},
        {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\""},
        {"overlong UTF-8", "\"\xc0\xaf\""},
        {"array missing a comma", "[1 2]"},
        {"array with a trailing comma", "[1,]"},
        {"array with a leading comma", "[,1]"},
        {"object with a trailing comma", R"({"a":1,})"},
        {"object missing a colon", R"({"a" 1})"},
        {"object with a number key", "{1:2}"},
        {"object missing a value", R"({"a":})"},
        {"bracket closed by a brace", "[1}"},
        {"brace closed by a bracket", R"({"a":1])"},
    };
    // The broken value alone; next to a number the parser cannot hold, so the line is read the
    // second way; and deep inside arrays the parser gives up on.
    const auto lines = [](const std::string& value) {
        // Each wrapping is valid JSON around a valid value, so the verdict depends on the value
        // alone. In the last one bareItemJson + 1 skips the opening brace, so "zz" becomes the
        // first key of an otherwise complete item: {"zz":[[tru]],"id":"b",...}.
        return std::vector<std::string>{
            R"({"zz":)" + value + R"(,"ok":true})",
            R"({"big":1e400,"zz":)" + value + R"(,"ok":true})",
            R"({"ok":true,"zz":[)" + std::string(2000, '[') + value + std::string(2000, ']') + "]}",
            R"({"ok":true,"item":{"zz":[[)" + value + R"(]],)" + std::string(bareItemJson + 1) +
                "}",
        };
    };
    for (const auto& [name, value] : broken) {
        for (const auto& line : lines(value)) {
            // The message is cut to 80 bytes, as the third wrapping adds 4000 brackets.
            EXPECT_EQ(decodeBoth(line), std::nullopt) << name << ": " << line.substr(0, 80);
        }
    }

    // The same ways of reading the line take what is JSON, however it is spelt.
    const std::string fine[] = {
        R"("\ud83d\udcc1")",
        R"("\uD83D\uDCC1")",
        R"("\u00e9\u0000")",
        R"("\"\\\/\b\f\n\r\t")",
        "\"caf\xc3\xa9 \xf0\x9f\x93\x81\"",
        "-0",
        "0.5e-3",
        "1E+2",
        "-1.25E-2",
        "[]",
        "{}",
        R"("")",
        "true",
        "false",
        "null",
        " [ 1 , { \"a\" : [ ] } ]\t",
        R"({"":{"\u0041":0}})",
    };
    for (const auto& value : fine) {
        for (const auto& line : lines(value)) {
            // Only acceptance matters here. "ok" comes after the value in two of the wrappings, so
            // a reply also shows that reading resumed at the right place.
            const auto reply = decodeBoth(line);
            EXPECT_TRUE(reply) << line.substr(0, 80);
        }
    }

    const std::string deep = nestedArrays(2000);
    // Here the values are good and the line around them is broken: extra text, a second object, a
    // stray bracket or comma at the end, 2000 brackets that are never closed, one closed too
    // often, and a missing final brace. Each line also holds something the parser cannot hold, so
    // it is the other way of reading that must notice the fault.
    const std::string trailing[] = {
        R"({"zz":)" + deep + R"(,"ok":true} x)",
        R"({"zz":)" + deep + R"(,"ok":true}{})",
        R"({"zz":)" + deep + R"(,"ok":true}])",
        R"({"zz":1e400,"ok":true},)",
        R"({"zz":)" + std::string(2000, '[') + R"(,"ok":true})",
        R"({"zz":)" + deep + "]" + R"(,"ok":true})",
        R"({"zz":1e400,"ok":true)",
    };
    for (const auto& line : trailing) {
        // Prints the end of the line, where these cases differ. The line must have at least 20
        // bytes, or the start position would wrap around and substr would throw; the shortest here
        // has 21.
        EXPECT_EQ(decodeBoth(line), std::nullopt) << line.substr(line.size() - 20);
    }
}

// What follows a value the decoder reads in place, or only checks, must still be JSON.
TEST(ReplyDecode, WhatFollowsAValueIsChecked) {
    // A second value or a colon stands where only a comma or a closing bracket may follow. In
    // "path":"Id":"root" the string "Id" is a fine path by itself, and only the colon after it
    // shows that the line is broken. The cases cover strings, numbers, literals, values the parser
    // cannot hold, and list and item members.
    const std::string lines[] = {
        "{\"id\":8,\"ok\":true,\"path\":\"Id\":\"root\",A~\r\r\r\r3}}",
        R"({"id":8,"ok":true,"path":"Id":"root"})",
        R"({"ok":true,"error":"a":1]})",
        R"({"ok":true,"error":"a":1] , "id":5})",
        R"({"ok":true,"x":["a":1]]})",
        R"({"ok":true,"next":"a" "b"})",
        R"({"ok":true,"zz":"a":"b"})",
        R"({"ok":true,"zz":1:2})",
        R"({"ok":true,"zz":1e400:2})",
        R"({"ok":true,"zz":18446744073709551617 3})",
        R"({"ok":true,"zz":[1e400 1]})",
        R"({"ok":true,"zz":true:1})",
        R"({"ok":true,"zz":null null})",
        R"({"ok":true,"deleted":["a" "b"]})",
        R"({"ok":true,"deleted":["a":"b"]})",
        R"({"ok":true,"item":{"id":"b":"c","name":"n","kind":"file","version":1,"pinned":false,"uploaded":false}})",
        R"({"ok":true,"zz":{"a":"b" "c":1}})",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(decodeBoth(line), std::nullopt) << line;
    }
}

// A repeated key is read each time, so each must have the right type, and the last one counts;
// reading past a value the parser cannot hold keeps that.
TEST(ReplyDecode, RepeatedKeys) {
    const std::string item = bareItemJson;
    // Equal to bareItemJson except for the name, because that case repeats "name" with the value
    // "second" after the other fields.
    WireItem renamed = bareItem("b", "file");
    renamed.name = "second";
    ProviderReply withItem = okReply(1);
    withItem.item = renamed;
    ProviderReply emptyList = okReply();
    emptyList.items = std::vector<WireItem>{};
    struct Case {
        const char* name;
        std::string line;
        std::optional<ProviderReply> expected;
    };
    // A later null clears an earlier id instead of leaving it in place, and a later empty list
    // replaces the earlier one instead of adding to it. A string under "id" refuses the line
    // whether it comes before or after the good one, so an early mistake is not excused by a later
    // correction. The last two cases put the repeated key on both sides of a value the parser
    // cannot hold.
    const Case cases[] = {
        {"id twice", R"({"id":1,"id":2,"ok":true})", okReply(2)},
        {"ok twice", R"({"ok":false,"ok":true})", okReply()},
        {"id then null", R"({"id":1,"id":null,"ok":true})", okReply()},
        {"id then a string", R"({"id":1,"id":"x","ok":true})", std::nullopt},
        {"a string then id", R"({"id":"x","id":1,"ok":true})", std::nullopt},
        {"item name twice",
         R"({"id":1,"ok":true,"item":{"id":"b","name":"n","kind":"file","version":1,)"
         R"("pinned":false,"uploaded":false,"name":"second"}})",
         withItem},
        {"list then empty list", R"({"ok":true,"items":[)" + item + R"(],"items":[]})", emptyList},
        {"id twice around 1e400", R"({"id":1,"zz":1e400,"id":2,"ok":true})", okReply(2)},
        {"id twice around deep nesting",
         R"({"id":1,"zz":)" + nestedArrays(2000) + R"(,"id":2,"ok":true})", okReply(2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeBoth(c.line), c.expected) << c.name;
    }
}

TEST(ReplyId, OfLinesDecodeRefusesOrNot) {
    const std::string item = bareItemJson;
    std::string loneSurrogateItem = item;
    // Three characters are replaced, the quoted n. The search cannot stop at the key "name", where
    // the n is not followed by a quote, so it is the value that changes.
    loneSurrogateItem.replace(loneSurrogateItem.find(R"("n")"), 3, R"("\ud800")");
    struct Case {
        const char* why;
        std::string line;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {"a good reply", R"({"id":5,"ok":true})", 5},
        {"ok of the wrong type: only the id matters", R"({"id":5,"ok":"yes"})", 5},
        {"ok missing", R"({"id":5})", 5},
        {"an item missing its fields", R"({"id":5,"ok":true,"item":{}})", 5},
        {"a lone surrogate in an item name is still JSON",
         R"({"id":5,"ok":true,"item":)" + loneSurrogateItem + "}", 5},
        {"a lone surrogate in a key", R"({"\udc00":1,"id":5})", 5},
        {"nesting past the parser's limit, before the id",
         R"({"zz":)" + nestedArrays(2000) + R"(,"id":5,"ok":true})", 5},
        {"100000 nested arrays after the id",
         R"({"id":5,"ok":true,"zz":)" + nestedArrays(100000) + "}", 5},
        {"numbers the parser cannot hold",
         R"({"a":1e400,"id":5,"b":-18446744073709551617,"ok":true})", 5},
        {"the smallest id", R"({"id":-9223372036854775808})", INT64_MIN},
        {"the largest id", R"({"id":9223372036854775807})", INT64_MAX},
        {"minus zero is the integer 0, as decode reads it", R"({"id":-0,"ok":true})", 0},
        {"an escaped key spelling id", R"({"\u0069\u0064":5})", 5},
        {"white space around every token", " {\t\"id\" :\n5 , \"ok\" : true }\r\n", 5},
        {"the last of two ids", R"({"id":5,"ok":true,"id":6})", 6},
        {"the last id is a string", R"({"id":5,"id":"6"})", std::nullopt},
        {"the last id is null", R"({"id":5,"id":null})", std::nullopt},
        {"id as a string", R"({"id":"5","ok":true})", std::nullopt},
        {"id with a fraction", R"({"id":5.0,"ok":true})", std::nullopt},
        {"id with an exponent", R"({"id":5e0,"ok":true})", std::nullopt},
        {"id beyond int64", R"({"id":9223372036854775808,"ok":true})", std::nullopt},
        {"id below int64", R"({"id":-9223372036854775809,"ok":true})", std::nullopt},
        {"id beyond 64 bits", R"({"id":18446744073709551616,"ok":true})", std::nullopt},
        {"id as a bool", R"({"id":true,"ok":true})", std::nullopt},
        {"id as an array", R"({"id":[5],"ok":true})", std::nullopt},
        {"id null", R"({"id":null,"ok":false})", std::nullopt},
        {"no id", R"({"ok":true})", std::nullopt},
        {"an id only inside an item", R"({"ok":true,"item":{"id":5}})", std::nullopt},
        {"differently cased key", R"({"ID":5})", std::nullopt},
        {"key with a space", R"({"id ":5})", std::nullopt},
        {"an escape for a letter that is not i", R"({"\u0169d":5})", std::nullopt},
        {"an array, not an object", R"([{"id":5}])", std::nullopt},
        {"a number, not an object", "5", std::nullopt},
        {"empty line", "", std::nullopt},
        {"invalid UTF-8 after the id", "{\"id\":5,\"ok\":true,\"x\":\"\xff\"}", 5},
        {"invalid UTF-8 in an unknown key", "{\"x\xc3(\":1,\"id\":5}", 5},
        {"a line cut short is no JSON, even with the id read", R"({"id":5,"ok":tr)", std::nullopt},
        {"cut before the closing brace", R"({"id":5,"ok":true)", std::nullopt},
        {"cut after a comma", R"({"id":5,)", std::nullopt},
        {"unbalanced nesting", R"({"id":5,"zz":[[]})", std::nullopt},
        {"a misspelt literal", R"({"id":5,"ok":tru})", std::nullopt},
        {"a malformed number elsewhere", R"({"id":5,"n":01})", std::nullopt},
        {"a bad escape elsewhere", R"({"id":5,"s":"\q"})", 5},
        {"a control character in a string", "{\"id\":5,\"s\":\"\x01\"}", 5},
        {"a Latin-1 byte and a raw tab in an item name",
         "{\"id\":5,\"ok\":true,\"item\":{\"name\":\"caf\xe9\tx\"}}", 5},
        {"a bad escape in an unknown key", R"({"\q":1,"id":5})", 5},
        {"a bad escape where the id key would be", R"({"i\d":5})", std::nullopt},
        {"an escaped quote does not end a string", R"({"s":"a\"}","id":5})", 5},
        {"a backslash before the last quote leaves the string open", R"({"id":5,"s":"\"})",
         std::nullopt},
        {"garbage after the object", R"({"id":5} x)", std::nullopt},
        {"two objects", R"({"id":5}{"id":6})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyId(c.line), c.id) << c.why;
    }
}

TEST(ReplyFailure, DerivedFromOkAndError) {
    struct Case {
        const char* line;
        std::optional<ProviderFailure> failure;
    };
    // ok decides first: with ok true there is no failure even if an error text is present. With ok
    // false the text must match a known name exactly, so "Offline" and "offline " with a trailing
    // space both become failed, as do an empty, a null and an absent error.
    const Case cases[] = {
        {R"({"id":1,"ok":false})", ProviderFailure::failed},
        {R"({"id":1,"ok":false,"error":"offline"})", ProviderFailure::offline},
        {R"({"id":1,"ok":false,"error":"Offline"})", ProviderFailure::failed},
        {R"({"id":1,"ok":false,"error":""})", ProviderFailure::failed},
        {R"({"id":1,"ok":false,"error":"offline "})", ProviderFailure::failed},
        {R"({"id":1,"ok":false,"error":null})", ProviderFailure::failed},
        {R"({"id":1,"ok":false,"error":"unsupported_version"})",
         ProviderFailure::unsupportedVersion},
        {R"({"id":1,"ok":true,"error":"offline"})", std::nullopt},
        {R"({"id":1,"ok":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = ProviderReply::decode(c.line);
        // Fatal, because the next line reads through the optional.
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->failure(), c.failure) << c.line;
    }
}

TEST(ReplyFailure, RawValuesOfEveryCase) {
    // The order has to follow allProviderFailures, as the loop pairs the two by index. A new
    // failure case needs its name at the same position here.
    const std::string_view raws[] = {
        "not_found",      "read_only",           "offline",      "paused", "signed_out", "invalid",
        "unknown_domain", "unsupported_version", "disconnected", "failed"};
    // Fatal, so lists of different length stop the test before raws is read past its end.
    ASSERT_EQ(std::size(raws), allProviderFailures.size());
    for (std::size_t i = 0; i < allProviderFailures.size(); ++i) {
        const auto f = allProviderFailures[i];
        EXPECT_EQ(rawValue(f), raws[i]);
        EXPECT_EQ(providerFailure(raws[i]), f);

        // A locally made failure reply carries the raw value and nothing else.
        ProviderReply expected;
        expected.error = std::string(raws[i]);
        EXPECT_EQ(ProviderReply::failure(f), expected) << raws[i];
        // Closes the circle: a failure turned into a reply and derived again from its ok and error
        // fields must be the same one.
        EXPECT_EQ(ProviderReply::failure(f).failure(), f) << raws[i];
    }
    // Unlike a reply's failure(), which falls back to failed, the plain lookup returns no value
    // for a name it does not know, so that the caller can tell the difference.
    for (const std::string_view bad : {"", "notFound", "NOT_FOUND", "failed\n"}) {
        EXPECT_EQ(providerFailure(bad), std::nullopt) << bad;
    }
}

TEST(ReplyFailure, Disconnected) {
    const auto r = ProviderReply::failure(ProviderFailure::disconnected);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "disconnected");
    // A reply made on this side answers no received line, so there is no id to carry.
    EXPECT_EQ(r.id, std::nullopt);
}

TEST(WireItemDerived, FolderRootAndTime) {
    struct Case {
        std::string id, kind;
        bool folder, root;
    };
    // Both comparisons are exact and case-sensitive: "Folder" and "folders" are not folders, and
    // "Root" is not the root. A folder need not be the root, as f1 and workingSet show.
    const Case cases[] = {
        {"root", "folder", true, true},  {"f1", "folder", true, false},
        {"f1", "Folder", false, false},  {"f1", "folders", false, false},
        {"f1", "file", false, false},    {"f1", "", false, false},
        {"Root", "folder", true, false}, {"workingSet", "folder", true, false},
        {"root ", "file", false, false},
    };
    for (const auto& c : cases) {
        const auto w = bareItem(c.id, c.kind);
        EXPECT_EQ(w.isFolder(), c.folder) << c.kind;
        EXPECT_EQ(w.isRoot(), c.root) << c.id;
    }

    WireItem w = bareItem("f", "file");
    // Without modifiedMs there is no time at all, rather than zero seconds.
    EXPECT_EQ(w.modifiedSeconds(), std::nullopt);
    w.modifiedMs = 1500;
    EXPECT_EQ(w.modifiedSeconds(), 1.5);
    w.modifiedMs = -250;
    // Milliseconds divided by 1000, with the sign and the fraction kept. Both 1.5 and -0.25 are
    // exact as doubles, so plain equality will do.
    EXPECT_EQ(w.modifiedSeconds(), -0.25);
    w.modifiedMs = 1700000000123;
    // 1700000000.123 has no exact double, so the comparison allows the few units of rounding that
    // EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(*w.modifiedSeconds(), 1700000000.123);
}

}  // namespace
}  // namespace providerkit
