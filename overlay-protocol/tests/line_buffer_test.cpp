/*
 * Tests the buffer that cuts a stream of pushed bytes into lines at each line feed and holds back
 * the unfinished rest. A push yields the completed lines or the failure tooLong, and the lines
 * helper folds both into an optional for comparison. The tests follow one buffer through a
 * sequence of pushes, probe the length limit from both sides, and check which bytes remain pending
 * after a failure.
 */
#include "overlaykit/line_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace overlaykit {
namespace {

using Lines = LineBuffer::Lines;

// A push's outcome in one comparable shape: the lines, or none for tooLong.
std::optional<Lines> lines(const LineBuffer::Result& r) {
    if (const auto* l = std::get_if<Lines>(&r)) return *l;
    // Failing here flags any other failure value, which would otherwise be reported as tooLong.
    EXPECT_EQ(std::get<LineBuffer::Failure>(r), LineBuffer::Failure::tooLong);
    return std::nullopt;
}

TEST(LineBuffer, Sequence) {
    struct Step {
        std::string push;
        Lines result;
        std::string pending;
    };
    // The steps share one buffer, so each depends on the pending text left by the one before and
    // their order matters. Only the line feed ends a line: a carriage return stays in it, and two
    // feeds in a row give two empty lines. The NUL case passes its length of 9 because a plain
    // literal would end at the NUL.
    const Step steps[] = {
        {"a\nb", Lines{"a"}, "b"},
        {"\n", Lines{"b"}, ""},
        {"\n\n", Lines{"", ""}, ""},
        {"", Lines{}, ""},
        {"{\"id\":", Lines{}, "{\"id\":"},
        {"1}", Lines{}, "{\"id\":1}"},
        {"\none\ntwo\nthr", Lines{"{\"id\":1}", "one", "two"}, "thr"},
        {"ee\r\n", Lines{"three\r"}, ""},
        {std::string("nul\0byte\n", 9), Lines{std::string("nul\0byte", 8)}, ""},
    };
    LineBuffer buffer;
    EXPECT_EQ(buffer.pending(), "");
    for (const auto& s : steps) {
        EXPECT_EQ(lines(buffer.push(s.push)), s.result) << testing::PrintToString(s.push);
        EXPECT_EQ(buffer.pending(), s.pending) << testing::PrintToString(s.push);
    }
}

TEST(LineBuffer, LimitIsExact) {
    constexpr std::size_t limit = 65536;
    // Spelled out as a number, so that changing the constant breaks the build here instead of
    // moving the test along with it.
    static_assert(maxLineBytes == limit);
    struct Case {
        const char* name;
        std::size_t size;
        bool finished;  // followed by a line feed
        bool accepted;
    };
    const Case cases[] = {
        {"complete line at the limit", limit, true, true},
        {"complete line one over", limit + 1, true, false},
        {"unfinished line at the limit", limit, false, true},
        {"unfinished line one over", limit + 1, false, false},
    };
    for (const auto& c : cases) {
        // Whole at once, and grown one byte at a time.
        for (bool bytewise : {false, true}) {
            LineBuffer buffer;
            std::string bytes(c.size, 'x');
            if (c.finished) bytes += '\n';
            std::optional<Lines> got;
            if (bytewise) {
                Lines all;
                for (char ch : bytes) {
                    got = lines(buffer.push(std::string(1, ch)));
                    // An unfinished line already fails at byte 65537, before any line feed
                    // arrives.
                    if (!got) break;
                    all.insert(all.end(), got->begin(), got->end());
                }
                // Replaces the last push's result with the lines gathered over all pushes, to
                // match the whole push.
                if (got) got = all;
            } else {
                got = lines(buffer.push(bytes));
            }
            ASSERT_EQ(got.has_value(), c.accepted) << c.name << (bytewise ? " bytewise" : "");
            if (!c.accepted) continue;
            if (c.finished) {
                EXPECT_EQ(*got, Lines{std::string(limit, 'x')}) << c.name;
                EXPECT_EQ(buffer.pending(), "") << c.name;
            } else {
                EXPECT_TRUE(got->empty()) << c.name;
                EXPECT_EQ(buffer.pending().size(), limit) << c.name;
                EXPECT_FALSE(lines(buffer.push("y"))) << "one byte more is one too many";
            }
        }
    }
}

TEST(LineBuffer, TooLongDropsTheLinesOfThatPushAndKeepsTheRest) {
    const std::string big(65537, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> before;  // accepted pushes first
        std::string push;
        std::string pending;  // afterwards
    };
    // The good line "ok" is lost with the failed push and is gone from pending too, while the long
    // line stays there with whatever follows it. In the third case 65536 bytes are accepted first,
    // and one more byte makes the line too long.
    const Case cases[] = {
        {"long line after a good one", {}, "ok\n" + big + "\nnext", big + "\nnext"},
        {"long tail after a good line", {}, "ok\n" + big, big},
        {"long line finished later", {big.substr(1)}, "b\n", big + "\n"},
        {"long line after lines of an earlier push", {"a\nb"}, "\n" + big + "\n", big + "\n"},
    };
    for (const auto& c : cases) {
        LineBuffer buffer;
        for (const auto& b : c.before)
            ASSERT_TRUE(lines(buffer.push(b))) << c.name;
        // The failure is reported once for the push, even if good lines came before the long one.
        EXPECT_FALSE(lines(buffer.push(c.push))) << c.name;
        EXPECT_EQ(buffer.pending(), c.pending) << c.name;
    }
}

}  // namespace
}  // namespace overlaykit
