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
    padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(line);
    auto inPlace = ProviderReply::decode(padded);
    EXPECT_EQ(viaView, inPlace) << line;
    return viaView;
}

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

WireItem bareItem(std::string id, std::string kind) {
    WireItem w;
    w.id = std::move(id);
    w.name = "n";
    w.kind = std::move(kind);
    w.version = 1;
    return w;
}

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
            if (value.empty()) continue;
            text = value;
        }
        out += out.empty() ? "{" : ",";
        out += '"' + k + "\":" + text;
    }
    if (!found) out += ",\"" + key + "\":" + value;
    return out + "}";
}

std::string itemWithout(const std::string& key) {
    return itemWith(key, "");
}

TEST(ReplyDecode, AcceptedLines) {
    struct Case {
        const char* name;
        std::string line;
        ProviderReply expected;
    };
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
    cases.push_back({"unknown keys ignored",
                     R"({"zz":{"a":[1,2.5,null]},"ok":true,"extra":"x","Id":"no"})", okReply()});
    {
        ProviderReply r;
        r.id = 1;
        cases.push_back({"error null is no error", R"({"id":1,"ok":false,"error":null})", r});
    }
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
        cases.push_back(
            {"changes",
             std::string(R"({"id":7,"ok":true,"anchor":"a8","expired":false,"more":true,)") +
                 R"("deleted":["x","y"],"updated":[)" + bareItemJson + "]}",
             r});
    }
    {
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
    }
}

TEST(ReplyDecode, RefusedLines) {
    const std::string item = bareItemJson;
    struct Case {
        const char* name;
        std::string line;
    };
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
    EXPECT_EQ(reply->items->back().id, "item-19999");
    EXPECT_EQ(reply->items->back().size, 123456);

    EXPECT_EQ(decodeBoth(line + R"(,{"id":"x"}]})"), std::nullopt);
    EXPECT_EQ(decodeBoth(R"({"ok":true,"id":2})"), okReply(2));
}

TEST(ReplyFailure, DerivedFromOkAndError) {
    struct Case {
        const char* line;
        std::optional<ProviderFailure> failure;
    };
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
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->failure(), c.failure) << c.line;
    }
}

TEST(ReplyFailure, RawValuesOfEveryCase) {
    const std::string_view raws[] = {
        "not_found",      "read_only",           "offline",      "paused", "signed_out", "invalid",
        "unknown_domain", "unsupported_version", "disconnected", "failed"};
    ASSERT_EQ(std::size(raws), allProviderFailures.size());
    for (std::size_t i = 0; i < allProviderFailures.size(); ++i) {
        const auto f = allProviderFailures[i];
        EXPECT_EQ(rawValue(f), raws[i]);
        EXPECT_EQ(providerFailure(raws[i]), f);

        // A locally made failure reply carries the raw value and nothing else.
        ProviderReply expected;
        expected.error = std::string(raws[i]);
        EXPECT_EQ(ProviderReply::failure(f), expected) << raws[i];
        EXPECT_EQ(ProviderReply::failure(f).failure(), f) << raws[i];
    }
    for (const std::string_view bad : {"", "notFound", "NOT_FOUND", "failed\n"}) {
        EXPECT_EQ(providerFailure(bad), std::nullopt) << bad;
    }
}

TEST(ReplyFailure, Disconnected) {
    const auto r = ProviderReply::failure(ProviderFailure::disconnected);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "disconnected");
    EXPECT_EQ(r.id, std::nullopt);
}

TEST(WireItemDerived, FolderRootAndTime) {
    struct Case {
        std::string id, kind;
        bool folder, root;
    };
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
    EXPECT_EQ(w.modifiedSeconds(), std::nullopt);
    w.modifiedMs = 1500;
    EXPECT_EQ(w.modifiedSeconds(), 1.5);
    w.modifiedMs = -250;
    EXPECT_EQ(w.modifiedSeconds(), -0.25);
    w.modifiedMs = 1700000000123;
    EXPECT_DOUBLE_EQ(*w.modifiedSeconds(), 1700000000.123);
}

}  // namespace
}  // namespace providerkit
