/*
 * Checks the two mappings onto ProviderErrorKind: one from the failure of a reply, the other from
 * the upload error code of an item. Both are plain tables of input and expected kind, with no
 * state between rows.
 */
#include "providerkit/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace providerkit {
namespace {

using K = ProviderErrorKind;

TEST(ErrorKind, EveryReplyFailureMapsByTheTable) {
    const std::pair<ProviderFailure, K> table[] = {
        {ProviderFailure::notFound, K::noSuchItem},
        {ProviderFailure::readOnly, K::writeNoPermission},
        {ProviderFailure::offline, K::serverUnreachable},
        {ProviderFailure::paused, K::serverUnreachable},
        {ProviderFailure::signedOut, K::notAuthenticated},
        {ProviderFailure::invalid, K::cannotSynchronize},
        {ProviderFailure::unknownDomain, K::serverUnreachable},
        {ProviderFailure::unsupportedVersion, K::cannotSynchronize},
        {ProviderFailure::disconnected, K::serverUnreachable},
        {ProviderFailure::failed, K::cannotSynchronize},
    };
    // Makes a new failure break the build until it has a row. It compares counts only, so a
    // duplicated row could hide a missing one.
    static_assert(std::size(table) == allProviderFailures.size());
    for (const auto& [failure, kind] : table) {
        EXPECT_EQ(errorKind(failure), kind) << rawValue(failure);
    }
}

// nullopt means no error, and traits() then goes on showing the item as uploading. "not_found" is
// a reply failure but no upload code, so here it falls to cannotSynchronize.
TEST(UploadErrorKind, ComparesExactlyAndTreatsOfflineAsWaiting) {
    const std::pair<std::string, std::optional<K>> table[] = {
        {"quota", K::insufficientQuota},
        {"plan_limit", K::excludedFromSync},
        {"not_allowed", K::excludedFromSync},
        {"too_large", K::excludedFromSync},
        {"offline", std::nullopt},
        {"signed_out", K::notAuthenticated},
        {"read_only", K::writeNoPermission},
        // Anything else, case differences included, is a stuck upload of no known kind.
        {"QUOTA", K::cannotSynchronize},
        {"Offline", K::cannotSynchronize},
        {"", K::cannotSynchronize},
        {"not_found", K::cannotSynchronize},
        {"quota ", K::cannotSynchronize},
    };
    for (const auto& [code, kind] : table) {
        // The quotes make the empty code and the trailing space visible in a failure message.
        EXPECT_EQ(uploadErrorKind(code), kind) << '"' << code << '"';
    }
}

}  // namespace
}  // namespace providerkit
