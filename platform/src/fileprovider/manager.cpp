/*
 * Keeps a process-wide table of managers by domain identifier and serves a manager's item list
 * page by page. An enumerator holds its own snapshot of the list, so setting new items affects
 * only enumerators made afterwards. Asking for items queues a request, and the outermost call on
 * the thread answers the queue in order. Each answer gives the observer a slice, then the next
 * page, whose value is the decimal index of the first item not yet sent.
 */
#include "platform/fileprovider/manager.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>

namespace platform::fileprovider {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<FileProviderManager>> managers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

FileProviderManager::FileProviderManager(FileProviderDomain domain) : domain_(std::move(domain)) {}

std::shared_ptr<FileProviderManager> FileProviderManager::managerForDomain(
    const FileProviderDomain& domain) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.managers.find(domain.identifier);
    return found == r.managers.end() ? nullptr : found->second;
}

// A null manager removes the entry. Callers that looked the old one up earlier still share
// ownership of it.
void FileProviderManager::setManagerForDomain(const std::string& domainIdentifier,
                                              std::shared_ptr<FileProviderManager> manager) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (manager) {
        r.managers[domainIdentifier] = std::move(manager);
    } else {
        r.managers.erase(domainIdentifier);
    }
}

void FileProviderManager::setMaterializedItems(Items items, std::size_t pageSize) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
    // With a size of zero the next page would equal the current one and paging would never end.
    pageSize_ = std::max<std::size_t>(pageSize, 1);
}

std::shared_ptr<FileProviderEnumerator> FileProviderManager::enumeratorForMaterializedItems() {
    std::lock_guard lock(mutex_);
    return std::make_shared<ItemListEnumerator>(items_, pageSize_);
}

namespace {

// A page asked of an ItemListEnumerator and not answered yet.
struct PageRequest {
    // Shared, so the list outlives the enumerator if the observer drops it before the answer is
    // done.
    std::shared_ptr<const Items> items;
    std::size_t pageSize;
    std::shared_ptr<EnumerationObserver> observer;
    Page page;
};

void answer(const PageRequest& request) {
    const Items& items = *request.items;
    std::size_t start = 0;
    const std::string& raw = request.page.rawValue;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), start);
    // A page that is not wholly a number within the list starts from the beginning. With 5 items,
    // "7" restarts at 0, while "5" gives an empty last page.
    if (ec != std::errc() || end != raw.data() + raw.size() || start > items.size()) start = 0;
    const std::size_t stop = std::min(items.size(), start + request.pageSize);
    request.observer->didEnumerateItems(Items(items.begin() + static_cast<std::ptrdiff_t>(start),
                                              items.begin() + static_cast<std::ptrdiff_t>(stop)));
    std::optional<Page> next;
    // With 5 items and a size of 2, the next pages are "2", then "4", then none.
    if (stop < items.size()) next = Page{std::to_string(stop)};
    request.observer->finishEnumeratingUpToPage(std::move(next));
}

// Pages asked for on this thread while one is being answered, in the order asked.
thread_local std::deque<PageRequest> waitingPages;
thread_local bool answering = false;

}  // namespace

ItemListEnumerator::ItemListEnumerator(Items items, std::size_t pageSize)
    : items_(std::make_shared<const Items>(std::move(items))),
      pageSize_(std::max<std::size_t>(pageSize, 1)) {}

void ItemListEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer,
                                        const Page& startingAt) {
    waitingPages.push_back(PageRequest{items_, pageSize_, std::move(observer), startingAt});
    // Asked from inside an answer: the call below on the stack takes it up once that answer
    // returns, instead of nesting one more answer per page.
    if (answering) return;
    answering = true;
    // Also runs when an observer throws; otherwise the flag would stay set and later requests on
    // this thread would only be queued.
    struct Done {
        ~Done() {
            answering = false;
            waitingPages.clear();
        }
    } done;
    while (!waitingPages.empty()) {
        PageRequest request = std::move(waitingPages.front());
        waitingPages.pop_front();
        answer(request);
    }
}

void ItemListEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer,
                                          const SyncAnchor& from) {
    // The snapshot is constant, so no changes are reported and the caller gets its own anchor
    // back.
    observer->finishEnumeratingChangesUpToSyncAnchor(from, false);
}

void ItemListEnumerator::currentSyncAnchor(AnchorCompletion completion) {
    completion(SyncAnchor{});
}

}  // namespace platform::fileprovider
