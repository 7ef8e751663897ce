#pragma once

// Stand-in for NSFileProviderManager: the framework's object for one domain. The extension asks
// it for the materialized-items enumerator. Which manager serves which domain is settled by
// whoever plays the framework (the front end, a test) through setManagerForDomain.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"

namespace platform::fileprovider {

class FileProviderManager {
  public:
    // A manager whose materialized set is empty until setMaterializedItems.
    explicit FileProviderManager(FileProviderDomain domain);
    virtual ~FileProviderManager() = default;
    FileProviderManager(const FileProviderManager&) = delete;
    FileProviderManager& operator=(const FileProviderManager&) = delete;

    // The manager registered for the domain's identifier, or none.
    static std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain);
    // Registers `manager` under its domain's identifier, replacing any other; nullptr removes the
    // one registered for `domainIdentifier`.
    static void setManagerForDomain(const std::string& domainIdentifier,
                                    std::shared_ptr<FileProviderManager> manager);

    const FileProviderDomain& domain() const { return domain_; }

    // The items whose contents are on disk, as the framework knows them, served `pageSize` to a
    // page (at least one).
    void setMaterializedItems(Items items, std::size_t pageSize = 100);

    // An enumerator over the materialized set as it is now.
    virtual std::shared_ptr<FileProviderEnumerator> enumeratorForMaterializedItems();

  private:
    const FileProviderDomain domain_;
    std::mutex mutex_;
    Items items_;
    std::size_t pageSize_ = 100;
};

// Serves a fixed list of items page by page, answering each call before it returns. A call made
// on the same thread from inside one of its answers (an observer asking for the next page as it
// is told of it) is answered right after that answer returns, so reading any number of pages
// this way does not deepen the stack. A page is the decimal index of its first item; any other
// page (the empty page, the framework's starting pages) starts at the beginning. There are no
// changes: enumerateChanges finishes at the anchor it was given, and the current anchor is empty.
class ItemListEnumerator final : public FileProviderEnumerator {
  public:
    ItemListEnumerator(Items items, std::size_t pageSize);

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer,
                        const Page& startingAt) override;
    void enumerateChanges(std::shared_ptr<ChangeObserver> observer,
                          const SyncAnchor& from) override;
    void currentSyncAnchor(AnchorCompletion completion) override;

  private:
    // Shared with the pages still waiting to be answered.
    const std::shared_ptr<const Items> items_;
    const std::size_t pageSize_;
};

}  // namespace platform::fileprovider
