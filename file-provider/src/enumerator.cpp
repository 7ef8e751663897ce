/*
 * Turns a container's listing, change and anchor requests into calls on a shared client and hands
 * the replies to the framework's observers. The listing and change callbacks hold the enumerator
 * weakly and the observer strongly, so an observer is still finished, with an error, when the
 * enumerator has gone before its reply. Wire items become framework items with the writable flag
 * asked for at that moment. Items go out first and the observer is finished after them, with the
 * next position or, for a listing whose cursor cannot be used, an error.
 */
#include "qelfiles/enumerator.h"

#include <utility>

#include "platform/fileprovider/errors.h"
#include "providerkit/paging.h"
#include "qelfiles/item.h"
#include "qelfiles/provider_error.h"

namespace qelfiles {

using platform::fileprovider::ChangeObserver;
using platform::fileprovider::EnumerationObserver;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::Page;
using platform::fileprovider::SyncAnchor;
using providerkit::ProviderReply;
namespace request = providerkit::request;

// Instances have to be owned by a shared_ptr: the callbacks take weak_from_this(), which is empty
// on an object no shared_ptr owns, and listings would then end in an error.
std::shared_ptr<Enumerator> Enumerator::create(std::string container, std::string domain,
                                               std::shared_ptr<Client> client,
                                               std::function<bool()> writable) {
    return std::shared_ptr<Enumerator>(new Enumerator(std::move(container), std::move(domain),
                                                      std::move(client), std::move(writable)));
}

Enumerator::Enumerator(std::string container, std::string domain, std::shared_ptr<Client> client,
                       std::function<bool()> writable)
    : container_(std::move(container)),
      domain_(std::move(domain)),
      client_(std::move(client)),
      writable_(std::move(writable)) {}

// Requests in flight still run to their answer. The client is shared with the extension, whose own
// invalidate() closes it.
void Enumerator::invalidate() {}

platform::fileprovider::Items Enumerator::items(
    std::vector<providerkit::WireItem> wireItems) const {
    // Read once per batch, so the items of one reply agree even if the flag changes meanwhile.
    const bool writable = writable_();
    platform::fileprovider::Items out;
    out.reserve(wireItems.size());
    for (providerkit::WireItem& w : wireItems) {
        out.push_back(std::make_shared<const Item>(std::move(w), writable));
    }
    return out;
}

void Enumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer,
                                const Page& startingAt) {
    const std::int64_t size = observer->suggestedPageSize().value_or(providerkit::defaultPageSize);
    // A page that is no cursor of the host's (the framework's starting pages among them) asks
    // for the first page.
    auto req =
        request::list(domain_, container_, providerkit::pageToken(startingAt.rawValue), size);
    client_->call(std::move(req),
                  [weak = weak_from_this(), observer = std::move(observer)](ProviderReply reply) {
                      // Locked for the whole callback, because items() and refused() below use the
                      // enumerator's members.
                      auto self = weak.lock();
                      // A listing is judged by whether it carries items, not by `ok`.
                      if (!self || !reply.items) {
                          // With the enumerator gone, even a reply that carries items ends as an
                          // error.
                          observer->finishEnumeratingWithError(providerError(reply));
                          return;
                      }
                      observer->didEnumerateItems(self->items(std::move(*reply.items)));
                      // The page's items are already delivered here. refused() has finished the
                      // observer when it returns true, so going on would finish it twice.
                      if (reply.next && self->refused(*reply.next, *observer)) return;
                      std::optional<Page> next;
                      if (reply.next) next = Page{std::move(*reply.next)};
                      observer->finishEnumeratingUpToPage(std::move(next));
                  });
}

// Returns true after finishing the observer with an error, and the caller must then stop; false
// leaves the observer untouched.
bool Enumerator::refused(const std::string& next, EnumerationObserver& observer) const {
    // A cursor that would not come back as itself (empty, too long, or holding a control
    // character) would have the next page start the listing again, for ever.
    if (providerkit::pageToken(next)) return false;
    log_.error("host cursor of %{public}ld bytes cannot be handed back; listing ended",
               static_cast<long>(next.size()));
    observer.finishEnumeratingWithError(platform::fileprovider::fileProviderError(
        platform::fileprovider::FileProviderErrorCode::cannotSynchronize));
    return true;
}

void Enumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer,
                                  const SyncAnchor& from) {
    // Other containers report no changes without asking the host: the caller gets its own anchor
    // back, with nothing more to come.
    if (container_ != providerkit::workingSetWire) {
        observer->finishEnumeratingChangesUpToSyncAnchor(from, false);
        return;
    }
    const std::int64_t size = observer->suggestedBatchSize().value_or(providerkit::defaultPageSize);
    auto req = request::changes(domain_, providerkit::anchorToken(from.rawValue), size);
    // The starting anchor is captured by value, since the reference need not outlive this call and
    // the reply may have to fall back on it.
    client_->call(std::move(req), [weak = weak_from_this(), observer = std::move(observer),
                                   from](ProviderReply reply) mutable {
        auto self = weak.lock();
        // Judged by `ok`, unlike a listing: updates, deletions and anchor may each be missing from
        // a good reply.
        if (!self || !reply.ok) {
            observer->finishEnumeratingWithError(providerError(reply));
            return;
        }
        // Checked before anything is delivered, so no updates or deletions precede the expiry
        // error.
        if (reply.expired.value_or(false)) {
            observer->finishEnumeratingWithError(platform::fileprovider::fileProviderError(
                platform::fileprovider::FileProviderErrorCode::syncAnchorExpired));
            return;
        }
        if (reply.updated && !reply.updated->empty()) {
            observer->didUpdateItems(self->items(std::move(*reply.updated)));
        }
        if (reply.deleted && !reply.deleted->empty()) {
            std::vector<ItemIdentifier> deleted;
            deleted.reserve(reply.deleted->size());
            for (const std::string& id : *reply.deleted) {
                deleted.push_back(identifier(id));
            }
            observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        }
        // A reply without an anchor leaves the position where it started.
        SyncAnchor next = reply.anchor ? SyncAnchor{std::move(*reply.anchor)} : std::move(from);
        observer->finishEnumeratingChangesUpToSyncAnchor(std::move(next),
                                                         reply.more.value_or(false));
    });
}

// The callback captures nothing of the enumerator, so the completion still gets the host's anchor
// after the enumerator has gone.
void Enumerator::currentSyncAnchor(AnchorCompletion completion) {
    // Any reply without an anchor, a failure included, means no anchor.
    client_->call(request::anchor(domain_),
                  [completion = std::move(completion)](ProviderReply reply) mutable {
                      std::optional<SyncAnchor> anchor;
                      if (reply.anchor) anchor = SyncAnchor{std::move(*reply.anchor)};
                      completion(std::move(anchor));
                  });
}

}  // namespace qelfiles
