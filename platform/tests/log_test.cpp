/*
 * Checks how a log format and its string arguments become a message, and how a capture collects
 * what loggers emit while it lives. Loggers are never handed a capture: entries go to the
 * innermost one alive, so the tests construct theirs before logging.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

namespace {

using platform::LogCapture;
using platform::Logger;
using platform::LogLevel;

TEST(LogFormat, FillsConversionsInOrder) {
    // The arguments are strings already, so a conversion only marks where the next one goes:
    // "%lld/%zu" with "1" and "2" gives "1/2". A conversion without an argument left renders as
    // nothing, while a lone % at the end stays as it is.
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"dropped %{public}ld requests", {"3"}, "dropped 3 requests"},
        {"connected", {}, "connected"},
        {"%{public}@ is %d%%", {"x", "5"}, "x is 5%"},
        {"%s and %{private}s", {"a", "b"}, "a and b"},
        {"%lld/%zu", {"1", "2"}, "1/2"},
        {"missing %d", {}, "missing "},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::renderLogFormat(c.format, c.args), c.expected) << c.format;
    }
}

TEST(Logger, CaptureRecordsSubsystemCategoryLevelAndMessage) {
    LogCapture logs;
    Logger log("com.quorvane.drive.provider", "client");
    log.info("dropped %{public}ld requests", 3L);
    log.error("socket path too long");

    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0],
              (platform::LogEntry{"com.quorvane.drive.provider", "client", LogLevel::info,
                                  "dropped %{public}ld requests", "dropped 3 requests"}));
    EXPECT_EQ(entries[1].level, LogLevel::error);
    EXPECT_EQ(logs.messages("client"),
              (std::vector<std::string>{"dropped 3 requests", "socket path too long"}));
    EXPECT_TRUE(logs.messages("extension").empty());
}

TEST(Logger, NestedCapturesRestoreTheOuterOne) {
    LogCapture outer;
    Logger log("s", "c");
    {
        LogCapture inner;
        log.info("inner");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
    }
    log.info("outer");
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

}  // namespace
