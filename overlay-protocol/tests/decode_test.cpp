#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message_print.h"
#include "overlaykit/messages.h"

namespace overlaykit {
namespace {

using Reply = Message::Reply;
using Paths = std::vector<std::string>;

Message reply(std::int64_t id, bool ok = false) {
    return Message{Reply{id, ok, {}, {}, {}, {}}};
}

TEST(Decode, Replies) {
    struct Case {
        const char* name;
        std::string line;
        Message expected;
    };
    Reply full{3,
               true,
               Paths{"/R"},
               true,
               LabelMap{{"synced", "Up to date"}},
               StateMap{{"/R/a", PathState::synced}, {"/R/b", std::nullopt}}};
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
    for (PathState s : allCases<PathState>) {
        const std::string line =
            R"({"event":"changed","states":{"/p":")" + std::string(rawValue(s)) + "\"}}";
        const Message expected{Message::Changed{{{"/p", s}}}};
        EXPECT_EQ(decode(line), expected) << line;
    }
}

TEST(Decode, LinesThatAreNoMessage) {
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

}  // namespace
}  // namespace overlaykit
