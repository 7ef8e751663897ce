#pragma once

// What a wire item becomes for the framework, worked out once per item from plain values: its
// capabilities, both halves of its version, its upload state and its dates. Also the mapping
// between the framework's identifier strings and the wire's.

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providerkit/errors.h"
#include "providerkit/messages.h"

namespace providerkit {

// Each case stands for one bit of the framework's item capabilities; `addingSubItems` shares
// the bit of `writing` and `contentEnumerating` that of `reading`.
enum class Capability {
    reading,
    writing,
    reparenting,
    renaming,
    deleting,
    addingSubItems,
    contentEnumerating,
};

inline constexpr std::array<Capability, 7> allCapabilities = {
    Capability::reading,
    Capability::writing,
    Capability::reparenting,
    Capability::renaming,
    Capability::deleting,
    Capability::addingSubItems,
    Capability::contentEnumerating,
};

std::string_view rawValue(Capability capability);
std::optional<Capability> capability(std::string_view raw);

// A set of capabilities, one bit per case: every item carries one, so it must cost nothing to
// make or copy.
class CapabilitySet {
  public:
    constexpr CapabilitySet() = default;
    constexpr CapabilitySet(std::initializer_list<Capability> members) {
        for (Capability c : members)
            insert(c);
    }

    constexpr void insert(Capability c) { bits_ |= bit(c); }
    constexpr bool contains(Capability c) const { return (bits_ & bit(c)) != 0; }
    constexpr std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }
    constexpr bool empty() const { return bits_ == 0; }
    // The members in declaration order.
    std::vector<Capability> members() const;

    bool operator==(const CapabilitySet&) const = default;

  private:
    static constexpr unsigned bit(Capability c) { return 1u << static_cast<unsigned>(c); }
    unsigned bits_ = 0;
};

// Seconds since 1970-01-01 00:00 UTC, fractions kept.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

struct ItemTraits {
    CapabilitySet capabilities;
    bool keepDownloaded = false;
    // Local changes waiting for the host's upload, and not stuck.
    bool uploading = false;
    // Why the upload is stuck; none when it is not.
    std::optional<ProviderErrorKind> uploadError;
    std::string contentVersion;   // bytes
    std::string metadataVersion;  // bytes
    std::optional<Timestamp> modified;

    bool operator==(const ItemTraits&) const = default;
};

ItemTraits traits(const WireItem& item, bool writable);

CapabilitySet capabilities(bool folder, bool root, bool writable);

// The framework's identifier string `identifier` as the wire names it: the framework's root and
// working-set identifiers become "root" and "workingSet", anything else stays as it is.
std::string wireIdentifier(std::string_view identifier, std::string_view root,
                           std::string_view workingSet);

// The item's parent on the wire; an item without one sits in the root.
std::string parentWire(const WireItem& item);

// What follows the name's last dot that is a character of its own (an extended grapheme
// cluster), case kept; none when there is no such dot, it starts the name, or nothing follows it.
std::optional<std::string> fileExtension(std::string_view name);

}  // namespace providerkit
