/*
 * Gathers the pieces an enumeration reports into one answer and hands it to a callback once. Items
 * or changes accumulate under a mutex until a finish call takes them, and later finish calls find
 * no callback and do nothing. A page walk then decides from the next cursor whether the listing
 * goes on.
 */
#include "enumeration.h"

#include <iterator>
#include <utility>

namespace qeldrive {

namespace fp = platform::fileprovider;

platform::Error frontEndError(FrontEndErrorCode code) {
    return platform::Error{std::string(frontEndErrorDomain), static_cast<std::int64_t>(code), {}};
}

void PageObserver::didEnumerateItems(fp::Items items) {
    std::lock_guard lock(mutex_);
    items_.insert(items_.end(), std::make_move_iterator(items.begin()),
                  std::make_move_iterator(items.end()));
}

void PageObserver::finishEnumeratingUpToPage(std::optional<fp::Page> next) {
    finish(PageAnswer{{}, std::move(next), std::nullopt});
}

void PageObserver::finishEnumeratingWithError(platform::Error error) {
    finish(PageAnswer{{}, std::nullopt, std::move(error)});
}

// Items gathered so far go out with an error too, not just with a finished page. The callback is
// cleared explicitly, as a moved-from std::function has no specified state, and runs after the
// lock is released so it may call back into the observer.
void PageObserver::finish(PageAnswer answer) {
    Done done;
    {
        std::lock_guard lock(mutex_);
        answer.items = std::move(items_);
        items_.clear();
        done = std::move(done_);
        done_ = nullptr;
    }
    if (done) done(std::move(answer));
}

// asked_ starts at 1 for the initial page, so a further cursor after the answer to page 20000 is
// refused. On an error page() stays as it was.
platform::Result<bool> PageWalk::advance(std::optional<fp::Page> next) {
    if (!next) return false;
    if (*next == page_) return frontEndError(FrontEndErrorCode::cursorStuck);
    if (asked_ == pageBound) return frontEndError(FrontEndErrorCode::tooManyPages);
    page_ = std::move(*next);
    ++asked_;
    return true;
}

void BatchObserver::didUpdateItems(fp::Items items) {
    std::lock_guard lock(mutex_);
    batch_.updated.insert(batch_.updated.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
}

void BatchObserver::didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) {
    std::lock_guard lock(mutex_);
    batch_.deleted.insert(batch_.deleted.end(), std::make_move_iterator(identifiers.begin()),
                          std::make_move_iterator(identifiers.end()));
}

void BatchObserver::finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool moreComing) {
    ChangeBatch batch;
    {
        std::lock_guard lock(mutex_);
        batch = std::move(batch_);
    }
    batch.anchor = std::move(anchor);
    batch.moreComing = moreComing;
    finish(std::move(batch));
}

// Unlike a page, a failed batch carries the error alone; the changes gathered before it are not
// delivered.
void BatchObserver::finishEnumeratingWithError(platform::Error error) {
    finish(std::move(error));
}

void BatchObserver::finish(platform::Result<ChangeBatch> answer) {
    Done done;
    {
        std::lock_guard lock(mutex_);
        done = std::move(done_);
        done_ = nullptr;
    }
    if (done) done(std::move(answer));
}

}  // namespace qeldrive
