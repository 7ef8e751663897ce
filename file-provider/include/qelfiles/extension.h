#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension.h"
#include "platform/files.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "providerkit/messages.h"
#include "qelfiles/client.h"

namespace qelfiles {

// Info.plist key naming the application group whose container holds the host app's sockets.
inline constexpr std::string_view appGroupInfoKey = "QelDriveAppGroup";
inline constexpr std::string_view providerSocketName = "provider.sock";

// The file-provider extension's principal class: one instance per domain, relaying the
// framework's calls to the host app through one Client. Every operation sends at most one
// request (an action one per 256 selected items); its reply handler runs on the client's queue and
// holds the extension weakly.
class FileProviderExtension : public platform::fileprovider::ReplicatedExtension,
                              public platform::fileprovider::CustomAction,
                              public std::enable_shared_from_this<FileProviderExtension> {
  public:
    using Domain = platform::fileprovider::FileProviderDomain;
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using ItemFields = platform::fileprovider::ItemFields;
    using Progress = std::shared_ptr<platform::Progress>;

    // As the framework creates it: the main bundle and the default file manager.
    static std::shared_ptr<FileProviderExtension> create(Domain domain);
    // With the bundle (Info.plist, entitlements) and the container root given.
    static std::shared_ptr<FileProviderExtension> create(Domain domain,
                                                         const platform::Bundle& bundle,
                                                         const platform::FileManager& fileManager);

    // The framework is done with this instance: waiting requests are answered "disconnected".
    void invalidate() override;

    // An Enumerator of the container, sharing this instance's client. The trash is never listed:
    // asking for it fails with no-such-item.
    platform::Result<std::shared_ptr<platform::fileprovider::FileProviderEnumerator>> enumerator(
        const platform::fileprovider::ItemIdentifier& container,
        const platform::fileprovider::Request& request) override;

    // The item's current state, as the host has it.
    Progress item(const ItemIdentifier& identifier, const platform::fileprovider::Request& request,
                  platform::fileprovider::ItemCompletion completionHandler) override;
    // The item's contents in a file the host wrote; asks for the version's revision when the
    // version names one.
    Progress fetchContents(const ItemIdentifier& identifier,
                           const std::optional<platform::fileprovider::ItemVersion>& version,
                           const platform::fileprovider::Request& request,
                           platform::fileprovider::FetchCompletion completionHandler) override;

    // A new folder, or a new file whose contents are staged first. Links and alias files are
    // refused.
    Progress createItem(const platform::fileprovider::FileProviderItem& itemTemplate,
                        ItemFields fields, const std::optional<platform::URL>& contents,
                        platform::fileprovider::CreateItemOptions options,
                        const platform::fileprovider::Request& request,
                        platform::fileprovider::ChangeCompletion completionHandler) override;
    // A rename, move or new contents; a move to the trash deletes; a change of nothing the host
    // keeps only looks the item up.
    Progress modifyItem(const platform::fileprovider::FileProviderItem& item,
                        const platform::fileprovider::ItemVersion& baseVersion,
                        ItemFields changedFields, const std::optional<platform::URL>& contents,
                        platform::fileprovider::ModifyItemOptions options,
                        const platform::fileprovider::Request& request,
                        platform::fileprovider::ChangeCompletion completionHandler) override;
    // An item the host no longer knows counts as deleted.
    Progress deleteItem(const ItemIdentifier& identifier,
                        const platform::fileprovider::ItemVersion& baseVersion,
                        platform::fileprovider::DeleteItemOptions options,
                        const platform::fileprovider::Request& request,
                        platform::fileprovider::ErrorCompletion completionHandler) override;

    // One of the six actions on the selected items, in requests of at most 256 of them; done when
    // all are answered, failed with the first failure in the selection's order. Any other
    // identifier is refused unsent.
    Progress performAction(std::string_view actionIdentifier,
                           const std::vector<ItemIdentifier>& itemIdentifiers,
                           platform::fileprovider::ErrorCompletion completionHandler) override;

    // Reads the whole materialized set from the domain's manager and sends it in one request. A
    // set that cannot be read to the end, or whose request would be over the request limit, is
    // not reported; the extension's log says why.
    void materializedItemsDidChange(platform::UniqueFunction<void()> completionHandler) override;

    const Domain& domain() const { return domain_; }
    const std::shared_ptr<Client>& client() const { return client_; }
    const std::optional<std::filesystem::path>& group() const { return group_; }
    // True until the host's hello reply says otherwise for this domain.
    bool writable() const { return writable_.load(); }

  private:
    FileProviderExtension(Domain domain, const platform::Bundle& bundle,
                          const platform::FileManager& fileManager);
    void sayHello();
    void settleWritable(const providerkit::ProviderReply& reply);
    // Copies `contents` into the staging directory under a new name; the copy's path.
    platform::Result<std::string> stage(const platform::URL& contents) const;
    // Sends a create, modify or item request whose reply carries the item; the staged copy, if
    // any, is removed unless the change succeeds.
    void sendChange(providerkit::ProviderRequest request, std::optional<std::string> staged,
                    Progress progress, platform::fileprovider::ChangeCompletion completion);

    const Domain domain_;
    std::optional<std::filesystem::path> group_;
    std::shared_ptr<Client> client_;
    const platform::Logger log_{"com.quorvane.drive.provider", "extension"};
    std::atomic<bool> writable_{true};
};

}  // namespace qelfiles
