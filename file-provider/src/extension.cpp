#include "qelfiles/extension.h"

#include <algorithm>
#include <limits>

#include "platform/fileprovider/errors.h"
#include "platform/fileprovider/manager.h"
#include "providerkit/changes.h"
#include "qelfiles/collector.h"
#include "qelfiles/enumerator.h"
#include "qelfiles/item.h"
#include "qelfiles/provider_error.h"

namespace qelfiles {

using platform::fileprovider::ErrorCompletion;
using platform::fileprovider::FetchCompletion;
using platform::fileprovider::FileProviderErrorCode;
using platform::fileprovider::ItemCompletion;
using providerkit::ProviderReply;
namespace request = providerkit::request;

std::shared_ptr<FileProviderExtension> FileProviderExtension::create(Domain domain) {
    // Takes the group identifier and the container from the running bundle; the other overload
    // lets a caller supply its own bundle and file manager.
    return create(std::move(domain), platform::Bundle::main(),
                  platform::FileManager::defaultManager());
}

std::shared_ptr<FileProviderExtension> FileProviderExtension::create(
    Domain domain, const platform::Bundle& bundle, const platform::FileManager& fileManager) {
    // The hello has to wait until a shared_ptr owns the object. Sent from the constructor, its
    // handler would hold an empty weak pointer and the reply would be dropped.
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
    // A missing key and a value that is not a string are treated alike: the extension has no group
    // container.
    if (groupId && groupId->isString()) {
        group_ = fileManager.containerURLForSecurityApplicationGroupIdentifier(groupId->string);
    }
    // The client is made even without a container, with an empty path, so the other methods can
    // use client_ without a null check.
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
    // The first entry for this domain decides. For domain D, a list holding D with writable false
    // stores false.
    for (const providerkit::DomainInfo& info : *reply.domains) {
        if (info.domain == domain_.identifier) {
            writable_.store(info.writable);
            return;
        }
    }
    // The host sent a list that does not name this domain, which counts as writable. This differs
    // from a reply with no list, which changes nothing.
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
    // The trash is never listed: the framework is told that it does not exist, and the host is not
    // asked.
    if (container == ItemIdentifier::trashContainer()) {
        return platform::fileprovider::fileProviderError(FileProviderErrorCode::noSuchItem);
    }
    // Asked at the moment items are made; an extension that is gone no longer says otherwise.
    auto writable = [weak = weak_from_this()] {
        auto self = weak.lock();
        return self ? self->writable() : true;
    };
    // The container is turned into its wire form once, here. The enumerator gets its own share of
    // the client, so it can outlive the extension.
    return std::shared_ptr<platform::fileprovider::FileProviderEnumerator>(
        Enumerator::create(wire(container), domain_.identifier, client_, std::move(writable)));
}

// Looks up a single item. On failure the progress stays at 0 of 1 and the completion gets the
// error; on success it is advanced before the completion runs.
FileProviderExtension::Progress FileProviderExtension::item(const ItemIdentifier& identifier,
                                                            const platform::fileprovider::Request&,
                                                            ItemCompletion completionHandler) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    client_->call(request::item(domain_.identifier, wire(identifier)),
                  [weak = weak_from_this(), completion = std::move(completionHandler),
                   progress](ProviderReply reply) mutable {
                      auto self = weak.lock();
                      // Judged by what the reply carries, not by `ok`.
                      if (!self || !reply.item) {
                          completion(nullptr, providerError(reply));
                          return;
                      }
                      progress->setCompletedUnitCount(1);
                      completion(
                          std::make_shared<const Item>(std::move(*reply.item), self->writable()),
                          std::nullopt);
                  });
    return progress;
}

FileProviderExtension::Progress FileProviderExtension::fetchContents(
    const ItemIdentifier& identifier,
    const std::optional<platform::fileprovider::ItemVersion>& version,
    const platform::fileprovider::Request&, FetchCompletion completionHandler) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    std::optional<std::string> revision;
    // The content version is the one Item::itemVersion gave out, so the revision can be read back
    // from it. Without a version no revision is passed on.
    if (version) revision = providerkit::revision(version->contentVersion);
    client_->call(request::fetch(domain_.identifier, wire(identifier), std::move(revision)),
                  [weak = weak_from_this(), completion = std::move(completionHandler),
                   progress](ProviderReply reply) mutable {
                      auto self = weak.lock();
                      // Both parts are needed: the path for the file's URL and the item to
                      // describe what was fetched. A reply with just one of them is a failure.
                      if (!self || !reply.path || !reply.item) {
                          completion(std::nullopt, nullptr, providerError(reply));
                          return;
                      }
                      progress->setCompletedUnitCount(1);
                      completion(
                          platform::URL::fileURLWithPath(std::move(*reply.path)),
                          std::make_shared<const Item>(std::move(*reply.item), self->writable()),
                          std::nullopt);
                  });
    return progress;
}

FileProviderExtension::Progress FileProviderExtension::performAction(
    std::string_view actionIdentifier, const std::vector<ItemIdentifier>& itemIdentifiers,
    ErrorCompletion completionHandler) {
    auto progress = platform::Progress::withTotalUnitCount(1);
    std::optional<providerkit::FinderAction> action =
        providerkit::finderActionWithIdentifier(actionIdentifier);
    if (!action) {
        completionHandler(
            platform::fileprovider::fileProviderError(FileProviderErrorCode::cannotSynchronize));
        return progress;
    }
    std::vector<std::string> ids;
    ids.reserve(itemIdentifiers.size());
    for (const ItemIdentifier& identifier : itemIdentifiers) {
        ids.push_back(wire(identifier));
    }
    // The whole selection goes out, maxActionIds identifiers a request, in order; an empty one as
    // one request with no identifiers. The action is done once every request is answered. The
    // replies all run on the client's queue, so what they share needs no lock, and nothing of
    // the extension.
    struct Batches {
        std::size_t unanswered = 0;
        // The failure of the earliest request that failed, by its place in the selection.
        std::size_t failedAt = 0;
        std::optional<platform::Error> error;
        ErrorCompletion completion;
        Progress progress;
    };
    const std::size_t count = std::max<std::size_t>(
        1, (ids.size() + providerkit::maxActionIds - 1) / providerkit::maxActionIds);
    auto batches = std::make_shared<Batches>();
    batches->unanswered = count;
    batches->completion = std::move(completionHandler);
    batches->progress = progress;
    for (std::size_t index = 0; index < count; ++index) {
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                             ids.size(), index * providerkit::maxActionIds));
        const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                            ids.size(), (index + 1) * providerkit::maxActionIds));
        client_->call(
            request::action(domain_.identifier, *action, std::vector<std::string>(first, last)),
            [batches, index](ProviderReply reply) {
                if (!reply.ok && (!batches->error || index < batches->failedAt)) {
                    batches->failedAt = index;
                    batches->error = providerError(reply);
                }
                if (--batches->unanswered > 0) return;
                batches->progress->setCompletedUnitCount(1);
                batches->completion(std::move(batches->error));
            });
    }
    return progress;
}

void FileProviderExtension::materializedItemsDidChange(
    platform::UniqueFunction<void()> completionHandler) {
    auto manager = platform::fileprovider::FileProviderManager::managerForDomain(domain_);
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator;
    if (manager) enumerator = manager->enumeratorForMaterializedItems();
    // Without a set to read there is nothing to report.
    if (!enumerator) {
        completionHandler();
        return;
    }
    auto collector =
        Collector::create([weak = weak_from_this(), completion = std::move(completionHandler)](
                              platform::Result<std::vector<std::string>> read) mutable {
            auto self = weak.lock();
            if (!self) {
                completion();
                return;
            }
            // Part of the set is not the set: the host would take the rest as not on disk.
            // Nothing goes out, and the next change reads the whole set again.
            if (!read) {
                self->log_.error("materialized set not read (%{public}s %{public}ld); not reported",
                                 read.error().domain, static_cast<long>(read.error().code));
                completion();
                return;
            }
            std::vector<std::string> ids = std::move(read.value());
            const long items = static_cast<long>(ids.size());
            self->log_.info("materialized %{public}ld items", items);
            auto report = request::materialized(self->domain_.identifier, std::move(ids));
            // Known now so that the client's refusal below can be told apart: a line it can
            // encode and still will not send is over the request limit. The client answers a
            // malformed reply naming the request with the same refusal, after sending it; only a
            // line that the request's id (19 digits at most where this one has the 1 of id 0)
            // could take past the limit may have been refused for its size.
            const std::optional<std::string> line = report.line();
            const bool mayBeTooLong =
                line && line->size() + std::numeric_limits<std::int64_t>::digits10 >
                            static_cast<std::size_t>(providerkit::maxRequestBytes);
            // The host's answer changes nothing: the report is done either way. The host
            // replaces its set with each report, so one too large for a request is not split;
            // it is lost, and said so.
            self->client_->call(std::move(report), [log = self->log_, items, mayBeTooLong,
                                                    completion = std::move(completion)](
                                                       ProviderReply reply) mutable {
                if (!reply.id && reply.failure() == providerkit::ProviderFailure::invalid &&
                    mayBeTooLong) {
                    log.error(
                        "materialized set of %{public}ld items is over the request limit of "
                        "%{public}ld bytes; not reported",
                        items, static_cast<long>(providerkit::maxRequestBytes));
                }
                completion();
            });
        });
    // The collector and the enumerator keep each other alive until the set has been read.
    collector->run(std::move(enumerator));
}

}  // namespace qelfiles
