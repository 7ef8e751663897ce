// The name encoding (names.h says what is shown for what). Pure functions; any thread.

#include "names.h"

#include <cstdint>
#include <cstdio>

namespace qeldrive::mount {

namespace {

// The look-alikes and the escape are three UTF-8 bytes each; the literal steps of 3 and 6 in
// shownName and hostName rely on that.
constexpr std::string_view escape = "\xEF\xBC\xBC";  // ＼ U+FF3C
constexpr std::string_view slash = "\xE2\x88\x95";   // ∕ U+2215
constexpr std::string_view nul = "\xE2\x90\x80";     // ␀ U+2400
constexpr std::string_view emptyStandIn = "\xEF\xBC\xBC(empty)";
constexpr std::string_view dotStandIn = "\xEF\xBC\xBC.";
constexpr std::string_view dotDotStandIn = "\xEF\xBC\xBC..";

// 64-bit FNV-1a. The result ends up in shown names, so another hash would change them, and shownAs
// would no longer recognise a suffix given earlier.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Keeps the low `digits` hex digits, zero-padded: 0xabc with 8 gives "00000abc". `digits` must lie
// between 0 and 16.
std::string hex(std::uint64_t value, int digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    return std::string(buf + 16 - digits, static_cast<std::size_t>(digits));
}

// The longest prefix of `shown` of at most `limit` bytes that ends between two characters and
// not inside an escape (a "＼" and what it stands before stay together).
std::string_view cut(std::string_view shown, std::size_t limit) {
    if (shown.size() <= limit) return shown;
    std::size_t end = limit;
    // shown[end] is the first byte left out; a continuation byte (10xxxxxx) there means the cut
    // would split a character.
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
        --end;
    // An escape just before the cut would change what the character after it means.
    std::size_t escapes = 0;
    // Escapes in an unbroken run pair up from its start. An even run is whole pairs and stays; an
    // odd one ends in an escape whose character lies past the cut, so that last escape goes too.
    for (std::size_t at = end;
         at >= escape.size() && shown.substr(at - escape.size(), escape.size()) == escape;
         at -= escape.size())
        ++escapes;
    if (escapes % 2 == 1) end -= escape.size();
    return shown.substr(0, end);
}

}  // namespace

bool validKernelName(std::string_view name) {
    return !name.empty() && name.size() <= maxNameBytes && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string shownName(std::string_view host) {
    if (host.empty()) return std::string(emptyStandIn);
    if (host == ".") return std::string(dotStandIn);
    if (host == "..") return std::string(dotDotStandIn);
    std::string shown;
    shown.reserve(host.size());
    for (std::size_t i = 0; i < host.size();) {
        const std::string_view rest = host.substr(i);
        // A look-alike the host's own name holds gets the escape, which tells it from one that
        // replaces a "/" or NUL below.
        if (rest.starts_with(escape) || rest.starts_with(slash) || rest.starts_with(nul)) {
            shown += escape;
            shown += rest.substr(0, 3);
            i += 3;
        } else if (host[i] == '/') {
            shown += slash;
            ++i;
        } else if (host[i] == '\0') {
            shown += nul;
            ++i;
        } else {
            shown += host[i];
            ++i;
        }
    }
    if (shown.size() <= maxNameBytes) return shown;
    // The suffix takes 3 + 1 + 12 = 16 bytes, leaving at most 239 for the prefix. The hash covers
    // the whole host name, so long names that differ only past the cut still get different
    // suffixes.
    const std::string suffix = std::string(escape) + "~" + hex(fnv1a(host), 12);
    return std::string(cut(shown, maxNameBytes - suffix.size())) + suffix;
}

std::optional<std::string> hostName(std::string_view shown) {
    if (shown == emptyStandIn) return std::string();
    if (shown == dotStandIn) return std::string(".");
    if (shown == dotDotStandIn) return std::string("..");
    if (!validKernelName(shown)) return std::nullopt;
    std::string host;
    host.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size();) {
        const std::string_view rest = shown.substr(i);
        if (rest.starts_with(escape)) {
            const std::string_view next = rest.substr(3);
            if (!(next.starts_with(escape) || next.starts_with(slash) || next.starts_with(nul)))
                return std::nullopt;  // only shownName's own forms use the escape
            host += next.substr(0, 3);
            // Skips the escape and the character it protects, so a protected "∕" stays itself and
            // does not become "/".
            i += 6;
        } else if (rest.starts_with(slash)) {
            host += '/';
            i += 3;
        } else if (rest.starts_with(nul)) {
            host += '\0';
            i += 3;
        } else {
            host += shown[i];
            ++i;
        }
    }
    // Shown names are at most 255 bytes: one that was shortened never decodes to itself.
    if (shownName(host) != shown) return std::nullopt;
    return host;
}

// Attempt 0 hashes the identifier alone, attempt 1 the identifier with "#1" added, so the same
// item gets the same choices again. The suffix takes 12 bytes, leaving at most 243 of `shown`.
std::string distinctName(std::string_view shown, std::string_view identifier, unsigned attempt) {
    std::string key(identifier);
    if (attempt) key += "#" + std::to_string(attempt);
    const std::string suffix = std::string(escape) + "#" + hex(fnv1a(key), 8);
    return std::string(cut(shown, maxNameBytes - suffix.size())) + suffix;
}

// A hash cannot be turned back into its identifier, so the suffixes of attempts 0 to 3 are made
// again and compared. FileSystem::adopt relies on this to leave an item in place under its
// distinct name.
bool shownAs(std::string_view current, std::string_view shown, std::string_view identifier) {
    if (current == shown) return true;
    for (unsigned attempt = 0; attempt < 4; ++attempt)
        if (current == distinctName(shown, identifier, attempt)) return true;
    return false;
}

}  // namespace qeldrive::mount
