/*
 * Drives ReplyBuffer, which gathers pushed bytes and hands back the lines that line feeds
 * complete, while pending shows what is left over. A push yields either a list of lines or
 * tooLong, and the limit applies to a single line, not to a push or a running total. Further tests
 * spread lines over many pushes, check the spare capacity that lets ProviderReply decode a line in
 * place, and check that a long line's memory is released.
 */
#include "providerkit/reply_buffer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace providerkit {
namespace {

using Lines = ReplyBuffer::Lines;

// A push's outcome in one comparable shape: the lines, or none for tooLong.
std::optional<Lines> lines(const ReplyBuffer::Result& r) {
    // An empty list means the push was accepted but finished no line, which is not the same as
    // std::nullopt for a failure. The comparisons with Lines{} below depend on that difference.
    if (const auto* l = std::get_if<Lines>(&r)) return *l;
    return std::nullopt;
}

TEST(ReplyBuffer, SmallLimitSequence) {
    struct Step {
        std::string push;
        std::optional<Lines> result;  // none: tooLong
        std::string pending;
    };
    // The steps share one buffer, so their order matters: each starts from the pending bytes of
    // the step before. "\nwxyz\n12" brings eight bytes on top of the four pending and still passes
    // with a limit of 4, because neither abcd, wxyz nor the tail 12 is longer than four.
    const Step steps[] = {
        {"a", Lines{}, "a"},       {"b", Lines{}, "ab"},
        {"\n", Lines{"ab"}, ""},   {"c", Lines{}, "c"},
        {"d", Lines{}, "cd"},      {"e", Lines{}, "cde"},
        {"\n", Lines{"cde"}, ""},  {"\n\n", Lines{"", ""}, ""},
        {"abcd", Lines{}, "abcd"}, {"\nwxyz\n12", Lines{"abcd", "wxyz"}, "12"},
        {"\n", Lines{"12"}, ""},   {"", Lines{}, ""},
    };
    ReplyBuffer buffer(4);
    for (const auto& s : steps) {
        EXPECT_EQ(lines(buffer.push(s.push)), s.result) << testing::PrintToString(s.push);
        EXPECT_EQ(buffer.pending(), s.pending) << testing::PrintToString(s.push);
    }
}

TEST(ReplyBuffer, TooLongReturnsNoLinesAndKeepsWhatFollowsTheLinesCut) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // accepted pushes first
        std::string push;
        std::string pending;  // afterwards
    };
    // After a failure, pending starts at the line that was too long. For "ab\nabcde\nx" the good
    // line ab is taken out but not returned, and "abcde\nx" stays, line feed included.
    const Case cases[] = {
        {"five bytes, no line feed", {}, "abcde", "abcde"},
        {"tail grows past the limit", {"abc"}, "de", "abcde"},
        {"five-byte line", {}, "abcde\n", "abcde\n"},
        {"long line after a good one in the same push", {}, "ab\nabcde\nx", "abcde\nx"},
        {"long tail after a good line", {}, "ab\nabcde", "abcde"},
        {"long line finished later", {"xy"}, "abc\n", "xyabc\n"},
    };
    for (const auto& c : cases) {
        // A fresh buffer per case, since a refused push leaves its bytes pending.
        ReplyBuffer buffer(4);
        for (const auto& b : c.before)
            ASSERT_EQ(lines(buffer.push(b)), Lines{}) << c.name;
        const auto r = buffer.push(c.push);
        ASSERT_TRUE(std::holds_alternative<ReplyBuffer::Failure>(r)) << c.name;
        EXPECT_EQ(std::get<ReplyBuffer::Failure>(r), ReplyBuffer::Failure::tooLong) << c.name;
        EXPECT_EQ(buffer.pending(), c.pending) << c.name;
    }
}

TEST(ReplyBuffer, DefaultLimitBoundaries) {
    constexpr std::size_t limit = 8388608;
    ASSERT_EQ(ReplyBuffer().limit(), static_cast<std::int64_t>(limit));
    struct Case {
        std::size_t size;
        bool finished;  // followed by a line feed
        bool accepted;
    };
    // The line feed does not count towards the limit: 8388608 bytes and a line feed are accepted
    // although the push is 8388609 bytes long.
    const Case cases[] = {
        {limit, true, true},
        {limit + 1, true, false},
        {limit, false, true},
        {limit + 1, false, false},
    };
    for (const auto& c : cases) {
        ReplyBuffer buffer;
        std::string bytes(c.size, 'x');
        if (c.finished) bytes += '\n';
        const auto r = lines(buffer.push(bytes));
        ASSERT_EQ(r.has_value(), c.accepted) << c.size << " finished " << c.finished;
        if (!c.accepted) continue;
        if (c.finished) {
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].size(), c.size);
            EXPECT_EQ(buffer.pending(), "");
        } else {
            EXPECT_TRUE(r->empty());
            EXPECT_EQ(buffer.pending().size(), c.size);
            // One byte more is one too many.
            EXPECT_FALSE(lines(buffer.push("y")));
        }
    }
}

// 64 KiB reads, as the client does them, building a line of exactly the limit and then one byte
// more.
TEST(ReplyBuffer, LongLineAcrossManyReads) {
    constexpr std::size_t limit = 8388608, chunk = 65536;
    ReplyBuffer buffer;
    const std::string piece(chunk, 'q');
    // 8388608 / 65536 is 128 pushes with no remainder, so the pending line stands exactly at the
    // limit and the next push can open with its line feed.
    for (std::size_t sent = 0; sent < limit; sent += chunk) {
        ASSERT_EQ(lines(buffer.push(piece)), Lines{}) << sent;
    }
    const auto r = lines(buffer.push("\nnext"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], std::string(limit, 'q'));
    EXPECT_EQ(buffer.pending(), "next");

    ReplyBuffer over;
    for (std::size_t sent = 0; sent < limit; sent += chunk)
        ASSERT_TRUE(lines(over.push(piece)));
    EXPECT_FALSE(lines(over.push("z\n")));
}

TEST(ReplyBuffer, LineSplitAcrossPushes) {
    const std::string line = R"({"id":1,"ok":true})";
    ReplyBuffer buffer;
    // Stops one byte short, so that the closing brace arrives together with the line feed.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        ASSERT_EQ(lines(buffer.push(line.substr(i, 1))), Lines{}) << i;
    }
    EXPECT_EQ(lines(buffer.push(line.substr(line.size() - 1) + "\n")), Lines{line});
    EXPECT_EQ(buffer.pending(), "");
}

TEST(ReplyBuffer, SeveralLinesInOnePush) {
    ReplyBuffer buffer;
    EXPECT_EQ(lines(buffer.push("one\n\ntwo\nthree\nfou")), (Lines{"one", "", "two", "three"}));
    EXPECT_EQ(buffer.pending(), "fou");
    EXPECT_EQ(lines(buffer.push("r\nfive\n")), (Lines{"four", "five"}));
    EXPECT_EQ(buffer.pending(), "");
}

TEST(ReplyBuffer, OnlyLineFeedEndsALine) {
    ReplyBuffer buffer;
    // The length 6 is spelt out because the literal contains a NUL, at which construction from a
    // bare pointer would stop.
    EXPECT_EQ(lines(buffer.push(std::string("a\rb\0c\n", 6))), (Lines{std::string("a\rb\0c", 5)}));
}

TEST(ReplyBuffer, ZeroLimitTakesOnlyEmptyLines) {
    ReplyBuffer buffer(0);
    EXPECT_EQ(lines(buffer.push("\n\n")), (Lines{"", ""}));
    EXPECT_FALSE(lines(buffer.push("a")));
}

// The lines leave room for the JSON reader's padding, so the reply decoder reads them in place.
TEST(ReplyBuffer, LinesCarryPaddingRoom) {
    ReplyBuffer buffer;
    const std::string big(100000, 'b');
    // Looked at where push put them: a copy would not keep the spare capacity.
    auto result = buffer.push("{\"ok\":true,\"id\":3}\n\n" + big + "\nx");
    const auto* r = std::get_if<Lines>(&result);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    for (const auto& l : *r) {
        EXPECT_GE(l.capacity(), l.size() + simdjson::SIMDJSON_PADDING) << l.size();
    }
    const auto reply = ProviderReply::decode((*r)[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 3);
    EXPECT_TRUE(reply->ok);
}

// A line longer than the link keeps room for arrives in reads of 64 KiB, as the link reads: it is
// cut whole, and once it is, the room it took is given back.
TEST(ReplyBuffer, ALongLineGivesItsRoomBackOnceCut) {
    ReplyBuffer buffer;
    const std::string line(8 * retainedReplyBytes, 'l');
    const std::string stream = line + "\nshort\ntail";
    constexpr std::size_t chunk = 65536;
    Lines got;
    // The chunks ignore line ends, so one push may carry the end of the long line as well as what
    // follows it. Until the first line is cut, pending must hold the bytes received so far.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto result = buffer.push(std::string_view(stream).substr(at, chunk));
        const auto* cut = std::get_if<Lines>(&result);
        ASSERT_TRUE(cut) << at;
        // Copied out, because result is gone when the next push is made.
        got.insert(got.end(), cut->begin(), cut->end());
        if (got.empty()) {
            EXPECT_EQ(buffer.pending().size(), std::min(at + chunk, line.size()));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    // Compared inside EXPECT_TRUE, so a mismatch prints the length and not the whole line.
    EXPECT_TRUE(got[0] == line) << got[0].size();
    EXPECT_EQ(got[1], "short");
    EXPECT_EQ(buffer.pending(), "tail");
    // Checked while "tail" is still pending: the room has to shrink without the buffer being
    // empty.
    EXPECT_LE(buffer.capacity(), retainedReplyBytes);
}

}  // namespace
}  // namespace providerkit
