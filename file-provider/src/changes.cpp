// Item changes: creation, modification and deletion, and the staging of new contents in the
// group container so that the host is never sent a path of the framework's own.

#include "providerkit/changes.h"
#include "platform/fileprovider/errors.h"
#include "platform/uuid.h"
#include "qelfiles/extension.h"
#include "qelfiles/item.h"
#include "qelfiles/provider_error.h"

namespace qelfiles {

using platform::URL;
using platform::UTType;
using platform::fileprovider::ChangeCompletion;
using platform::fileprovider::fileProviderError;
using platform::fileprovider::FileProviderErrorCode;
using providerkit::ProviderReply;
namespace request = providerkit::request;

platform::Result<std::string> FileProviderExtension::stage(const URL& contents) const {
    if (!group_) return fileProviderError(FileProviderErrorCode::cannotSynchronize);
    const URL folder = URL::fileURLWithPath(group_->string())
                           .appendingPathComponent(providerkit::stagingFolder)
                           .appendingPathComponent(domain_.identifier)
                           .appendingPathComponent(providerkit::stagingSubfolder);
    if (auto error = platform::files::createDirectory(folder, true)) return *error;
    const std::string name = providerkit::stageName(platform::UUID().uuidString());
    const URL partial = folder.appendingPathComponent(providerkit::partialStageName(name));
    const URL copy = folder.appendingPathComponent(name);
    if (auto error = platform::files::copyItem(contents, partial)) return *error;
    if (auto error = platform::files::moveItem(partial, copy)) {
        platform::files::removeItem(partial);
        return *error;
    }
    return copy.path();
}

void FileProviderExtension::sendChange(providerkit::ProviderRequest req,
                                       std::optional<std::string> staged, Progress progress,
                                       ChangeCompletion completion) {
    client_->call(
        std::move(req),
        [weak = weak_from_this(), staged = std::move(staged), progress = std::move(progress),
         completion = std::move(completion)](ProviderReply reply) mutable {
            auto self = weak.lock();
            // Judged by whether the reply carries the item, not by `ok`.
            if (self && reply.item) {
                // The staged copy is the host's from now on.
                progress->setCompletedUnitCount(1);
                completion(std::make_shared<const Item>(std::move(*reply.item), self->writable()),
                           ItemFields::none, false, std::nullopt);
                return;
            }
            // A host that answered with the item has taken the copy, and may keep it where it
            // is, even when nobody is left to hand the item on. Otherwise nobody else will ever
            // remove it; a copy that cannot be removed is left as it is.
            if (staged && !reply.item) platform::files::removeItem(URL::fileURLWithPath(*staged));
            completion(nullptr, ItemFields::none, false, providerError(reply));
        });
}

FileProviderExtension::Progress FileProviderExtension::createItem(
    const platform::fileprovider::FileProviderItem& itemTemplate, ItemFields,
    const std::optional<URL>& contents, platform::fileprovider::CreateItemOptions,
    const platform::fileprovider::Request&, ChangeCompletion completionHandler) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    const UTType type = itemTemplate.contentType().value_or(UTType::data());
    if (type.conforms(UTType::symbolicLink()) || type.conforms(UTType::aliasFile())) {
        completionHandler(nullptr, ItemFields::none, false,
                          fileProviderError(FileProviderErrorCode::excludedFromSync));
        return progress;
    }
    // Packages and other directories are folders to the host; whatever contents come with them
    // are not sent.
    const bool folder = type.conforms(UTType::folder()) || type.conforms(UTType::directory());
    std::optional<std::string> staged;
    if (!folder) {
        if (!contents) {
            completionHandler(nullptr, ItemFields::none, false,
                              fileProviderError(FileProviderErrorCode::cannotSynchronize));
            return progress;
        }
        platform::Result<std::string> copy = stage(*contents);
        if (!copy) {
            completionHandler(nullptr, ItemFields::none, false, copy.error());
            return progress;
        }
        staged = std::move(copy.value());
    }
    auto req = request::create(domain_.identifier, wire(itemTemplate.parentItemIdentifier()),
                               itemTemplate.filename(), folder, staged);
    sendChange(std::move(req), std::move(staged), progress, std::move(completionHandler));
    return progress;
}

FileProviderExtension::Progress FileProviderExtension::modifyItem(
    const platform::fileprovider::FileProviderItem& item,
    const platform::fileprovider::ItemVersion& baseVersion, ItemFields changedFields,
    const std::optional<URL>& contents, platform::fileprovider::ModifyItemOptions,
    const platform::fileprovider::Request&, ChangeCompletion completionHandler) {
    using platform::fileprovider::contains;
    auto progress = platform::Progress::withTotalUnitCount(1);
    std::string itemWire = wire(item.itemIdentifier());
    const bool reparented = contains(changedFields, ItemFields::parentItemIdentifier);

    if (reparented && item.parentItemIdentifier() == ItemIdentifier::trashContainer()) {
        // Into the trash is a deletion for the host; whatever else changed with it goes unsent.
        client_->call(request::delete_(domain_.identifier, std::move(itemWire)),
                      [completion = std::move(completionHandler)](ProviderReply reply) mutable {
                          // No item: the framework takes the item as gone.
                          if (reply.ok) {
                              completion(nullptr, ItemFields::none, false, std::nullopt);
                          } else {
                              completion(nullptr, ItemFields::none, false, providerError(reply));
                          }
                      });
        return progress;
    }

    std::optional<std::string> name;
    if (contains(changedFields, ItemFields::filename)) name = item.filename();
    std::optional<std::string> parent;
    if (reparented) parent = wire(item.parentItemIdentifier());
    std::optional<std::string> staged;
    if (contains(changedFields, ItemFields::contents) && contents) {
        platform::Result<std::string> copy = stage(*contents);
        if (!copy) {
            completionHandler(nullptr, ItemFields::none, false, copy.error());
            return progress;
        }
        staged = std::move(copy.value());
    }

    providerkit::ProviderRequest req;
    if (!name && !parent && !staged) {
        // Only what the host does not keep changed (dates, tags, flags and the like): hand back
        // the item as the host has it.
        req = request::item(domain_.identifier, std::move(itemWire));
    } else {
        req = request::modify(domain_.identifier, std::move(itemWire), std::move(name),
                              std::move(parent), staged,
                              providerkit::revision(baseVersion.contentVersion));
    }
    sendChange(std::move(req), std::move(staged), progress, std::move(completionHandler));
    return progress;
}

FileProviderExtension::Progress FileProviderExtension::deleteItem(
    const ItemIdentifier& identifier, const platform::fileprovider::ItemVersion&,
    platform::fileprovider::DeleteItemOptions, const platform::fileprovider::Request&,
    platform::fileprovider::ErrorCompletion completionHandler) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    // Whether a folder with contents may go is the host's decision, so the recursive option is
    // not looked at.
    client_->call(
        request::delete_(domain_.identifier, wire(identifier)),
        [completion = std::move(completionHandler), progress](ProviderReply reply) mutable {
            progress->setCompletedUnitCount(1);
            // An item the host no longer has is as deleted as it gets.
            if (reply.ok || reply.failure() == providerkit::ProviderFailure::notFound) {
                completion(std::nullopt);
            } else {
                completion(providerError(reply));
            }
        });
    return progress;
}

}  // namespace qelfiles
