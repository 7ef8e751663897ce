#pragma once

// Lists a container page by page, the working set's changes since an anchor, and the current
// anchor, each call as one request to the host. Keeps no listing and no position of its own: the
// position lives in the page or anchor the framework hands back.

#include <functional>
#include <memory>
#include <string>

#include "platform/fileprovider/enumeration.h"
#include "platform/log.h"
#include "qelfiles/client.h"

namespace qelfiles {

// All fields are constant, so the framework may call from any thread at once. Replies are handled
// on the client's queue; each holds its observer strongly and the enumerator weakly, so an
// observer is answered even when the enumerator is gone.
class Enumerator final : public platform::fileprovider::FileProviderEnumerator,
                         public std::enable_shared_from_this<Enumerator> {
  public:
    // `container`: the wire identifier listed; `writable`: asked once per reply that carries
    // items, for the capabilities they get.
    static std::shared_ptr<Enumerator> create(std::string container, std::string domain,
                                              std::shared_ptr<Client> client,
                                              std::function<bool()> writable);

    const std::string& container() const { return container_; }
    const std::string& domain() const { return domain_; }

    // Requests already sent are not cancelled; their observers are still answered.
    void invalidate() override;
    // A host cursor that the framework could not hand back unchanged ends the listing with
    // cannot-synchronize, after the page's items.
    void enumerateItems(std::shared_ptr<platform::fileprovider::EnumerationObserver> observer,
                        const platform::fileprovider::Page& startingAt) override;
    // Only the working set has changes; any other container finishes at once, asking nothing.
    void enumerateChanges(std::shared_ptr<platform::fileprovider::ChangeObserver> observer,
                          const platform::fileprovider::SyncAnchor& from) override;
    void currentSyncAnchor(AnchorCompletion completion) override;

  private:
    Enumerator(std::string container, std::string domain, std::shared_ptr<Client> client,
               std::function<bool()> writable);
    platform::fileprovider::Items items(std::vector<providerkit::WireItem> wireItems) const;
    // Ends the listing with cannot-synchronize when `next` is no cursor the framework could hand
    // back unchanged; true when it did.
    bool refused(const std::string& next,
                 platform::fileprovider::EnumerationObserver& observer) const;

    const std::string container_;
    const std::string domain_;
    const std::shared_ptr<Client> client_;
    const std::function<bool()> writable_;
    const platform::Logger log_{"com.quorvane.drive.provider", "extension"};
};

}  // namespace qelfiles
