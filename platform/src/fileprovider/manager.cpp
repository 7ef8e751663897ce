#include "platform/fileprovider/manager.h"

#include <algorithm>
#include <charconv>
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
    pageSize_ = std::max<std::size_t>(pageSize, 1);
}

std::shared_ptr<FileProviderEnumerator> FileProviderManager::enumeratorForMaterializedItems() {
    std::lock_guard lock(mutex_);
    return std::make_shared<ItemListEnumerator>(items_, pageSize_);
}

ItemListEnumerator::ItemListEnumerator(Items items, std::size_t pageSize)
    : items_(std::move(items)), pageSize_(std::max<std::size_t>(pageSize, 1)) {}

void ItemListEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer,
                                        const Page& startingAt) {
    std::size_t start = 0;
    const std::string& raw = startingAt.rawValue;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), start);
    if (ec != std::errc() || end != raw.data() + raw.size() || start > items_.size()) start = 0;
    const std::size_t stop = std::min(items_.size(), start + pageSize_);
    observer->didEnumerateItems(Items(items_.begin() + static_cast<std::ptrdiff_t>(start),
                                      items_.begin() + static_cast<std::ptrdiff_t>(stop)));
    std::optional<Page> next;
    if (stop < items_.size()) next = Page{std::to_string(stop)};
    observer->finishEnumeratingUpToPage(std::move(next));
}

void ItemListEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer,
                                          const SyncAnchor& from) {
    observer->finishEnumeratingChangesUpToSyncAnchor(from, false);
}

void ItemListEnumerator::currentSyncAnchor(AnchorCompletion completion) {
    completion(SyncAnchor{});
}

}  // namespace platform::fileprovider
