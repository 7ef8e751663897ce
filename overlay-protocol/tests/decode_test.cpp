/*
 * Exercises decode, which turns one line of JSON into a reply, an event or nothing. The first
 * tests fix how a message's kind is chosen and what absent, null and unknown values become; the
 * next list lines that must be refused. The later ones put values that simdjson's DOM parser
 * cannot hold into a line: under an unknown key they must not change the result, under a known key
 * they must spoil it. The rest checks that such a line is still held to full JSON syntax, before,
 * inside and after the awkward value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message_print.h"
#include "overlaykit/messages.h"

namespace overlaykit {
namespace {

using Reply = Message::Reply;
using Paths = std::vector<std::string>;

// A reply with its four optional fields absent, which differs from present but empty: the
// containers case below would not equal it.
Message reply(std::int64_t id, bool ok = false) {
    return Message{Reply{id, ok, {}, {}, {}, {}}};
}

TEST(Decode, Replies) {
    struct Case {
        const char* name;
        std::string line;
        Message expected;
    };
    // The state of /R/b is null on the wire, yet the path stays in the map with no state. Dropping
    // it would make the maps unequal.
    Reply full{3,
               true,
               Paths{"/R"},
               true,
               LabelMap{{"synced", "Up to date"}},
               StateMap{{"/R/a", PathState::synced}, {"/R/b", std::nullopt}}};
    // The presence of an id makes a line a reply, whatever its event says. A null counts as an
    // absent key, and a missing ok reads as false. State names that are not known, including the
    // camel case readOnly, keep their path but lose the state.
    const Case cases[] = {
        {"id alone", R"({"id":5})", reply(5)},
        {"ok true", R"({"id":5,"ok":true})", reply(5, true)},
        {"ok false", R"({"id":5,"ok":false})", reply(5)},
        {"ok null", R"({"id":5,"ok":null})", reply(5)},
        {"every field",
         R"({"id":3,"ok":true,"roots":["/R"],"enabled":true,"labels":{"synced":"Up to date"},)"
         R"("states":{"/R/a":"synced","/R/b":null}})",
         Message{full}},
        {"an event with an id is a reply", R"({"id":5,"event":"reset"})", reply(5)},
        {"an event of the wrong kind with an id", R"({"id":5,"event":"nonsense","ok":true})",
         reply(5, true)},
        {"empty containers stay present", R"({"id":1,"roots":[],"labels":{},"states":{}})",
         Message{Reply{1, false, Paths{}, {}, LabelMap{}, StateMap{}}}},
        {"enabled false stays present", R"({"id":1,"enabled":false})",
         Message{Reply{1, false, {}, false, {}, {}}}},
        {"null fields are absent",
         R"({"id":2,"event":null,"roots":null,"enabled":null,"labels":null,"states":null})",
         reply(2)},
        {"extra keys ignored", R"({"zz":[1,{"a":null}],"id":-4,"Ok":true,"x":1.5})", reply(-4)},
        {"largest id", R"({"id":9223372036854775807})", reply(INT64_MAX)},
        {"whitespace between tokens", " {\t\"id\" : 8 } ", reply(8)},
        {"last of a repeated key", R"({"id":1,"id":2})", reply(2)},
        {"unknown and differently cased states are absent",
         R"({"id":1,"states":{"/a":"Synced","/b":"readOnly","/c":"read_only","/d":"gone"}})",
         Message{Reply{1,
                       false,
                       {},
                       {},
                       {},
                       StateMap{{"/a", std::nullopt},
                                {"/b", std::nullopt},
                                {"/c", PathState::readOnly},
                                {"/d", std::nullopt}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.line), c.expected) << c.name;
    }
}

TEST(Decode, Events) {
    struct Case {
        const char* name;
        std::string line;
        Message expected;
    };
    // Without an id the event name picks the kind, and fields that are missing or null take
    // defaults: no roots, enabled false, empty maps. In a changed event a path with an unknown
    // state is kept with none, so the receiver still learns that path's name. A reset carries
    // nothing, even if other valid keys stand beside it.
    const Case cases[] = {
        {"roots", R"({"event":"roots","roots":["/R","/S"],"enabled":true})",
         Message{Message::Roots{{"/R", "/S"}, true}}},
        {"roots alone", R"({"event":"roots"})", Message{Message::Roots{{}, false}}},
        {"roots without enabled", R"({"event":"roots","roots":["/a"]})",
         Message{Message::Roots{{"/a"}, false}}},
        {"roots with enabled null", R"({"event":"roots","roots":null,"enabled":null})",
         Message{Message::Roots{{}, false}}},
        {"labels", R"({"event":"labels","labels":{"menu.sync":"Sync again","b":""}})",
         Message{Message::Labels{{{"menu.sync", "Sync again"}, {"b", ""}}}}},
        {"labels alone", R"({"event":"labels"})", Message{Message::Labels{}}},
        {"changed", R"({"event":"changed","states":{"/a":"syncing","/b":null}})",
         Message{Message::Changed{{{"/a", PathState::syncing}, {"/b", std::nullopt}}}}},
        {"changed alone", R"({"event":"changed"})", Message{Message::Changed{}}},
        {"changed keeps unknown states",
         R"({"event":"changed","states":{"/a":"Synced","/b":"read_only","/c":"readOnly"}})",
         Message{Message::Changed{
             {{"/a", std::nullopt}, {"/b", PathState::readOnly}, {"/c", std::nullopt}}}}},
        {"reset", R"({"event":"reset"})", Message{Message::Reset{}}},
        {"reset ignores other keys",
         R"({"event":"reset","roots":["/R"],"enabled":true,"ok":true,"states":{"/a":"error"}})",
         Message{Message::Reset{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.line), c.expected) << c.name;
    }
}

TEST(Decode, EveryStateRawValue) {
    // Runs over the declared states instead of a list of literals, so a state added later is
    // covered without editing this test.
    for (PathState s : allCases<PathState>) {
        const std::string line =
            R"({"event":"changed","states":{"/p":")" + std::string(rawValue(s)) + "\"}}";
        const Message expected{Message::Changed{{{"/p", s}}}};
        EXPECT_EQ(decode(line), expected) << line;
    }
}

TEST(Decode, LinesThatAreNoMessage) {
    // The refusals fall into three groups: no usable kind, not a single JSON object, and a known
    // key of the wrong type. An id has to be written as an integer, so 1.0 and 1e2 fail although
    // their values are whole, and 9223372036854775808 fails for being one more than a signed
    // 64-bit integer holds. Null is accepted as a state but not as a label or a root.
    const std::string rejected[] = {
        // neither a reply nor a known event
        R"({})",
        R"({"ok":true})",
        R"({"roots":["/R"],"enabled":true})",
        R"({"event":"Reset"})",
        R"({"event":"hello"})",
        R"({"event":""})",
        R"({"id":null,"event":null})",
        // not a JSON object
        R"([{"id":1}])",
        R"("reset")",
        "5",
        "null",
        "",
        "not json",
        R"({"id":1)",
        R"({"id":1} {"id":2})",
        "{\"id\":1,\"labels\":{\"a\":\"\xff\"}}",
        // a known key with a value of the wrong type
        R"({"id":"5"})",
        R"({"id":1.0})",
        R"({"id":1e2})",
        R"({"id":true})",
        R"({"id":9223372036854775808})",
        R"({"id":1,"ok":1})",
        R"({"id":1,"ok":"true"})",
        R"({"event":5})",
        R"({"event":["reset"]})",
        R"({"event":"roots","roots":"/R"})",
        R"({"event":"roots","roots":["/R",null]})",
        R"({"event":"roots","roots":[1]})",
        R"({"event":"roots","enabled":"yes"})",
        R"({"event":"labels","labels":{"a":null}})",
        R"({"event":"labels","labels":{"a":1}})",
        R"({"event":"labels","labels":["a"]})",
        R"({"event":"changed","states":{"/a":1}})",
        R"({"event":"changed","states":{"/a":{}}})",
        R"({"event":"changed","states":["/a"]})",
        // wrong types spoil a line even where its kind would not read them
        R"({"event":"reset","labels":{"a":null}})",
        R"({"id":1,"event":2})",
        R"({"event":"labels","states":{"/a":false}})",
    };
    for (const auto& line : rejected) {
        EXPECT_EQ(decode(line), std::nullopt) << line;
    }
}

// `levels` arrays, one inside the other: [[...]].
std::string nestedArrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects, one inside the other: {"a":{"a":...{}...}}.
std::string nestedObjects(std::size_t levels) {
    std::string out;
    // Starts at 1 because the innermost object is the bare {} added below: three levels give two
    // openings, then {} and two closing braces. Zero levels must not be asked for, as levels - 1
    // would wrap round.
    for (std::size_t i = 1; i < levels; ++i)
        out += R"({"a":)";
    return out + "{}" + std::string(levels - 1, '}');
}

// JSON values simdjson's DOM parser cannot hold: integers beyond 64 bits, exponents beyond a
// double, nesting past its depth limit of 1024.
const std::pair<const char*, std::string> unholdable[] = {
    {"2^64", "18446744073709551616"},
    {"-(2^64 + 1)", "-18446744073709551617"},
    {"1e400", "1e400"},
    {"-1e400", "-1e400"},
    {"2000 nested arrays", nestedArrays(2000)},
    {"2000 nested objects", nestedObjects(2000)},
    {"100000 nested arrays", nestedArrays(100000)},
    {"deep array holding 1e400", "[" + nestedArrays(1500) + ",1e400]"},
};

// `shape` with "@" replaced by `member` and a comma after it, or by nothing.
std::string place(std::string shape, const std::string& member) {
    // With an empty member the shape {@"id":4} becomes {"id":4}; with "zz":1e400 it becomes
    // {"zz":1e400,"id":4}. Only the first @ is replaced, and a shape without one makes replace
    // throw.
    shape.replace(shape.find('@'), 1, member.empty() ? "" : member + ",");
    return shape;
}

TEST(Decode, UnknownKeysIgnoreValuesTheParserCannotHold) {
    // The marker stands first, in the middle and just before the last key, so that known fields
    // are read both before and after the awkward value. Replies and each kind of event are
    // covered.
    const char* const shapes[] = {
        R"({@"id":4,"ok":true})",
        R"({"id":4,"ok":true,"states":{"/a":"synced"},@"enabled":false})",
        R"({"event":"changed",@"states":{"/a":"syncing","/b":null}})",
        R"({"event":"roots","roots":["/R"],@"enabled":true})",
        R"({"event":"labels","labels":{"synced":"Up to date"},@"x":0})",
        R"({@"event":"reset"})",
    };
    for (const char* shape : shapes) {
        const auto plain = decode(place(shape, ""));
        // Needed before the comparisons below: if the plain line failed to decode, two empty
        // results would compare equal and prove nothing.
        ASSERT_TRUE(plain) << shape;
        for (const auto& [name, value] : unholdable) {
            EXPECT_EQ(decode(place(shape, R"("zz":)" + value)), plain) << name << " in " << shape;
        }
    }
}

TEST(Decode, KnownKeysRefuseValuesTheParserCannotHold) {
    // "$" marks a value the decoder reads.
    const char* const shapes[] = {
        R"({"id":$})",
        R"({"id":1,"ok":$})",
        R"({"event":$})",
        R"({"event":"roots","roots":$})",
        R"({"event":"roots","roots":["/R",$]})",
        R"({"event":"roots","enabled":$})",
        R"({"event":"labels","labels":$})",
        R"({"event":"labels","labels":{"a":$}})",
        R"({"event":"changed","states":{"/a":$}})",
        R"({"event":"reset","states":{"/a":$}})",
    };
    for (const auto& [name, value] : unholdable) {
        for (const char* shape : shapes) {
            // A fresh copy for each value, since the shape is used again with the next one.
            std::string line = shape;
            line.replace(line.find('$'), 1, value);
            EXPECT_EQ(decode(line), std::nullopt) << name << " in " << shape;
        }
    }
}

// What is not JSON stays refused under an unknown key, also where the decoder has to read the line
// past a value the parser cannot hold, and deep inside nesting the parser never reaches.
TEST(Decode, UnknownKeysStillRefuseWhatIsNotJson) {
    // Each value breaks JSON in one way, from literals and numbers through strings to brackets. A
    // lone surrogate escape fits the grammar but names no character, and is expected to be refused
    // as well.
    const std::pair<const char*, std::string> broken[] = {
        {"literal cut short", "tru"},
        {"literal with a wrong letter", "nall"},
        {"leading zero", "01"},
        {"fraction without digits", "1."},
        {"exponent without digits", "1e"},
        {"minus alone", "-"},
        {"plus sign", "+1"},
        {"NaN", "NaN"},
        {"bad escape", R"("\x")"},
        {"short unicode escape", R"("\u12")"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"control character in a string", "\"a\x1f\""},
        {"invalid UTF-8", "\"\xff\""},
        {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\""},
        {"array missing a comma", "[1 2]"},
        {"array with a trailing comma", "[1,]"},
        {"object with a trailing comma", R"({"a":1,})"},
        {"object missing a colon", R"({"a" 1})"},
        {"bracket closed by a brace", "[1}"},
    };
    // Puts a value in four surroundings: directly under an unknown key, after a number too large
    // for a double, below more than 2000 arrays, and below two arrays. The second and third hold
    // something the parser cannot take by itself, so the fault must be found by other means; the
    // first and last stay within its limits.
    const auto lines = [](const std::string& value) {
        return std::vector<std::string>{
            R"({"id":1,"zz":)" + value + "}",
            R"({"id":1,"big":1e400,"zz":)" + value + "}",
            R"({"event":"reset","zz":[)" + std::string(2000, '[') + value + std::string(2000, ']') +
                "]}",
            R"({"event":"reset","zz":[[)" + value + "]]}",
        };
    };
    for (const auto& [name, value] : broken) {
        for (const auto& line : lines(value)) {
            EXPECT_EQ(decode(line), std::nullopt) << name << ": " << line.substr(0, 80);
        }
    }
    // The counterpart to the broken values: the same four surroundings must be accepted when the
    // value is valid. This shows that the refusals above come from the value and not from the line
    // around it. The first string is a proper surrogate pair.
    for (const std::string value : {R"("\ud83d\udcc1")", "-0", "0.5e-3", R"({"":[]})", "null"}) {
        for (const auto& line : lines(value)) {
            EXPECT_TRUE(decode(line)) << line.substr(0, 80);
        }
    }

    const std::string deep = nestedArrays(2000);
    // Here the fault comes after the awkward value or in its closing: stray text, a second object,
    // a comma behind the line's end, arrays never closed and a missing final brace. Reading must
    // therefore go on to the end of the line once the value is passed.
    const std::string trailing[] = {
        R"({"id":1,"zz":)" + deep + "} x", R"({"id":1,"zz":)" + deep + "}{}",
        R"({"id":1,"zz":1e400},)",         R"({"id":1,"zz":)" + std::string(2000, '[') + "}",
        R"({"id":1,"zz":1e400)",
    };
    for (const auto& line : trailing) {
        EXPECT_EQ(decode(line), std::nullopt) << line.substr(line.size() - 20);
    }
}

// A repeated key is read each time and the last one counts, also when the line is read past a
// value the parser cannot hold.
TEST(Decode, RepeatedKeysPastValuesTheParserCannotHold) {
    // The second id stands after the value that the parser cannot hold, so stopping there would
    // wrongly leave 1.
    EXPECT_EQ(decode(R"({"id":1,"zz":1e400,"id":2})"), reply(2));
    EXPECT_EQ(decode(R"({"id":1,"zz":)" + nestedArrays(2000) + R"(,"id":2,"ok":true})"),
              reply(2, true));
    // A bad later value is not passed over in favour of the good first one: the whole line is
    // refused.
    EXPECT_EQ(decode(R"({"id":1,"zz":1e400,"id":"2"})"), std::nullopt);
}

// What follows a value the decoder reads in place, or only checks, must still be JSON.
TEST(Decode, WhatFollowsAValueIsChecked) {
    // Most of these put a second colon, a missing comma or a surplus bracket straight after a
    // complete value. A reader that took the value and skipped ahead to the next key would miss
    // them. The faults sit after strings, nulls and numbers, under known and unknown keys.
    const std::string lines[] = {
        R"({"id":1,"states":{"/a":"synced":"x"}})",
        R"({"event":"changed","states":{"p":"synced":1}}})",
        R"({"id":1,"roots":["a":1]],"states":{"p":"error": garbage ]}})",
        R"({"event":"reset","x":"a":1]})",
        R"({"id":1,"states":{"/a":null "/b":null}})",
        R"({"event":"changed","states":{"/a":"error" "x"}})",
        R"({"event":"reset","zz":"a":"b"})",
        R"({"event":"reset","zz":1e400:1})",
        R"({"event":"roots","roots":["/R" "/S"],"enabled":true})",
        R"({"event":"labels","labels":{"viewOnWeb":"View":"x"}})",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(decode(line), std::nullopt) << line;
    }
}

}  // namespace
}  // namespace overlaykit
