#pragma once

// The FileProvider framework's side of the QelDriveFiles extension, shared by every program that
// plays the framework (`qeldrive files`, `qeldrive mount`): the bundle loaded, the domain's
// manager registered, one instance made, and the plain items the framework hands the extension.

#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/manager.h"
#include "platform/uttype.h"

namespace qeldrive {

class FilesExtension {
  public:
    // Loads the bundle from the plug-ins folder and makes the principal class's instance for
    // `domain`, with the group container already settled (useContainer); null with `error` saying
    // why.
    static std::unique_ptr<FilesExtension> open(const std::string& domain, std::string& error);
    // Invalidates the instance, lets work already queued run out and unregisters the manager.
    ~FilesExtension();
    FilesExtension(const FilesExtension&) = delete;
    FilesExtension& operator=(const FilesExtension&) = delete;

    platform::fileprovider::ReplicatedExtension& extension() const { return *extension_; }
    // Null when the principal class offers no custom actions.
    platform::fileprovider::CustomAction* actions() const { return actions_; }
    platform::fileprovider::FileProviderManager& manager() const { return *manager_; }
    const std::string& domain() const { return domainId_; }

  private:
    FilesExtension() = default;

    std::string domainId_;
    std::shared_ptr<platform::fileprovider::FileProviderManager> manager_;
    std::shared_ptr<platform::Object> instance_;
    platform::fileprovider::ReplicatedExtension* extension_ = nullptr;
    platform::fileprovider::CustomAction* actions_ = nullptr;
};

// The content type the framework gives a new file named `name`: the type of its extension, else
// plain data.
platform::UTType fileTypeFor(const std::string& name);

// A plain item as the framework makes one: a template for a creation, or an entry of the
// materialized set.
class TemplateItem final : public platform::fileprovider::FileProviderItem {
  public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    TemplateItem(ItemIdentifier identifier, ItemIdentifier parent, std::string filename,
                 std::optional<platform::UTType> contentType = std::nullopt)
        : identifier_(std::move(identifier)),
          parent_(std::move(parent)),
          filename_(std::move(filename)),
          contentType_(contentType) {}

    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return filename_; }
    std::optional<platform::UTType> contentType() const override { return contentType_; }

  private:
    ItemIdentifier identifier_;
    ItemIdentifier parent_;
    std::string filename_;
    std::optional<platform::UTType> contentType_;
};

// The item as it is, with a new name or parent: what the framework hands over after the user
// renamed or moved it.
class ChangedItem final : public platform::fileprovider::FileProviderItem {
  public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using ItemPointer = platform::fileprovider::ItemPointer;
    ChangedItem(ItemPointer base, std::optional<std::string> filename,
                std::optional<ItemIdentifier> parent)
        : base_(std::move(base)), filename_(std::move(filename)), parent_(std::move(parent)) {}

    ItemIdentifier itemIdentifier() const override { return base_->itemIdentifier(); }
    ItemIdentifier parentItemIdentifier() const override {
        return parent_ ? *parent_ : base_->parentItemIdentifier();
    }
    std::string filename() const override { return filename_ ? *filename_ : base_->filename(); }

    std::optional<platform::UTType> contentType() const override { return base_->contentType(); }
    std::optional<platform::fileprovider::ItemCapabilities> capabilities() const override {
        return base_->capabilities();
    }
    std::optional<platform::fileprovider::ItemVersion> itemVersion() const override {
        return base_->itemVersion();
    }
    std::optional<std::int64_t> documentSize() const override { return base_->documentSize(); }
    std::optional<platform::Date> creationDate() const override { return base_->creationDate(); }
    std::optional<platform::Date> contentModificationDate() const override {
        return base_->contentModificationDate();
    }
    std::optional<platform::Date> lastUsedDate() const override { return base_->lastUsedDate(); }
    std::optional<std::int64_t> childItemCount() const override { return base_->childItemCount(); }
    std::optional<bool> isUploaded() const override { return base_->isUploaded(); }
    std::optional<bool> isUploading() const override { return base_->isUploading(); }
    std::optional<platform::Error> uploadingError() const override {
        return base_->uploadingError();
    }
    std::optional<bool> isDownloaded() const override { return base_->isDownloaded(); }
    std::optional<bool> isDownloading() const override { return base_->isDownloading(); }
    std::optional<platform::Error> downloadingError() const override {
        return base_->downloadingError();
    }
    std::optional<bool> isMostRecentVersionDownloaded() const override {
        return base_->isMostRecentVersionDownloaded();
    }
    std::optional<std::string> symlinkTargetPath() const override {
        return base_->symlinkTargetPath();
    }
    std::optional<platform::Dictionary> userInfo() const override { return base_->userInfo(); }
    std::optional<platform::fileprovider::ContentPolicy> contentPolicy() const override {
        return base_->contentPolicy();
    }

  private:
    ItemPointer base_;
    std::optional<std::string> filename_;
    std::optional<ItemIdentifier> parent_;
};

}  // namespace qeldrive
