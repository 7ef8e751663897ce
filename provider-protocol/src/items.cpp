#include "providerkit/items.h"

#include <utf8proc.h>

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
    // Walks the name's extended grapheme clusters (what a person sees as characters) and keeps
    // the start of the last one that is a dot and nothing else: a dot that combines with what
    // follows it, or with a prefixing character before it, is part of another character.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    const auto size = static_cast<utf8proc_ssize_t>(name.size());
    std::optional<std::size_t> lastDot;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    std::size_t clusterStart = 0;
    bool clusterIsDot = false;
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t scalar = -1;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &scalar);
        // A byte that is no UTF-8 (names from the host are, but this takes any bytes) stands as
        // a character of its own.
        const bool valid = length > 0;
        if (!valid) length = 1;
        const bool starts = at == 0 || !valid || previous < 0 ||
                            utf8proc_grapheme_break_stateful(previous, scalar, &state);
        if (starts) {
            if (clusterIsDot) lastDot = clusterStart;
            clusterStart = static_cast<std::size_t>(at);
            clusterIsDot = scalar == '.';
            if (!valid) state = 0;
        } else {
            clusterIsDot = false;
        }
        previous = valid ? scalar : -1;
        at += length;
    }
    if (clusterIsDot) lastDot = clusterStart;
    if (!lastDot || *lastDot == 0 || *lastDot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(*lastDot + 1));
}

}  // namespace providerkit
