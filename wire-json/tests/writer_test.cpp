/*
 * Pins the writer's output byte for byte, from single string literals up to whole objects. The
 * string tests compare against fixed text and also read the result back through simdjson, so an
 * escape has to be both the expected one and one that a parser decodes to the same byte. The
 * object tests chain calls on a temporary writer and finish it within the same expression.
 * Malformed UTF-8 is checked twice: in the validator itself and as a reason for finish() to return
 * none.
 */
#include "wirejson/writer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace wirejson {
namespace {

using namespace std::string_literals;

std::string asLiteral(std::string_view s) {
    std::string out;
    appendString(out, s);
    return out;
}

TEST(AppendString, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The s suffix on the NUL case keeps its one byte; built from a plain literal, the string
    // would end at the NUL and be empty. 0x1f and 0x7f mark the edges: the last control byte that
    // is escaped, and DEL, which JSON lets through raw.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x00"s, R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b", R"("\u000b")"},
        {"\x1f", R"("\u001f")"},
        {"a/b/", R"("a/b/")"},
        {"\x7f", "\"\x7f\""},
        {" ~", R"(" ~")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\"\"\\\\", R"("\"\"\\\\")"},
        {"x\ny\"z", R"("x\ny\"z")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asLiteral(c.in), c.out) << "input: " << testing::PrintToString(c.in);
    }
}

// The output string is extended, never cleared, so a caller can build an array around the
// literals. The expected text has no closing bracket because nothing here writes one.
TEST(AppendString, AppendsToWhatIsThere) {
    std::string out = "[";
    appendString(out, "a");
    out += ',';
    appendString(out, "\t");
    EXPECT_EQ(out, R"(["a","\t")");
}

// Every single byte below 0x80 and a mixed string read back unchanged through a real JSON reader.
TEST(AppendString, RoundTripsThroughAJsonReader) {
    simdjson::dom::parser parser;
    std::string all;
    // Stops at 0x80 because a lone byte from there up is not valid UTF-8, and the parser would
    // refuse the document.
    for (int c = 0; c < 0x80; ++c) {
        // The count-and-character constructor keeps the NUL of the first round as a real one-byte
        // string.
        const std::string one(1, static_cast<char>(c));
        all += one;
        const std::string json = asLiteral(one);
        std::string_view back;
        ASSERT_EQ(parser.parse(json).get_string().get(back), simdjson::SUCCESS) << json;
        // `back` points into the parser's own buffer, so it has to be compared before the next
        // parse reuses that memory.
        EXPECT_EQ(back, one) << "byte " << c;
    }
    all += "caf\xc3\xa9/";
    const std::string json = asLiteral(all);
    std::string_view back;
    ASSERT_EQ(parser.parse(json).get_string().get(back), simdjson::SUCCESS);
    EXPECT_EQ(back, all);
}

TEST(ValidUtf8, AcceptsWellFormedAndRefusesMalformed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The malformed cases each break a different rule. For example, \xed\xa0\x80 has the right
    // three-byte shape but would decode to U+D800, and in the last case "(" stands where \xc3
    // needs a continuation byte.
    const Case cases[] = {
        {"", true},
        {"ascii /\\\"", true},
        {"\x00"s, true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\x80", false},             // lone continuation byte
        {"\xc3", false},             // truncated
        {"\xe2\x82", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"ok\xc3(", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(ObjectWriter, EmptyObject) {
    EXPECT_EQ(ObjectWriter().finish(), "{}");
}

TEST(ObjectWriter, WritesCompactFieldsInTheOrderGiven) {
    const std::vector<std::string> list = {"a", "b\"", "c/d"};
    // finish() can be called only on an rvalue, while field() returns an lvalue reference, hence
    // the std::move around the chain. The temporary lives to the end of the full expression, and
    // the result is a string of its own. "text" also checks the const char* overload: without it
    // the pointer would convert to bool and be written as true.
    auto out = std::move(ObjectWriter()
                             .field("a", "text")
                             .field("b", std::int64_t{42})
                             .field("c", true)
                             .field("d", false)
                             .field("e", list)
                             .field("f", std::vector<std::string>{})
                             .null("g"))
                   .finish();
    EXPECT_EQ(out,
              R"({"a":"text","b":42,"c":true,"d":false,"e":["a","b\"","c/d"],"f":[],"g":null})");
}

TEST(ObjectWriter, IntegersInPlainDecimal) {
    struct Case {
        std::int64_t value;
        std::string text;
    };
    // The two limits are the longest values of each sign, 19 digits and 20 characters with the
    // minus.
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1000000, "1000000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::move(ObjectWriter().field("n", c.value)).finish(),
                  R"({"n":)" + c.text + "}");
    }
}

TEST(ObjectWriter, OptionalFieldsOnlyWhenPresent) {
    const std::optional<std::string> none, some = "x";
    const std::optional<std::int64_t> noNumber, number = 7;
    // Present but false: the field must still be written, since optional() asks whether there is a
    // value, not what it is.
    const std::optional<bool> flag = false;
    EXPECT_EQ(std::move(ObjectWriter()
                            .optional("a", none)
                            .optional("b", some)
                            .optional("c", noNumber)
                            .optional("d", number)
                            .optional("e", flag))
                  .finish(),
              R"({"b":"x","d":7,"e":false})");
    // A skipped field leaves no trace, not even a comma, as key() is never reached.
    EXPECT_EQ(std::move(ObjectWriter().optional("a", none)).finish(), "{}");
}

TEST(ObjectWriter, InvalidUtf8AnywhereCannotBeEncoded) {
    // 0xc3 opens a two-byte sequence and "(" cannot continue it.
    const std::string bad = "\xc3(";
    EXPECT_EQ(std::move(ObjectWriter().field("a", bad)).finish(), std::nullopt);
    EXPECT_EQ(std::move(ObjectWriter().field(bad, "a")).finish(), std::nullopt);
    // The bad string comes second, so every element has to be checked, not just the first.
    EXPECT_EQ(std::move(ObjectWriter().field("a", std::vector<std::string>{"ok", bad})).finish(),
              std::nullopt);
    // An integer value has no text to validate, so only the check in key() can catch this one.
    EXPECT_EQ(std::move(ObjectWriter().field(bad, std::int64_t{1})).finish(), std::nullopt);
    // A later valid field does not clear the mark.
    EXPECT_EQ(std::move(ObjectWriter().field("a", bad).field("b", "fine")).finish(), std::nullopt);
}

}  // namespace
}  // namespace wirejson
