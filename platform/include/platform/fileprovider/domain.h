#pragma once

#include <string>

namespace platform::fileprovider {

// NSFileProviderDomain: the framework creates one extension instance per domain.
struct FileProviderDomain {
    std::string identifier;  // the raw value of the domain's identifier
    std::string displayName;
};

}  // namespace platform::fileprovider
