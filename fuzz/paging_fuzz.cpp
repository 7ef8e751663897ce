// A page token is exactly the bytes given when they follow the documented rules, and refused
// otherwise; an anchor is the bytes given when they are UTF-8, and empty otherwise. The UTF-8 test
// here is written out on its own, so the two must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providerkit/paging.h"

namespace {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool isUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;  // the sequence runs past the end
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool control = false;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x1F) control = true;
    }
    const bool utf8 = isUtf8(bytes);
    const bool acceptable =
        !bytes.empty() && bytes.size() <= providerkit::maxPageTokenBytes && utf8 && !control;
    auto token = providerkit::pageToken(bytes);
    if (token.has_value() != acceptable) std::abort();
    if (token && *token != bytes) std::abort();
    if (providerkit::anchorToken(bytes) != (utf8 ? bytes : std::string_view())) std::abort();
    return 0;
}
