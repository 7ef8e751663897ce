#include "providerkit/items.h"

#include <cstddef>
#include <utility>

namespace providerkit {

namespace {

constexpr std::array<std::string_view, allCapabilities.size()> capabilityRaw = {
    "reading",  "writing",        "reparenting",        "renaming",
    "deleting", "addingSubItems", "contentEnumerating",
};

void appendBigEndian(std::string& out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
}

// The framework keeps these bytes and compares them with later versions; it never reads them.
// Any change the host reports in these fields must change them.
std::string metadataVersion(const WireItem& item) {
    std::string out;
    out.reserve(8 + item.name.size() + (item.parentId ? item.parentId->size() : 0) + 2 +
                (item.uploadError ? item.uploadError->size() : 0));
    appendBigEndian(out, item.version);
    out += item.name;
    if (item.parentId) out += *item.parentId;
    out.push_back(item.pinned ? '\x01' : '\x00');
    out.push_back(item.uploaded ? '\x01' : '\x00');
    if (item.uploadError) out += *item.uploadError;
    return out;
}

// The first code point of the UTF-8 text `s` (which is valid: it came through the JSON reader).
char32_t firstScalar(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto cont = [&](std::size_t i) {
        return i < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F) : 0;
    };
    if (b0 < 0x80) return b0;
    if (b0 < 0xE0) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    if (b0 < 0xF0) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Code points that join the character before them: combining marks, variation selectors, the
// zero-width joiner, emoji modifiers and tags. A dot carrying one is part of another character.
bool extendsCharacter(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A},
        {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
        {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF},   {0x200C, 0x200D},   {0x20D0, 0x20FF}, {0x302A, 0x302F},
        {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF},
        {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

}  // namespace

std::string_view rawValue(Capability capability) {
    return capabilityRaw[static_cast<std::size_t>(capability)];
}

std::optional<Capability> capability(std::string_view raw) {
    for (std::size_t i = 0; i < capabilityRaw.size(); ++i) {
        if (capabilityRaw[i] == raw) return allCapabilities[i];
    }
    return std::nullopt;
}

std::vector<Capability> CapabilitySet::members() const {
    std::vector<Capability> out;
    for (Capability c : allCapabilities) {
        if (contains(c)) out.push_back(c);
    }
    return out;
}

ItemTraits traits(const WireItem& item, bool writable) {
    ItemTraits t;
    if (item.uploadError) t.uploadError = uploadErrorKind(*item.uploadError);
    t.metadataVersion = metadataVersion(item);
    t.capabilities = capabilities(item.isFolder(), item.isRoot(), writable);
    // Handed back later as the base revision of a change, so an item without one still needs
    // a stable value.
    t.contentVersion = item.revision ? *item.revision : item.isFolder() ? "folder" : "empty";
    if (auto seconds = item.modifiedSeconds()) {
        t.modified = Timestamp(std::chrono::duration<double>(*seconds));
    }
    t.keepDownloaded = item.pinned;
    t.uploading = !item.uploaded && !t.uploadError;
    return t;
}

CapabilitySet capabilities(bool folder, bool root, bool writable) {
    using enum Capability;
    if (!folder) {
        if (!writable) return {reading};
        return {reading, writing, renaming, reparenting, deleting};
    }
    if (!writable) return {reading, contentEnumerating};
    // The root is where the domain starts: it cannot be renamed, moved or deleted.
    if (root) return {reading, contentEnumerating, addingSubItems};
    return {reading, contentEnumerating, addingSubItems, renaming, reparenting, deleting};
}

std::string wireIdentifier(std::string_view identifier, std::string_view root,
                           std::string_view workingSet) {
    if (identifier == root) return std::string(rootWire);
    if (identifier == workingSet) return std::string(workingSetWire);
    return std::string(identifier);
}

std::string parentWire(const WireItem& item) {
    return item.parentId ? *item.parentId : std::string(rootWire);
}

std::optional<std::string> fileExtension(std::string_view name) {
    // '.' never occurs inside a multi-byte UTF-8 sequence, so a byte search finds every dot.
    for (std::size_t end = name.size(); end > 0;) {
        const std::size_t dot = name.rfind('.', end - 1);
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view after = name.substr(dot + 1);
        if (!after.empty() && extendsCharacter(firstScalar(after))) {
            end = dot;  // not a dot of its own; look further left
            continue;
        }
        if (dot == 0 || after.empty()) return std::nullopt;
        return std::string(after);
    }
    return std::nullopt;
}

}  // namespace providerkit
