#pragma once

// The kinds of failure the framework is told about, and how the host's codes reach them. Which
// framework error each kind becomes is the extension's business.

#include <array>
#include <optional>
#include <string_view>

#include "providerkit/messages.h"

namespace providerkit {

enum class ProviderErrorKind {
    serverUnreachable,
    notAuthenticated,
    insufficientQuota,
    excludedFromSync,
    noSuchItem,
    cannotSynchronize,
    writeNoPermission,
};

inline constexpr std::array<ProviderErrorKind, 7> allProviderErrorKinds = {
    ProviderErrorKind::serverUnreachable, ProviderErrorKind::notAuthenticated,
    ProviderErrorKind::insufficientQuota, ProviderErrorKind::excludedFromSync,
    ProviderErrorKind::noSuchItem,        ProviderErrorKind::cannotSynchronize,
    ProviderErrorKind::writeNoPermission,
};

// A failed reply's code.
ProviderErrorKind errorKind(ProviderFailure failure);

// A wire item's `uploadError`, compared exactly. None for "offline": such an upload only waits.
std::optional<ProviderErrorKind> uploadErrorKind(std::string_view uploadError);

}  // namespace providerkit
