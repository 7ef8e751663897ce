/*
 * Presents one item from the host to the framework through its item interface. The constructor
 * keeps the wire item and derives its traits once from it and the writable flag, and the getters
 * answer from these two. An item is therefore a snapshot: a later change of the domain's writable
 * flag shows only in items built afterwards. The two free functions at the end translate
 * identifiers between the framework's form and the wire form.
 */
#include "qelfiles/item.h"

#include <utility>

#include "qelfiles/provider_error.h"

namespace qelfiles {

using platform::fileprovider::ContentPolicy;
using platform::fileprovider::ItemCapabilities;
using platform::fileprovider::ItemIdentifier;
using providerkit::Capability;

namespace {

// Maps one capability to its framework flag. The switch has no default label, so a compiler can
// warn when a new capability lacks a case; a value outside the enum gives no flag.
ItemCapabilities bit(Capability c) {
    switch (c) {
        case Capability::reading:
            return ItemCapabilities::allowsReading;
        case Capability::writing:
            return ItemCapabilities::allowsWriting;
        case Capability::reparenting:
            return ItemCapabilities::allowsReparenting;
        case Capability::renaming:
            return ItemCapabilities::allowsRenaming;
        case Capability::deleting:
            return ItemCapabilities::allowsDeleting;
        case Capability::addingSubItems:
            return ItemCapabilities::allowsAddingSubItems;
        case Capability::contentEnumerating:
            return ItemCapabilities::allowsContentEnumerating;
    }
    return ItemCapabilities::none;
}

}  // namespace

Item::Item(providerkit::WireItem wireItem, bool writable)
    : wireItem_(std::move(wireItem)), traits_(providerkit::traits(wireItem_, writable)) {}

ItemIdentifier Item::itemIdentifier() const {
    return identifier(wireItem_.id);
}

ItemIdentifier Item::parentItemIdentifier() const {
    // The root is its own parent.
    if (wireItem_.isRoot()) return ItemIdentifier::rootContainer();
    return identifier(providerkit::parentWire(wireItem_));
}

std::string Item::filename() const {
    // The root is shown under a fixed name, whatever name the host sent for it.
    return wireItem_.isRoot() ? std::string(rootFilename) : wireItem_.name;
}

std::optional<platform::UTType> Item::contentType() const {
    using platform::UTType;
    // Folders are settled first, so a folder whose name looks like it has a file extension is
    // still a folder.
    if (wireItem_.isFolder()) return UTType::folder();
    if (auto extension = providerkit::fileExtension(wireItem_.name)) {
        if (auto type = UTType::typeWithFilenameExtension(*extension, UTType::data())) return type;
    }
    // Reached when the name has no extension or no type is found for it, so a file is given a type
    // in all cases.
    return UTType::data();
}

std::optional<ItemCapabilities> Item::capabilities() const {
    ItemCapabilities bits = ItemCapabilities::none;
    for (Capability c : providerkit::allCapabilities) {
        // The writable flag has already gone into the traits, so it needs no check here.
        if (traits_.capabilities.contains(c)) bits |= bit(c);
    }
    return bits;
}

std::optional<platform::fileprovider::ItemVersion> Item::itemVersion() const {
    // The framework hands this content version back on later calls, where the revision is read out
    // of it, so its form must stay one that providerkit::revision understands.
    return platform::fileprovider::ItemVersion{traits_.contentVersion, traits_.metadataVersion};
}

std::optional<std::int64_t> Item::documentSize() const {
    return wireItem_.size;
}

std::optional<platform::Date> Item::creationDate() const {
    // The host keeps no creation time; the modification time is the closest it knows.
    return traits_.modified;
}

std::optional<platform::Date> Item::contentModificationDate() const {
    return traits_.modified;
}

std::optional<bool> Item::isUploaded() const {
    return wireItem_.uploaded;
}

std::optional<bool> Item::isUploading() const {
    return traits_.uploading;
}

std::optional<platform::Error> Item::uploadingError() const {
    if (!traits_.uploadError) return std::nullopt;
    // Uses providerError, so an upload failure appears as the same kind of error as a failed
    // request.
    return providerError(*traits_.uploadError);
}

std::optional<platform::Dictionary> Item::userInfo() const {
    return platform::Dictionary{{"pinned", wireItem_.pinned}};
}

std::optional<ContentPolicy> Item::contentPolicy() const {
    return traits_.keepDownloaded ? ContentPolicy::downloadEagerlyAndKeepDownloaded
                                  : ContentPolicy::inherited;
}

// Gives the host's name for an identifier: the root becomes "root", the working set "workingSet",
// and an ordinary one such as "f1" stays as it is.
std::string wire(const ItemIdentifier& identifier) {
    return providerkit::wireIdentifier(identifier.rawValue(),
                                       ItemIdentifier::rootContainer().rawValue(),
                                       ItemIdentifier::workingSet().rawValue());
}

ItemIdentifier identifier(std::string_view wire) {
    // Only the root is translated back; other strings become identifiers unchanged.
    if (wire == providerkit::rootWire) return ItemIdentifier::rootContainer();
    return ItemIdentifier(std::string(wire));
}

}  // namespace qelfiles
