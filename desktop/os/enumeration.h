#pragma once

// Walking an enumeration as the framework does, for `qeldrive files` and `qeldrive mount`: one
// page's (or one change batch's) answer collected from the observer calls, and the rule that ends
// a listing whose cursor does not move or never ends. Each observer hands its answer, once, to a
// function that runs on the extension's queue: what it does there is its caller's choice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/item.h"

namespace qeldrive {

// The most pages one listing reads: far more than any folder needs (at the usual 200 items a
// page, four million items), so only a host whose cursor never ends reaches it.
inline constexpr std::size_t pageBound = 20000;

// The front end's own errors, for answers that would keep it going for ever.
inline constexpr std::string_view frontEndErrorDomain = "com.quorvane.drive.qeldrive";
enum class FrontEndErrorCode : std::int64_t {
    cursorStuck = 1,   // a next page or anchor that does not move forward
    tooManyPages = 2,  // a listing past `pageBound` pages
    notReported = 3,   // a report the extension did not make; the reason under `reasonKey`
};
platform::Error frontEndError(FrontEndErrorCode code);
// The user-info key of a front-end error's reason, when it has one.
inline constexpr std::string_view reasonKey = "NSLocalizedDescription";

// One page of a listing.
struct PageAnswer {
    platform::fileprovider::Items items;
    std::optional<platform::fileprovider::Page> next;  // none: the last page
    std::optional<platform::Error> error;
};

class PageObserver final : public platform::fileprovider::EnumerationObserver {
  public:
    using Done = std::function<void(PageAnswer)>;
    explicit PageObserver(Done done, std::optional<std::int64_t> pageSize = std::nullopt)
        : done_(std::move(done)), pageSize_(pageSize) {}

    void didEnumerateItems(platform::fileprovider::Items items) override;
    void finishEnumeratingUpToPage(std::optional<platform::fileprovider::Page> next) override;
    void finishEnumeratingWithError(platform::Error error) override;
    std::optional<std::int64_t> suggestedPageSize() const override { return pageSize_; }

  private:
    void finish(PageAnswer answer);

    Done done_;
    const std::optional<std::int64_t> pageSize_;
    std::mutex mutex_;
    platform::fileprovider::Items items_;
};

// Where a listing is: the page to ask for, and what comes after an answer.
class PageWalk {
  public:
    const platform::fileprovider::Page& page() const { return page_; }
    // After the answer to page(): true when `next` is to be asked for (it is page() now), false
    // at the end; an error for a next page equal to the one just asked for (answered the same way
    // for ever) or a listing past `pageBound` pages.
    platform::Result<bool> advance(std::optional<platform::fileprovider::Page> next);

  private:
    platform::fileprovider::Page page_ = platform::fileprovider::Page::initialPageSortedByName();
    std::size_t asked_ = 1;
};

// One batch of the working set's changes.
struct ChangeBatch {
    platform::fileprovider::Items updated;
    std::vector<platform::fileprovider::ItemIdentifier> deleted;
    platform::fileprovider::SyncAnchor anchor;
    bool moreComing = false;
};

class BatchObserver final : public platform::fileprovider::ChangeObserver {
  public:
    using Done = std::function<void(platform::Result<ChangeBatch>)>;
    explicit BatchObserver(Done done, std::optional<std::int64_t> batchSize = std::nullopt)
        : done_(std::move(done)), batchSize_(batchSize) {}

    void didUpdateItems(platform::fileprovider::Items items) override;
    void didDeleteItemsWithIdentifiers(
        std::vector<platform::fileprovider::ItemIdentifier> identifiers) override;
    void finishEnumeratingChangesUpToSyncAnchor(platform::fileprovider::SyncAnchor anchor,
                                                bool moreComing) override;
    void finishEnumeratingWithError(platform::Error error) override;
    std::optional<std::int64_t> suggestedBatchSize() const override { return batchSize_; }

  private:
    void finish(platform::Result<ChangeBatch> answer);

    Done done_;
    const std::optional<std::int64_t> batchSize_;
    std::mutex mutex_;
    ChangeBatch batch_;
};

}  // namespace qeldrive
