/*
 * Pins down the two rules that turn raw bytes into tokens. pageToken gives a token only for
 * non-empty UTF-8 of at most 4095 bytes, refuses control characters below 0x1f, and hands accepted
 * bytes back unchanged. anchorToken looks at the encoding alone and answers bad input with an
 * empty string, where pageToken answers with no value.
 */
#include "providerkit/paging.h"

#include <gtest/gtest.h>

#include <string>

namespace providerkit {
namespace {

using namespace std::string_literals;

struct PageCase {
    const char* name;
    // A std::string, so that a NUL can be part of the input. The NUL cases build theirs with the s
    // suffix, because a conversion from a plain char pointer would end at the first NUL.
    std::string bytes;
    bool isToken;  // when true, the token is the bytes themselves
};

class PageTokenTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageTokenTest, TokenOnlyForPrintableUtf8WithinTheLimit) {
    const PageCase& c = GetParam();
    const std::optional<std::string> token = pageToken(c.bytes);
    if (c.isToken) {
        // Fatal, so a missing token ends the test before *token is read.
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, c.bytes);
    } else {
        EXPECT_FALSE(token);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PageTokenTest,
    ::testing::Values(
        PageCase{"Cursor", "c2", true}, PageCase{"Empty", "", false},
        PageCase{"Longest", std::string(4095, 'x'), true},
        PageCase{"OneByteTooLong", std::string(4096, 'x'), false},
        // 4095 bytes made of multi-byte characters: the limit counts bytes.
        PageCase{"LongestInThreeByteCharacters",
                 [] {
                     std::string s;
                     // 1365 characters of three bytes give 4095 bytes.
                     for (int i = 0; i < 1365; ++i)
                         s += "\xe5\x86\x99";
                     return s;
                 }(),
                 true},
        PageCase{"NulByte", "\0"s, false}, PageCase{"NulInside", "c\0002"s, false},
        PageCase{"LineFeed", "c\n2", false}, PageCase{"BelowUnitSeparator", "\x1e", false},
        PageCase{"UnitSeparator", "a\x1f", true}, PageCase{"Space", " ", true},
        PageCase{"Delete", "a\x7f", true}, PageCase{"Accented", "r\xc3\xa9sum\xc3\xa9", true},
        PageCase{"InvalidByte", "c\xff", false}, PageCase{"TruncatedSequence", "c\xc3", false},
        PageCase{"OverlongNul", "\xc0\x80", false}, PageCase{"Surrogate", "\xed\xa0\x80", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AnchorToken, UnchangedWhenUtf8OtherwiseEmpty) {
    const std::pair<std::string, std::string> table[] = {
        {"a7", "a7"},
        {"", ""},
        {"\0\x01"s, "\0\x01"s},                              // no character test for anchors
        {std::string(10000, 'a'), std::string(10000, 'a')},  // nor a length limit
        {"a\xff", ""},
        {"\xed\xa0\x80", ""},
    };
    for (const auto& [bytes, token] : table) {
        // Empty input and invalid input give the same empty token, so the result alone does not
        // tell them apart.
        EXPECT_EQ(anchorToken(bytes), token);
    }
}

}  // namespace
}  // namespace providerkit
