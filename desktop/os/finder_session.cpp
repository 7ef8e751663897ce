#include "finder_session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "frontend.h"
#include "overlaykit/badges.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/runtime.h"

namespace qeldrive::finder {

namespace fs = std::filesystem;
using platform::URL;
using platform::finder::FinderSyncController;

// The Finder Sync controller of this process: keeps what the base keeps, and lets the session
// wait for the extension's calls and a follower see them as they happen.
class Finder final : public FinderSyncController, public std::enable_shared_from_this<Finder> {
  public:
    explicit Finder(Events events) : events_(std::move(events)) {}

    void setDirectoryURLs(std::set<URL> urls) override {
        std::vector<std::string> paths;
        for (const auto& url : urls)
            paths.push_back(url.path());
        std::sort(paths.begin(), paths.end());
        FinderSyncController::setDirectoryURLs(std::move(urls));
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            changed = paths != roots_;
            roots_ = paths;
        }
        changedCondition_.notify_all();
        if (changed && events_.rootsChanged) events_.rootsChanged(paths);
    }

    void setBadgeImage(std::shared_ptr<const platform::appkit::Image> image, std::string label,
                       std::string identifier) override {
        FinderSyncController::setBadgeImage(std::move(image), label, identifier);
        bool tell = false;
        {
            std::lock_guard lock(mutex_);
            if (!labels_.contains(identifier)) order_.push_back(identifier);
            labels_[identifier] = std::move(label);
            tell = events_.labelsRegistered && !labelsPending_;
            if (tell) labelsPending_ = true;
        }
        // The extension registers all its badges in one go on the main queue; what is queued
        // behind that sees the whole round.
        if (tell) {
            platform::mainQueue()->async([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->tellLabels();
            });
        }
    }

    void setBadgeIdentifier(std::string identifier, const URL& url) override {
        // A live follower keeps what it needs of each path. Kept here as well, every path the
        // extension ever badged would stay for the whole session, long after the file manager
        // let go of it.
        if (events_.badgeSet) {
            events_.badgeSet(url.path(), identifier);
            return;
        }
        FinderSyncController::setBadgeIdentifier(identifier, url);
        {
            std::lock_guard lock(mutex_);
            answered_[url.path()] = ++sequence_;
        }
        changedCondition_.notify_all();
    }

    std::vector<std::string> roots() const {
        std::lock_guard lock(mutex_);
        return roots_;
    }

    std::optional<std::vector<std::string>> waitForRoots(std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        if (!changedCondition_.wait_for(lock, bound, [&] { return !roots_.empty(); })) {
            return std::nullopt;
        }
        return roots_;
    }

    // Counts the badge settings so far; a later answer for a path has a higher number.
    std::uint64_t sequence() const {
        std::lock_guard lock(mutex_);
        return sequence_;
    }

    // Waits until every path got a badge setting after `since`; false when `bound` passes with
    // no badge set at all meanwhile. A host that keeps answering a large folder is not stuck,
    // whichever of its paths it answers first. Each wake looks only past the paths already found
    // answered, so a folder costs its size, not its square.
    bool waitAnswered(const std::vector<std::string>& paths, std::uint64_t since,
                      std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        std::size_t next = 0;
        const auto answered = [&](const std::string& p) {
            auto found = answered_.find(p);
            return found != answered_.end() && found->second > since;
        };
        for (;;) {
            while (next < paths.size() && answered(paths[next]))
                ++next;
            if (next == paths.size()) return true;
            const std::uint64_t seen = sequence_;
            if (!changedCondition_.wait_for(lock, bound, [&] { return sequence_ != seen; })) {
                return false;
            }
        }
    }

    std::vector<RegisteredBadge> registered() const {
        std::vector<RegisteredBadge> out;
        {
            std::lock_guard lock(mutex_);
            for (const auto& id : order_)
                out.push_back({id, labels_.at(id), nullptr});
        }
        for (auto& b : out) {
            if (auto badge = registeredBadge(b.identifier)) b.image = badge->image;
        }
        return out;
    }

  private:
    void tellLabels() {
        std::map<std::string, std::string> labels;
        {
            std::lock_guard lock(mutex_);
            labelsPending_ = false;
            labels = labels_;
        }
        events_.labelsRegistered(labels);
    }

    const Events events_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changedCondition_;
    std::vector<std::string> roots_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> labels_;
    bool labelsPending_ = false;
    std::map<std::string, std::uint64_t> answered_;
    std::uint64_t sequence_ = 0;
};

namespace {

// Absolute, without "." or ".." parts or a trailing "/": the form the host knows paths in.
fs::path absoluteItemPath(const fs::path& p, std::error_code& ec) {
    fs::path a = fs::absolute(p, ec).lexically_normal();
    if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
    return a;
}

Failure fileFailure(std::error_code ec, bool reading, const std::string& what) {
    const platform::Error e = platform::cocoaFileError(ec, reading);
    return {e.domain, e.code, what + ": " + ec.message()};
}

}  // namespace

bool hostListening(const fs::path& container) {
    return socketListening(container / "overlay.sock");
}

std::optional<std::vector<Entry>> listFolder(const fs::path& dir, Failure& failure,
                                             std::size_t limit) {
    std::error_code ec;
    const fs::path folder = absoluteItemPath(dir, ec);
    if (ec) {
        failure = fileFailure(ec, true, "cannot read " + dir.string());
        return std::nullopt;
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        failure = fileFailure(ec, true, "cannot read " + folder.string());
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        entries.push_back({(folder / it->path().filename()).string(), it->is_directory(kind)});
    }
    if (ec) {
        failure = fileFailure(ec, true, "cannot read " + folder.string());
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    if (limit && entries.size() > limit) entries.resize(limit);
    return entries;
}

std::optional<std::vector<Entry>> itemsAt(const std::vector<std::string>& paths, Failure& failure) {
    std::vector<Entry> items;
    for (const auto& given : paths) {
        std::error_code ec;
        const fs::path path = absoluteItemPath(given, ec);
        // Finder only ever shows what is there; a link is an item of its own, even a broken one.
        if (!ec && !fs::exists(fs::symlink_status(path, ec))) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (ec) {
            failure = fileFailure(ec, true, "no item at " + given);
            return std::nullopt;
        }
        std::error_code kind;
        items.push_back({path.string(), fs::is_directory(path, kind)});
    }
    return items;
}

FinderSession::FinderSession(Events events, std::chrono::milliseconds linger)
    : finder_(std::make_shared<Finder>(std::move(events))), linger_(linger) {}

FinderSession::~FinderSession() {
    if (opened_) {
        if (linger_.count() > 0) platform::waitUntilQueuesIdle(linger_);
        platform::mainQueue()->sync([this] { extension_.reset(); });
    }
    FinderSyncController::setDefault(nullptr);
}

bool FinderSession::open(Failure& failure) {
    return open(failure, pluginsDirectory());
}

bool FinderSession::open(Failure& failure, const fs::path& plugins) {
    // Finder's controller is in place before the extension exists: it registers its badges as it
    // is made.
    FinderSyncController::setDefault(finder_);
    opened_ = true;
    std::string error;
    const platform::Class* cls = loadExtension("QelDriveFinder", error, plugins);
    if (cls && !cls->init) error = std::string("the principal class ") + cls->name + " has no init";
    if (!cls || !cls->init) {
        failure = {platform::cocoaErrorDomain.data(), executableLoadError, error};
        return false;
    }
    // Made and kept on the main queue: what the extension tells Finder from its first moment
    // may make Finder call it back there.
    bool made = false;
    platform::mainQueue()->sync([&] {
        std::shared_ptr<platform::Object> object = cls->init();
        extension_ = std::dynamic_pointer_cast<platform::finder::FinderSyncBase>(object);
        made = extension_ != nullptr;
    });
    if (!made) {
        failure = {
            platform::cocoaErrorDomain.data(), executableLoadError,
            std::string("the principal class ") + cls->name + " is not a Finder Sync extension"};
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> FinderSession::waitForRoots(
    std::chrono::milliseconds bound) const {
    return finder_->waitForRoots(bound);
}

std::vector<std::string> FinderSession::roots() const {
    return finder_->roots();
}

void FinderSession::showLater(const std::vector<Entry>& entries) {
    const std::vector<std::string> roots = finder_->roots();
    std::vector<URL> asked;
    for (const auto& e : entries) {
        if (overlaykit::isInside(e.path, roots))
            asked.push_back(URL::fileURL(e.path, e.isDirectory));
    }
    if (asked.empty() || !extension_) return;
    platform::mainQueue()->async([extension = extension_, asked = std::move(asked)] {
        for (const auto& url : asked)
            extension->requestBadgeIdentifier(url);
    });
}

std::optional<std::vector<Badged>> FinderSession::show(const std::vector<Entry>& entries,
                                                       std::chrono::milliseconds bound) {
    const std::vector<std::string> roots = finder_->roots();
    std::vector<std::string> asked;
    for (const auto& e : entries) {
        if (overlaykit::isInside(e.path, roots)) asked.push_back(e.path);
    }
    const std::uint64_t since = finder_->sequence();
    showLater(entries);
    if (!finder_->waitAnswered(asked, since, bound)) return std::nullopt;
    std::vector<Badged> out;
    for (const auto& e : entries) {
        const bool wasAsked = overlaykit::isInside(e.path, roots);
        out.push_back({e.path, wasAsked ? finder_->badgeIdentifier(e.path) : std::string()});
    }
    return out;
}

namespace {

// The selection Finder has when it opens a menu: the items with their folder targeted, or the
// folder alone for its own menu.
std::pair<std::vector<URL>, std::optional<URL>> selectionOf(
    const std::vector<Entry>& items, const std::optional<std::string>& folder) {
    std::vector<URL> urls;
    for (const auto& e : items)
        urls.push_back(URL::fileURL(e.path, e.isDirectory));
    std::optional<URL> targeted;
    if (!items.empty()) {
        targeted = URL::fileURL(fs::path(items.front().path).parent_path().string(), true);
    } else if (folder) {
        targeted = URL::fileURL(*folder, true);
    }
    return {std::move(urls), std::move(targeted)};
}

platform::finder::MenuKind menuKind(const std::vector<Entry>& items) {
    return items.empty() ? platform::finder::MenuKind::contextualMenuForContainer
                         : platform::finder::MenuKind::contextualMenuForItems;
}

// Selects `items` in the window of the first one's folder, which is the targeted folder.
void select(Finder& finder, const std::vector<Entry>& items) {
    auto selection = selectionOf(items, std::nullopt);
    finder.setSelection(std::move(selection.first), std::move(selection.second));
}

std::string withoutColon(const std::string& selector) {
    return selector.ends_with(':') ? selector.substr(0, selector.size() - 1) : selector;
}

// The menu's items as the front ends show them.
std::vector<MenuChoice> choicesOf(const std::shared_ptr<platform::appkit::Menu>& menu) {
    std::vector<MenuChoice> choices;
    if (!menu) return choices;
    for (const auto& item : menu->items())
        choices.push_back({withoutColon(item->action()), item->title()});
    return choices;
}

// Picks the menu's item whose action is `action` (without ':'); false when it has none or the
// extension refused it.
bool pick(platform::finder::FinderSyncBase& extension,
          const std::shared_ptr<platform::appkit::Menu>& menu, const std::string& action) {
    if (!menu) return false;
    for (const auto& item : menu->items()) {
        if (item->action() == action + ":") return extension.perform(item->action(), *item);
    }
    return false;
}

}  // namespace

std::vector<MenuChoice> FinderSession::menu(const std::vector<Entry>& items) {
    select(*finder_, items);
    std::vector<MenuChoice> choices;
    platform::mainQueue()->sync([&] {
        choices = choicesOf(extension_->menu(platform::finder::MenuKind::contextualMenuForItems));
    });
    return choices;
}

bool FinderSession::choose(const std::string& action, const std::vector<Entry>& items) {
    select(*finder_, items);
    bool done = false;
    platform::mainQueue()->sync([&] {
        done = pick(*extension_,
                    extension_->menu(platform::finder::MenuKind::contextualMenuForItems), action);
    });
    return done;
}

std::optional<std::vector<MenuChoice>> FinderSession::menuWithin(
    const std::vector<Entry>& items, const std::optional<std::string>& folder,
    std::chrono::milliseconds bound) {
    if (!extension_) return std::vector<MenuChoice>{};
    // Shared with the block, which may run after this call gave up on it.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::vector<MenuChoice> choices;
    };
    auto answer = std::make_shared<Answer>();
    auto selection = selectionOf(items, folder);
    const auto kind = menuKind(items);
    platform::mainQueue()->async([finder = finder_, extension = extension_, answer, kind,
                                  urls = std::move(selection.first),
                                  targeted = std::move(selection.second)] {
        finder->setSelection(urls, targeted);
        std::vector<MenuChoice> choices = choicesOf(extension->menu(kind));
        {
            std::lock_guard lock(answer->mutex);
            answer->choices = std::move(choices);
            answer->done = true;
        }
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, bound, [&] { return answer->done; })) return std::nullopt;
    return std::move(answer->choices);
}

void FinderSession::chooseLater(const std::string& action, const std::vector<Entry>& items,
                                const std::optional<std::string>& folder) {
    if (!extension_) return;
    auto selection = selectionOf(items, folder);
    const auto kind = menuKind(items);
    platform::mainQueue()->async([finder = finder_, extension = extension_, kind, action,
                                  urls = std::move(selection.first),
                                  targeted = std::move(selection.second)] {
        finder->setSelection(urls, targeted);
        pick(*extension, extension->menu(kind), action);
    });
}

std::vector<RegisteredBadge> FinderSession::registeredBadges() const {
    return finder_->registered();
}

void FinderSession::onMainQueue(std::function<void()> work) {
    platform::mainQueue()->sync([&work] { work(); });
}

}  // namespace qeldrive::finder
