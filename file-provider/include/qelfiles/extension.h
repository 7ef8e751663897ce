#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "providerkit/messages.h"
#include "qelfiles/client.h"

namespace qelfiles {

// Info.plist key naming the application group whose container holds the host app's sockets.
inline constexpr std::string_view appGroupInfoKey = "QelDriveAppGroup";
inline constexpr std::string_view providerSocketName = "provider.sock";

// The file-provider extension's principal class: one instance per domain, relaying the
// framework's calls to the host app through one Client.
class FileProviderExtension : public platform::fileprovider::ReplicatedExtension,
                              public std::enable_shared_from_this<FileProviderExtension> {
  public:
    using Domain = platform::fileprovider::FileProviderDomain;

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

    const Domain domain_;
    std::optional<std::filesystem::path> group_;
    std::shared_ptr<Client> client_;
    const platform::Logger log_{"com.quorvane.drive.provider", "extension"};
    std::atomic<bool> writable_{true};
};

}  // namespace qelfiles
