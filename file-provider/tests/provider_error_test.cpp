/*
 * Checks how a failure becomes the error object the framework sees. The first test feeds each
 * error kind directly to providerError; the second decodes whole reply lines and passes the result
 * to the overload for replies, which covers the choice of kind as well. Both compare domain and
 * code and require an empty userInfo.
 */
#include "qelfiles/provider_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qelfiles {
namespace {

using providerkit::ProviderErrorKind;
using providerkit::ProviderReply;

constexpr const char* fp = "NSFileProviderErrorDomain";
constexpr const char* cocoa = "NSCocoaErrorDomain";

TEST(ProviderError, EachKindBecomesItsFrameworkError) {
    struct Case {
        ProviderErrorKind kind;
        const char* domain;
        std::int64_t code;
    };
    const Case table[] = {
        {ProviderErrorKind::serverUnreachable, fp, -1004},
        {ProviderErrorKind::notAuthenticated, fp, -1000},
        {ProviderErrorKind::insufficientQuota, fp, -1003},
        {ProviderErrorKind::excludedFromSync, fp, -2010},
        {ProviderErrorKind::noSuchItem, fp, -1005},
        {ProviderErrorKind::cannotSynchronize, fp, -2005},
        {ProviderErrorKind::writeNoPermission, cocoa, 513},
    };
    // Stops the build when a kind is added without a row here. It compares only the counts, so a
    // repeated row could hide a missing one.
    static_assert(std::size(table) == providerkit::allProviderErrorKinds.size());
    for (const Case& c : table) {
        const platform::Error e = providerError(c.kind);
        EXPECT_EQ(e.domain, c.domain) << c.code;
        EXPECT_EQ(e.code, c.code);
        EXPECT_TRUE(e.userInfo.empty()) << c.code;
    }
}

// Codes are matched exactly, so "Not_found" with a capital is as unknown as "gone" and gives
// -2005, as do a missing or null code. With "ok":true the code is ignored, even a known one. A
// "message" changes nothing, and a line without an id still decodes.
TEST(ProviderError, FromAReplyByItsFailure) {
    struct Case {
        const char* line;
        const char* domain;
        std::int64_t code;
    };
    const Case table[] = {
        {R"({"id":1,"ok":false,"error":"not_found"})", fp, -1005},
        {R"({"id":1,"ok":false})", fp, -2005},
        {R"({"id":1,"ok":false,"error":null})", fp, -2005},
        {R"({"id":1,"ok":false,"error":"Not_found"})", fp, -2005},
        {R"({"id":1,"ok":false,"error":"gone"})", fp, -2005},
        {R"({"id":1,"ok":true})", fp, -2005},
        {R"({"id":1,"ok":true,"error":"not_found"})", fp, -2005},
        {R"({"id":1,"ok":false,"error":"read_only"})", cocoa, 513},
        {R"({"id":1,"ok":false,"error":"signed_out"})", fp, -1000},
        {R"({"id":1,"ok":false,"error":"offline","message":"no network"})", fp, -1004},
        {R"({"ok":false,"error":"disconnected"})", fp, -1004},
        {R"({"ok":false,"error":"invalid"})", fp, -2005},
    };
    for (const Case& c : table) {
        const auto reply = ProviderReply::decode(c.line);
        // A fatal check, because the reply is dereferenced next.
        ASSERT_TRUE(reply) << c.line;
        const platform::Error e = providerError(*reply);
        EXPECT_EQ(e.domain, c.domain) << c.line;
        EXPECT_EQ(e.code, c.code) << c.line;
        EXPECT_TRUE(e.userInfo.empty()) << c.line;
    }
}

}  // namespace
}  // namespace qelfiles
