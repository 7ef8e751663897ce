#include "qelfiles/extension.h"

#include "platform/fileprovider/errors.h"
#include "qelfiles/enumerator.h"
#include "qelfiles/item.h"

namespace qelfiles {

using providerkit::ProviderReply;

std::shared_ptr<FileProviderExtension> FileProviderExtension::create(Domain domain) {
    return create(std::move(domain), platform::Bundle::main(),
                  platform::FileManager::defaultManager());
}

std::shared_ptr<FileProviderExtension> FileProviderExtension::create(
    Domain domain, const platform::Bundle& bundle, const platform::FileManager& fileManager) {
    std::shared_ptr<FileProviderExtension> extension(
        new FileProviderExtension(std::move(domain), bundle, fileManager));
    extension->sayHello();
    return extension;
}

FileProviderExtension::FileProviderExtension(Domain domain, const platform::Bundle& bundle,
                                             const platform::FileManager& fileManager)
    : domain_(std::move(domain)) {
    std::optional<platform::PropertyValue> groupId =
        bundle.objectForInfoDictionaryKey(appGroupInfoKey);
    if (groupId && groupId->isString()) {
        group_ = fileManager.containerURLForSecurityApplicationGroupIdentifier(groupId->string);
    }
    std::string socketPath = group_ ? (*group_ / providerSocketName).string() : std::string();
    client_ = Client::create(std::move(socketPath));
}

void FileProviderExtension::sayHello() {
    client_->call(providerkit::request::hello(), [weak = weak_from_this()](ProviderReply reply) {
        if (auto self = weak.lock()) self->settleWritable(reply);
    });
}

void FileProviderExtension::settleWritable(const ProviderReply& reply) {
    // Only the domain list counts: failure replies (the client's own included) carry none and
    // leave the flag as it is.
    if (!reply.domains) return;
    for (const providerkit::DomainInfo& info : *reply.domains) {
        if (info.domain == domain_.identifier) {
            writable_.store(info.writable);
            return;
        }
    }
    writable_.store(true);
}

void FileProviderExtension::invalidate() {
    client_->close();
}

platform::Result<std::shared_ptr<platform::fileprovider::FileProviderEnumerator>>
FileProviderExtension::enumerator(const platform::fileprovider::ItemIdentifier& container,
                                  const platform::fileprovider::Request&) {
    using platform::fileprovider::FileProviderErrorCode;
    using platform::fileprovider::ItemIdentifier;
    if (container == ItemIdentifier::trashContainer()) {
        return platform::fileprovider::fileProviderError(FileProviderErrorCode::noSuchItem);
    }
    // Asked at the moment items are made; an extension that is gone no longer says otherwise.
    auto writable = [weak = weak_from_this()] {
        auto self = weak.lock();
        return self ? self->writable() : true;
    };
    return std::shared_ptr<platform::fileprovider::FileProviderEnumerator>(
        Enumerator::create(wire(container), domain_.identifier, client_, std::move(writable)));
}

}  // namespace qelfiles
