#pragma once

// Stand-in for the FileProvider framework's enumeration: pages and sync anchors as byte strings,
// the enumerator protocol and the observers it answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fileprovider/item.h"
#include "platform/function.h"

namespace platform::fileprovider {

// NSFileProviderPage: opaque bytes, made by the provider except for the two starting pages.
struct Page {
    std::string rawValue;

    // Where the framework starts a listing. Their bytes are the framework's own and mean nothing
    // to a provider.
    static const Page& initialPageSortedByDate();
    static const Page& initialPageSortedByName();

    bool operator==(const Page&) const = default;
};

// NSFileProviderSyncAnchor: opaque bytes, always made by the provider.
struct SyncAnchor {
    std::string rawValue;

    bool operator==(const SyncAnchor&) const = default;
};

using Items = std::vector<std::shared_ptr<const FileProviderItem>>;

// NSFileProviderEnumerationObserver. A listing ends with exactly one of the two finishing calls.
class EnumerationObserver {
  public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(Items items) = 0;
    // With no page, the listing is complete.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
    // Optional: the page size the framework would like; none when it suggests nothing.
    virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

// NSFileProviderChangeObserver. A batch ends with exactly one of the two finishing calls.
class ChangeObserver {
  public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(Items items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
    // Optional: the batch size the framework would like; none when it suggests nothing.
    virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// NSFileProviderEnumerator. The framework may call from any thread, several calls at once; each
// observer and completion is answered exactly once, possibly later on another thread.
class FileProviderEnumerator {
  public:
    using AnchorCompletion = UniqueFunction<void(std::optional<SyncAnchor>)>;

    virtual ~FileProviderEnumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer,
                                const Page& startingAt) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer,
                                  const SyncAnchor& from) = 0;
    virtual void currentSyncAnchor(AnchorCompletion completion) = 0;
};

}  // namespace platform::fileprovider
