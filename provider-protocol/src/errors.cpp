/*
 * Two independent, stateless mappings end in the same set of kinds, one starting from a failure
 * enum and the other from free text, and both fall back to cannotSynchronize.
 */
#include "providerkit/errors.h"

namespace providerkit {

ProviderErrorKind errorKind(ProviderFailure failure) {
    // Without a default label, compilers can warn when a new failure is left out; the return after
    // the switch catches values outside the enumerators.
    switch (failure) {
        case ProviderFailure::notFound:
            return ProviderErrorKind::noSuchItem;
        case ProviderFailure::readOnly:
            return ProviderErrorKind::writeNoPermission;
        case ProviderFailure::offline:
        case ProviderFailure::paused:
        case ProviderFailure::unknownDomain:
        case ProviderFailure::disconnected:
            return ProviderErrorKind::serverUnreachable;
        case ProviderFailure::signedOut:
            return ProviderErrorKind::notAuthenticated;
        case ProviderFailure::invalid:
        case ProviderFailure::unsupportedVersion:
        case ProviderFailure::failed:
            return ProviderErrorKind::cannotSynchronize;
    }
    return ProviderErrorKind::cannotSynchronize;
}

std::optional<ProviderErrorKind> uploadErrorKind(std::string_view uploadError) {
    if (uploadError == "quota") return ProviderErrorKind::insufficientQuota;
    if (uploadError == "plan_limit" || uploadError == "not_allowed" || uploadError == "too_large") {
        return ProviderErrorKind::excludedFromSync;
    }
    // Needs its own line, or "offline" would fall through to cannotSynchronize and a waiting
    // upload would show as failed.
    if (uploadError == "offline") return std::nullopt;
    if (uploadError == "signed_out") return ProviderErrorKind::notAuthenticated;
    if (uploadError == "read_only") return ProviderErrorKind::writeNoPermission;
    return ProviderErrorKind::cannotSynchronize;
}

}  // namespace providerkit
