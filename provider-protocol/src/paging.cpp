#include "providerkit/paging.h"

#include <simdjson.h>

#include <algorithm>

namespace providerkit {

std::optional<std::string> pageToken(std::string_view page) {
    if (page.empty() || page.size() > maxPageTokenBytes) return std::nullopt;
    if (!simdjson::validate_utf8(page.data(), page.size())) return std::nullopt;
    // Bytes of multi-byte sequences are all 0x80 or more, so a byte test finds every scalar
    // below U+001F.
    if (std::any_of(page.begin(), page.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x1F; })) {
        return std::nullopt;
    }
    return std::string(page);
}

std::string anchorToken(std::string_view anchor) {
    if (!simdjson::validate_utf8(anchor.data(), anchor.size())) return {};
    return std::string(anchor);
}

}  // namespace providerkit
