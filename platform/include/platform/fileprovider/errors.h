#pragma once

// Stand-in for the FileProvider framework's error domain and the codes the extension uses.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::fileprovider {

inline constexpr std::string_view fileProviderErrorDomain = "NSFileProviderErrorDomain";

enum class FileProviderErrorCode : std::int64_t {
    notAuthenticated = -1000,
    syncAnchorExpired = -1002,
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    cannotSynchronize = -2005,
    excludedFromSync = -2010,
};

// An error of the FileProvider domain with an empty user info.
inline Error fileProviderError(FileProviderErrorCode code) {
    return Error{std::string(fileProviderErrorDomain), static_cast<std::int64_t>(code), {}};
}

}  // namespace platform::fileprovider
