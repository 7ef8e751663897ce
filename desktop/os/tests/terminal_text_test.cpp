// What a terminal is shown of a name: nothing it would act on, every byte still told apart.

#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

namespace {

using qeldrive::terminalText;
using namespace std::string_literals;

// The texts are std::string so that a row can hold a NUL: with the s suffix, "a\0b"s keeps all
// three bytes, where a plain literal would end at the first.
struct Case {
    const char* what;
    std::string in;
    std::string out;
};

class TerminalText : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalText, EscapesWhatATerminalWouldActOn) {
    const Case& c = GetParam();
    EXPECT_EQ(terminalText(c.in), c.out) << c.what;
}

// Some literals are split because a hex escape takes every hex digit after it: "\x9b" followed
// directly by 2J would swallow the 2. The backslash row starts from text that merely looks like an
// escape; its doubled backslash keeps it apart from a real ESC byte.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalText,
    ::testing::Values(
        Case{"plain ASCII", "notes.txt", "notes.txt"}, Case{"empty", "", ""},
        Case{"spaces and punctuation", "a b'c\"d~", "a b'c\"d~"},
        Case{"the terminal title sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        Case{"clear screen", "\x1b[2J", "\\x1b[2J"},
        Case{"line feed and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
        Case{"tab", "a\tb", "a\\x09b"}, Case{"NUL", "a\0b"s, "a\\x00b"},
        Case{"DEL", "a\x7f", "a\\x7f"}, Case{"the backslash itself", "a\\x1b", "a\\\\x1b"},
        Case{"C1 CSI (U+009B)",
             "a\xc2\x9b"
             "2J",
             "a\\xc2\\x9b2J"},
        Case{"C1 first and last", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        Case{"U+00A0 is no control",
             "a\xc2\xa0"
             "b",
             "a\xc2\xa0"
             "b"},
        Case{"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Case{"a stray continuation byte",
             "a\x80"
             "b",
             "a\\x80b"},
        Case{"a lone C1 byte without its lead", "\x9b", "\\x9b"},
        Case{"a truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
        Case{"a truncated sequence before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        Case{"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        Case{"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        Case{"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Case{"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Case{"an impossible byte", "\xff", "\\xff"}, Case{"Latin-1 text", "caf\xe9", "caf\\xe9"}));

TEST(TerminalTextOutput, HoldsNoControlByteWhateverItIsGiven) {
    // In rising order no lead byte is followed by a continuation byte (0xC2 is followed by 0xC3),
    // so each byte from 0x80 up is invalid UTF-8 here. The valid C1 characters U+0085 and U+009B
    // are therefore appended separately.
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    every += "\xc2\x85\xc2\x9b";
    const std::string shown = terminalText(every);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below
        // 0x20 without the cast.
        const auto c = static_cast<unsigned char>(shown[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte at " << i;
        // Any byte of 0x80 and above must be part of a character of U+00A0 or above.
        if (c == 0xc2 && i + 1 < shown.size()) {
            // After the lead 0xC2, 0x80 to 0x9F would encode a C1 control; 0xA0 is the first
            // harmless value.
            EXPECT_GE(static_cast<unsigned char>(shown[i + 1]), 0xa0u) << "C1 at " << i;
        }
    }
}

}  // namespace
