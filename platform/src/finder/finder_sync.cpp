/*
 * Keeps the state of a Finder extension in memory: watched directories, badges, the selection and
 * the targeted item. A badge takes two steps, an image and label registered under an identifier,
 * and a path mapped to that identifier. Getters return copies made under the controller's lock, so
 * callers can use them while other threads change the state.
 */
#include "platform/finder/finder_sync.h"

namespace platform::finder {

namespace {
std::mutex defaultMutex;
std::shared_ptr<FinderSyncController>& defaultSlot() {
    static std::shared_ptr<FinderSyncController> controller;
    return controller;
}
}  // namespace

// Creates the controller on first use, and again after setDefault was given null. Its lock is
// separate from the one inside each controller.
std::shared_ptr<FinderSyncController> FinderSyncController::defaultController() {
    std::lock_guard lock(defaultMutex);
    auto& slot = defaultSlot();
    if (!slot) slot = std::make_shared<FinderSyncController>();
    return slot;
}

void FinderSyncController::setDefault(std::shared_ptr<FinderSyncController> controller) {
    std::lock_guard lock(defaultMutex);
    defaultSlot() = std::move(controller);
}

void FinderSyncController::setDirectoryURLs(std::set<URL> urls) {
    std::lock_guard lock(mutex_);
    directories_ = std::move(urls);
}

std::set<URL> FinderSyncController::directoryURLs() const {
    std::lock_guard lock(mutex_);
    return directories_;
}

void FinderSyncController::setBadgeImage(std::shared_ptr<const appkit::Image> image,
                                         std::string label, std::string badgeIdentifier) {
    std::lock_guard lock(mutex_);
    registered_[std::move(badgeIdentifier)] = {std::move(image), std::move(label)};
}

// Badges are keyed by path alone, and an empty identifier removes the entry. The identifier need
// not be registered yet, as nothing is looked up here.
void FinderSyncController::setBadgeIdentifier(std::string badgeIdentifier, const URL& url) {
    std::lock_guard lock(mutex_);
    if (badgeIdentifier.empty()) {
        badges_.erase(url.path());
    } else {
        badges_[url.path()] = std::move(badgeIdentifier);
    }
}

std::vector<URL> FinderSyncController::selectedItemURLs() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

std::optional<URL> FinderSyncController::targetedURL() const {
    std::lock_guard lock(mutex_);
    return targeted_;
}

std::optional<FinderSyncController::Badge> FinderSyncController::registeredBadge(
    const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto found = registered_.find(identifier);
    if (found == registered_.end()) return std::nullopt;
    return found->second;
}

// An empty string means the path has no badge, which fits setBadgeIdentifier never storing an
// empty identifier.
std::string FinderSyncController::badgeIdentifier(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = badges_.find(path);
    return found == badges_.end() ? std::string() : found->second;
}

void FinderSyncController::setSelection(std::vector<URL> selected, std::optional<URL> targeted) {
    std::lock_guard lock(mutex_);
    selected_ = std::move(selected);
    targeted_ = std::move(targeted);
}

}  // namespace platform::finder
