/*
 * Turns the host's failures into the errors the framework understands. A reply is first reduced to
 * a failure, then to an error kind, and the kind picks the final error, so both overloads end in
 * the same switch.
 */
#include "qelfiles/provider_error.h"

#include <string>

#include "platform/fileprovider/errors.h"

namespace qelfiles {

using platform::fileprovider::FileProviderErrorCode;
using providerkit::ProviderErrorKind;

platform::Error providerError(ProviderErrorKind kind) {
    using platform::fileprovider::fileProviderError;
    switch (kind) {
        case ProviderErrorKind::serverUnreachable:
            return fileProviderError(FileProviderErrorCode::serverUnreachable);
        case ProviderErrorKind::notAuthenticated:
            return fileProviderError(FileProviderErrorCode::notAuthenticated);
        case ProviderErrorKind::insufficientQuota:
            return fileProviderError(FileProviderErrorCode::insufficientQuota);
        case ProviderErrorKind::excludedFromSync:
            return fileProviderError(FileProviderErrorCode::excludedFromSync);
        case ProviderErrorKind::noSuchItem:
            return fileProviderError(FileProviderErrorCode::noSuchItem);
        case ProviderErrorKind::cannotSynchronize:
            // Leaves the switch for the return at the end, which also covers a value outside the
            // enum.
            break;
        case ProviderErrorKind::writeNoPermission:
            // A refused write is reported in the Cocoa error domain, unlike the other kinds, which
            // use file provider codes.
            return platform::Error{
                std::string(platform::cocoaErrorDomain), platform::fileWriteNoPermissionError, {}};
    }
    return fileProviderError(FileProviderErrorCode::cannotSynchronize);
}

platform::Error providerError(const providerkit::ProviderReply& reply) {
    // A reply that holds no failure counts as failed. Callers rely on this when a reply is ok but
    // lacks what they need, or when its receiver is gone: the result is then cannotSynchronize.
    return providerError(
        providerkit::errorKind(reply.failure().value_or(providerkit::ProviderFailure::failed)));
}

}  // namespace qelfiles
