#pragma once

// Pages and sync anchors travel through the framework as bytes: the UTF-8 form of the host's
// `next` and `anchor` strings. These turn the bytes the framework hands back into strings again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace providerkit {

inline constexpr std::size_t maxPageTokenBytes = 4095;

// The host's cursor carried by a page, or none: a page that is empty, longer than 4095 bytes,
// not UTF-8, or holding a control character below U+001F starts the listing afresh. The
// framework's own starting pages fail these tests and so are never compared with.
std::optional<std::string> pageToken(std::string_view page);

// The host's anchor string carried by a sync anchor; the empty string when it is not UTF-8.
std::string anchorToken(std::string_view anchor);

}  // namespace providerkit
