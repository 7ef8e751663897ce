/*
 * Describes a single item to the framework: which item it is, where it sits, what may be done with
 * it and which version it is at. A provider implements FileProviderItem, whose getters hand back
 * the small value types declared before it. Identifiers compare, order and hash by their raw text,
 * so they can serve as keys in ordered and unordered containers. Capabilities are bits combined
 * with the operators below, while versions are compared as a pair of strings.
 */
#pragma once

// Stand-in for the FileProvider framework's items: identifiers with the three reserved raw
// values, versions as byte strings, capability bits, content policies and the item protocol.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/uttype.h"
#include "platform/values.h"

namespace platform::fileprovider {

// NSFileProviderItemIdentifier.
class ItemIdentifier {
  public:
    // Explicit, so that a plain string such as a filename never turns into an identifier
    // unnoticed. The text is taken as it is: an empty or a reserved value is accepted too.
    explicit ItemIdentifier(std::string rawValue) : rawValue_(std::move(rawValue)) {}

    static const ItemIdentifier& rootContainer();
    static const ItemIdentifier& workingSet();
    static const ItemIdentifier& trashContainer();

    const std::string& rawValue() const { return rawValue_; }

    bool operator==(const ItemIdentifier&) const = default;
    // Orders by the raw text alone, which says nothing about which item contains which.
    auto operator<=>(const ItemIdentifier&) const = default;

  private:
    std::string rawValue_;
};

inline constexpr std::string_view rootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view workingSetItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view trashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

// NSFileProviderItemVersion: two byte strings the framework stores and compares, never reads.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    // Both strings must match: a change of metadataVersion alone already makes two versions
    // unequal.
    bool operator==(const ItemVersion&) const = default;
};

// NSFileProviderItemCapabilities bits.
enum class ItemCapabilities : std::uint64_t {
    none = 0,
    allowsReading = 1,
    allowsWriting = 2,
    allowsReparenting = 4,
    allowsRenaming = 8,
    allowsTrashing = 16,
    allowsDeleting = 32,
    allowsEvicting = 64,
    // Shares its bit with allowsWriting, so the two cannot be granted or told apart separately;
    // the same holds for the next alias and allowsReading.
    allowsAddingSubItems = allowsWriting,
    allowsContentEnumerating = allowsReading,
};

// A scoped enum has no built-in bit operators. Example: allowsReading | allowsWriting |
// allowsDeleting is 1 | 2 | 32 = 35.
constexpr ItemCapabilities operator|(ItemCapabilities a, ItemCapabilities b) {
    return static_cast<ItemCapabilities>(static_cast<std::uint64_t>(a) |
                                         static_cast<std::uint64_t>(b));
}
constexpr ItemCapabilities& operator|=(ItemCapabilities& a, ItemCapabilities b) {
    return a = a | b;
}
constexpr std::uint64_t rawValue(ItemCapabilities c) {
    return static_cast<std::uint64_t>(c);
}

// NSFileProviderContentPolicy.
enum class ContentPolicy : std::int64_t {
    inherited = 0,
    downloadEagerlyAndKeepDownloaded = 3,
};

// NSFileProviderItem. The three required properties are pure; every optional property answers
// none unless an item implements it, and the framework then goes by its own default.
class FileProviderItem {
  public:
    // Virtual, so that an implementation is destroyed completely when deleted through a pointer to
    // this base.
    virtual ~FileProviderItem() = default;

    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    // No value is a different answer from zero, false or an empty set: a documentSize of 0 states
    // an empty item and ItemCapabilities::none states that nothing is allowed, whereas nullopt
    // states nothing.
    virtual std::optional<UTType> contentType() const { return std::nullopt; }
    virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<std::int64_t> childItemCount() const { return std::nullopt; }
    virtual std::optional<bool> isUploaded() const { return std::nullopt; }
    virtual std::optional<bool> isUploading() const { return std::nullopt; }
    virtual std::optional<Error> uploadingError() const { return std::nullopt; }
    virtual std::optional<bool> isDownloaded() const { return std::nullopt; }
    virtual std::optional<bool> isDownloading() const { return std::nullopt; }
    virtual std::optional<Error> downloadingError() const { return std::nullopt; }
    virtual std::optional<bool> isMostRecentVersionDownloaded() const { return std::nullopt; }
    virtual std::optional<std::string> symlinkTargetPath() const { return std::nullopt; }
    virtual std::optional<Dictionary> userInfo() const { return std::nullopt; }
    virtual std::optional<ContentPolicy> contentPolicy() const { return std::nullopt; }
};

}  // namespace platform::fileprovider

// Lets identifiers key unordered containers. The hash must stay in step with operator==: if
// equality ever ignored letter case, for example, equal identifiers would land in different
// buckets unless this changed with it.
template <>
struct std::hash<platform::fileprovider::ItemIdentifier> {
    std::size_t operator()(const platform::fileprovider::ItemIdentifier& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
