// A GNOME Files extension module that plays Finder around the QelDriveFinder extension: it loads
// the bundle, makes its principal class, and turns GNOME Files' requests for file information and
// menus into what Finder asks of a Finder Sync extension. Badges become emblems named
// "emblem-qeldrive-<badge identifier>", which `qeldrive install-nautilus` puts in the icon theme.
//
// GNOME Files calls on its main thread and must never wait there. Everything the extension is
// asked goes to the extension's main queue without waiting; what it tells Finder comes back to
// GNOME Files' main context as an idle source. All the module's own state lives on that context,
// so it needs no lock.

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>
// The header declares the module's entry points without C linkage; GNOME Files looks them up by
// their C names.
extern "C" {
#include <nautilus-extension.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "finder_session.h"
#include "frontend.h"
#include "mounted.h"
#include "mounted_items.h"
#include "overlaykit/badges.h"

#define QELDRIVE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using qeldrive::finder::Entry;
using qeldrive::finder::FinderSession;

constexpr const char* emblemPrefix = "emblem-qeldrive-";
// Finder's own mark for a file of a file-provider domain whose contents are only in the cloud.
constexpr const char* cloudEmblem = "emblem-qeldrive-cloud";
// A menu waits for the mount's word on at most this many selected items; beyond, it goes by what
// the mount said when they were shown.
constexpr std::size_t maxReadForMenu = 256;
// A menu is built from what the extension already knows; this only bounds a busy main queue.
constexpr std::chrono::milliseconds menuBound{500};
// How long a file's emblem may wait for the host's answer before it is shown without one.
std::chrono::milliseconds badgeBound{5000};
// How long a waiting file goes unanswered before the extension is asked about it again. The
// extension keeps a bounded number of the paths it was asked about and drops the host's answer
// for one it let go of meanwhile: asked again, it takes the path in anew. At most reaskedAtOnce
// are asked again in one turn, and turns are half that time apart: well under what the extension
// keeps, so asking again does not make it let go of the answers still on their way.
std::chrono::milliseconds reaskAfter{1000};
constexpr std::size_t reaskedAtOnce = 4000;
// Looking ahead in a folder: at most this many files asked about before GNOME Files shows them,
// listed this many at a time.
constexpr std::size_t maxAhead = 5000;
constexpr std::size_t listingChunk = 500;

// True when `path` is absolute and already in the form lexically_normal gives: no empty, "."
// or ".." part and no trailing "/". GNOME Files' paths nearly always are.
bool alreadyNormal(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    for (std::size_t start = 1;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The path of a file GNOME Files shows, when it is a local file.
std::optional<std::string> localPath(NautilusFileInfo* file) {
    char* uri = nautilus_file_info_get_uri(file);
    if (!uri) return std::nullopt;
    char* path = g_filename_from_uri(uri, nullptr, nullptr);
    g_free(uri);
    if (!path) return std::nullopt;
    // Normalizing through std::filesystem::path splits the path into parts and joins them again:
    // most of the cost of a call when GNOME Files opens a large folder. Only a path that needs it
    // goes that way.
    std::string out =
        alreadyNormal(path) ? std::string(path) : fs::path(path).lexically_normal().string();
    g_free(path);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

Entry entryOf(NautilusFileInfo* file, const std::string& path) {
    return {path, nautilus_file_info_is_directory(file) != FALSE};
}

// Work handed from the extension's threads to GNOME Files' main context: kept here under a lock,
// with an event descriptor that a source on the main context watches, so a folder's thousands of
// badges cost one wake-up. The other threads touch nothing of GLib's: a source made or attached
// on one thread and run on another is synchronised only inside GLib, where no tool can follow it,
// and g_main_context_invoke would even run the work on the calling thread whenever the main
// thread is not iterating.
class Inbox {
  public:
    Inbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Inbox() {
        if (fd_ >= 0) close(fd_);
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int fd() const { return fd_; }

    // From any thread.
    void post(std::function<void()> work) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(work));
            wake = !signalled_;
            signalled_ = true;
        }
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
        }
    }

    // On the main context, when the descriptor is readable.
    void runAll() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(waiting_);
            signalled_ = false;
        }
        for (auto& w : work)
            w();
    }

  private:
    const int fd_;
    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;
    bool signalled_ = false;
};

// An update GNOME Files is waiting for: its completion closure, held until the badge comes, the
// bound passes, or GNOME Files cancels it. Its address is the operation handle.
struct Pending {
    std::string path;
    GClosure* closure = nullptr;
    NautilusInfoProvider* provider = nullptr;
    NautilusFileInfo* file = nullptr;
    std::chrono::steady_clock::time_point deadline;
    // When the extension was last asked about it.
    std::chrono::steady_clock::time_point asked;
};

// A folder being listed on a thread of its own to look ahead in it. The thread hands the names
// over a chunk at a time through the inbox and waits, with a bound, while two chunks are still on
// their way or the main context has paused it; it ends when cancelled or at the folder's end.
class Listing {
  public:
    explicit Listing(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }

    // Starts the thread; each chunk goes to `deliver`, from that thread.
    static void start(const std::shared_ptr<Listing>& listing,
                      std::function<void(std::vector<Entry>)> deliver) {
        std::thread([listing, deliver = std::move(deliver)] { listing->run(deliver); }).detach();
    }

    // On the main context.
    void delivered() {
        {
            std::lock_guard lock(mutex_);
            --inFlight_;
        }
        changed_.notify_all();
    }
    void setPaused(bool paused) {
        {
            std::lock_guard lock(mutex_);
            paused_ = paused;
        }
        changed_.notify_all();
    }
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }

  private:
    void run(const std::function<void(std::vector<Entry>)>& deliver) {
        const std::string prefix = folder_ == "/" ? "/" : folder_ + "/";
        std::error_code ec;
        fs::directory_iterator it(folder_, fs::directory_options::skip_permission_denied, ec);
        std::vector<Entry> chunk;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code kind;
            chunk.push_back({prefix + it->path().filename().string(), it->is_directory(kind)});
            if (chunk.size() < listingChunk) continue;
            if (!handOver(chunk, deliver)) return;
        }
        if (!chunk.empty()) handOver(chunk, deliver);
    }

    // False once the listing is cancelled.
    bool handOver(std::vector<Entry>& chunk,
                  const std::function<void(std::vector<Entry>)>& deliver) {
        std::unique_lock lock(mutex_);
        while (!cancelled_ && (paused_ || inFlight_ >= 2))
            changed_.wait_for(lock, std::chrono::seconds(1));
        if (cancelled_) return false;
        ++inFlight_;
        lock.unlock();
        deliver(std::exchange(chunk, {}));
        return true;
    }

    const std::string folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int inFlight_ = 0;
    bool paused_ = false;
    bool cancelled_ = false;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    explicit Bridge(GMainContext* context)
        : context_(g_main_context_ref(context)), inbox_(std::make_shared<Inbox>()) {
        inboxSource_ = g_unix_fd_source_new(inbox_->fd(), G_IO_IN);
        // A descriptor source calls back with the descriptor and condition, through GLib's cast.
        GUnixFDSourceFunc ready = [](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<Inbox*>(data)->runAll();
            return G_SOURCE_CONTINUE;
        };
        g_source_set_callback(inboxSource_,
                              reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)),
                              inbox_.get(), nullptr);
        g_source_attach(inboxSource_, context_);
    }

    ~Bridge() {
        stopLookingAhead();
        stopTimer();
        for (auto& [pending, owned] : pending_)
            release(*owned);
        for (auto& [file, path] : shownPath_)
            g_object_weak_unref(G_OBJECT(file), &Bridge::forgotten, this);
        session_.reset();
        g_source_destroy(inboxSource_);
        g_source_unref(inboxSource_);
        g_main_context_unref(context_);
    }

    // Loads the extension from `plugins` with the group container at `container`.
    bool open(const fs::path& plugins, const fs::path& container) {
        qeldrive::useContainer(container);
        qeldrive::routeExtensionLogs(false);
        qeldrive::finder::Events events;
        std::weak_ptr<Bridge> weak = weak_from_this();
        std::shared_ptr<Inbox> inbox = inbox_;
        // Each change of the watched folders makes the module look at every file GNOME Files
        // shows; of several changes waiting in the inbox only the newest is applied, so a host
        // that changes them in a burst does not hold GNOME Files' main context for each one.
        auto newestRoots = std::make_shared<std::atomic<std::uint64_t>>(0);
        events.rootsChanged = [weak, inbox, newestRoots](const std::vector<std::string>& roots) {
            const std::uint64_t change = ++*newestRoots;
            inbox->post([weak, roots, newestRoots, change] {
                if (newestRoots->load() != change) return;
                if (auto self = weak.lock()) self->rootsChanged(roots);
            });
        };
        events.badgeSet = [weak, inbox](const std::string& path, const std::string& badge) {
            inbox->post([weak, path, badge] {
                if (auto self = weak.lock()) self->badgeSet(path, badge);
            });
        };
        openMounted(plugins, container);
        session_ = std::make_unique<FinderSession>(std::move(events), std::chrono::seconds(1));
        qeldrive::finder::Failure failure;
        if (!session_->open(failure, plugins)) {
            g_warning("Qel Drive: %s", failure.what.c_str());
            session_.reset();
            return false;
        }
        return true;
    }

    NautilusOperationResult update(NautilusInfoProvider* provider, NautilusFileInfo* file,
                                   GClosure* closure, NautilusOperationHandle** handle) {
        const auto path = localPath(file);
        if (!path || !session_) return NAUTILUS_OPERATION_COMPLETE;
        remember(file, *path);
        if (!overlaykit::isInside(*path, roots_)) {
            shownBadge_.erase(*path);
            return NAUTILUS_OPERATION_COMPLETE;
        }
        showMounted(file, entryOf(file, *path));
        // Finder asks each time it shows the item; the extension answers from what it knows or
        // asks the host.
        session_->showLater({entryOf(file, *path)});
        if (auto known = known_.find(*path); known != known_.end()) {
            show(file, *path, known->second);
            return NAUTILUS_OPERATION_COMPLETE;
        }
        // GNOME Files asks about the next file of this folder only once this one is answered.
        if (const std::string folder = fs::path(*path).parent_path().string();
            overlaykit::isInside(folder, roots_)) {
            lookAhead(folder);
        }
        auto owned = std::make_unique<Pending>();
        Pending* pending = owned.get();
        pending->path = *path;
        pending->closure = g_closure_ref(closure);
        pending->provider = NAUTILUS_INFO_PROVIDER(g_object_ref(provider));
        pending->file = NAUTILUS_FILE_INFO(g_object_ref(file));
        pending->asked = std::chrono::steady_clock::now();
        pending->deadline = pending->asked + badgeBound;
        waiting_.emplace(*path, pending);
        deadlines_.emplace(pending->deadline, pending);
        asks_.emplace(pending->asked, pending);
        pending_.emplace(pending, std::move(owned));
        armTimer();
        *handle = reinterpret_cast<NautilusOperationHandle*>(pending);
        return NAUTILUS_OPERATION_IN_PROGRESS;
    }

    void cancel(NautilusOperationHandle* handle) {
        auto found = pending_.find(reinterpret_cast<Pending*>(handle));
        if (found == pending_.end()) return;
        forget(found->first);
    }

    GList* fileItems(GList* files) {
        if (!session_) return nullptr;
        std::vector<Entry> items;
        for (GList* l = files; l; l = l->next) {
            auto* file = NAUTILUS_FILE_INFO(l->data);
            const auto path = localPath(file);
            // A selection that reaches outside the drive is not the drive's to act on.
            if (!path || !overlaykit::isInside(*path, roots_)) return nullptr;
            items.push_back(entryOf(file, *path));
        }
        if (items.empty()) return nullptr;
        // The mount is asked while the extension builds its menu, both within the one bound.
        const auto deadline = std::chrono::steady_clock::now() + menuBound;
        auto reading = readForMenu(items);
        return withProviderActions(menuItems(items, std::nullopt), items, reading, deadline);
    }

    GList* backgroundItems(NautilusFileInfo* folder) {
        if (!session_) return nullptr;
        const auto path = localPath(folder);
        if (!path || !overlaykit::isInside(*path, roots_)) return nullptr;
        return menuItems({}, *path);
    }

  private:
    // What a menu item's activation needs: the selection it was made for.
    struct Choice {
        std::weak_ptr<Bridge> bridge;
        std::string action;
        std::vector<Entry> items;
        std::optional<std::string> folder;
    };

    GList* menuItems(const std::vector<Entry>& items, const std::optional<std::string>& folder) {
        const auto choices = session_->menuWithin(items, folder, menuBound);
        if (!choices) return nullptr;
        GList* out = nullptr;
        for (const auto& c : *choices) {
            const std::string name = "QelDrive::" + c.action;
            NautilusMenuItem* item =
                nautilus_menu_item_new(name.c_str(), c.title.c_str(), nullptr, nullptr);
            auto* choice = new Choice{weak_from_this(), c.action, items, folder};
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](NautilusMenuItem*, gpointer data) {
                    auto* ch = static_cast<Choice*>(data);
                    if (auto self = ch->bridge.lock()) {
                        if (self->session_)
                            self->session_->chooseLater(ch->action, ch->items, ch->folder);
                    }
                }),
                choice, [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
                GConnectFlags(0));
            out = g_list_append(out, item);
        }
        return out;
    }

    // Keeps, without holding it, each file GNOME Files asked about, so a later change of its
    // badge can ask for its information again. A file it lets go of is forgotten.
    void remember(NautilusFileInfo* file, const std::string& path) {
        auto [at, added] = shownPath_.emplace(file, path);
        if (added) {
            g_object_weak_ref(G_OBJECT(file), &Bridge::forgotten, this);
        } else if (at->second != path) {
            dropShown(file, at->second);
            at->second = path;
        }
        shown_[path].insert(file);
        if (ahead_.erase(path)) resumeListing();
    }

    // ---- Looking ahead ----
    //
    // GNOME Files asks about one file of a folder at a time and waits for each answer before it
    // asks about the next, while the extension gathers the requests of 30 ms into one: asked one by
    // one, a folder of thousands would get its emblems at some 30 a second. So when GNOME Files
    // asks about a file whose badge is not known, the module lists the folder (on a thread of its
    // own, never the main one) and asks the extension about the files GNOME Files is about to
    // show, as Finder asks about what a window shows. Their answers are kept, so those files are
    // answered at once. Some maxAhead files (at most three chunks more) are asked about ahead of
    // GNOME Files; the listing goes on as it catches up. Another folder ends the look-ahead in the
    // last one.

    void lookAhead(const std::string& folder) {
        if (listing_ && listing_->folder() == folder) {
            resumeListing();
            return;
        }
        stopLookingAhead();
        auto listing = std::make_shared<Listing>(folder);
        listing_ = listing;
        std::weak_ptr<Bridge> weak = weak_from_this();
        std::shared_ptr<Inbox> inbox = inbox_;
        Listing::start(listing, [weak, inbox, listing](std::vector<Entry> chunk) {
            inbox->post([weak, listing, chunk = std::move(chunk)] {
                listing->delivered();
                if (auto self = weak.lock(); self && self->listing_ == listing)
                    self->lookedAhead(chunk);
            });
        });
    }

    // Asks the extension about the listed files GNOME Files has not asked about yet. A chunk is
    // taken whole even past maxAhead (the listing is paused then, with at most two chunks on
    // their way): a file left out would never be asked ahead, and GNOME Files would wait for it
    // alone.
    void lookedAhead(const std::vector<Entry>& chunk) {
        std::vector<Entry> asked;
        for (const Entry& e : chunk) {
            if (shown_.contains(e.path) || known_.contains(e.path) || !ahead_.insert(e.path).second)
                continue;
            asked.push_back(e);
        }
        if (!asked.empty()) session_->showLater(asked);
        if (ahead_.size() >= maxAhead) listing_->setPaused(true);
    }

    // Goes on listing once GNOME Files has shown half of what was asked ahead.
    void resumeListing() {
        if (listing_ && ahead_.size() <= maxAhead / 2) listing_->setPaused(false);
    }

    // Forgets what was asked ahead and GNOME Files never showed.
    void stopLookingAhead() {
        if (listing_) {
            listing_->cancel();
            listing_.reset();
        }
        for (const auto& path : ahead_)
            known_.erase(path);
        ahead_.clear();
    }

    static void forgotten(gpointer data, GObject* gone) {
        auto* self = static_cast<Bridge*>(data);
        auto* file = reinterpret_cast<NautilusFileInfo*>(gone);
        auto found = self->shownPath_.find(file);
        if (found == self->shownPath_.end()) return;
        self->dropShown(file, found->second);
        self->shownPath_.erase(found);
    }

    void dropShown(NautilusFileInfo* file, const std::string& path) {
        auto files = shown_.find(path);
        if (files == shown_.end()) return;
        files->second.erase(file);
        if (files->second.empty()) {
            shown_.erase(files);
            shownBadge_.erase(path);
            known_.erase(path);
            forgetMounted(path);
        }
    }

    void show(NautilusFileInfo* file, const std::string& path, const std::string& badge) {
        if (!badge.empty()) nautilus_file_info_add_emblem(file, (emblemPrefix + badge).c_str());
        shownBadge_[path] = badge;
    }

    // Completes a waiting update with the badge, or with none when `badge` is empty.
    void finish(Pending* pending, const std::optional<std::string>& badge) {
        if (badge) show(pending->file, pending->path, *badge);
        nautilus_info_provider_update_complete_invoke(
            pending->closure, pending->provider,
            reinterpret_cast<NautilusOperationHandle*>(pending), NAUTILUS_OPERATION_COMPLETE);
        forget(pending);
    }

    void forget(Pending* pending) {
        auto range = waiting_.equal_range(pending->path);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == pending) {
                waiting_.erase(it);
                break;
            }
        }
        deadlines_.erase({pending->deadline, pending});
        asks_.erase({pending->asked, pending});
        auto owned = std::move(pending_.at(pending));
        pending_.erase(pending);
        release(*owned);
    }

    // One timer for every waiting update, set for the first deadline or the first time to ask
    // again: a source per file would have GNOME Files' main loop look at each of a large
    // folder's thousands on every turn.
    void armTimer() {
        if (deadlines_.empty()) {
            stopTimer();
            return;
        }
        const auto first = std::min(deadlines_.begin()->first,
                                    std::max(asks_.begin()->first + reaskAfter, reaskNotBefore_));
        if (timer_ && timerAt_ == first) return;
        stopTimer();
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
        timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, wait.count())));
        timerAt_ = first;
        g_source_set_callback(
            timer_,
            [](gpointer data) -> gboolean {
                static_cast<Bridge*>(data)->deadlinesPassed();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer_, context_);
    }

    void stopTimer() {
        if (!timer_) return;
        g_source_destroy(timer_);
        g_source_unref(timer_);
        timer_ = nullptr;
    }

    // Completes, without an emblem, every update whose bound has passed, and asks the extension
    // again about those unanswered for a while.
    void deadlinesPassed() {
        stopTimer();
        const auto now = std::chrono::steady_clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now)
            finish(deadlines_.begin()->second, std::nullopt);
        askAgain(now);
        armTimer();
    }

    void askAgain(std::chrono::steady_clock::time_point now) {
        if (now < reaskNotBefore_) return;
        std::vector<Entry> again;
        std::unordered_set<std::string> named;
        while (!asks_.empty() && asks_.begin()->first + reaskAfter <= now &&
               again.size() < reaskedAtOnce) {
            Pending* pending = asks_.begin()->second;
            asks_.erase(asks_.begin());
            pending->asked = now;
            asks_.emplace(now, pending);
            // Several updates may wait for one path; it is asked about once.
            if (named.insert(pending->path).second)
                again.push_back(entryOf(pending->file, pending->path));
        }
        if (again.empty()) return;
        // What is left is asked about a turn later, so a crowd of waiting files reaches the
        // extension a few thousand at a time.
        reaskNotBefore_ = now + reaskAfter / 2;
        if (session_) session_->showLater(again);
    }

    static void release(Pending& p) {
        g_closure_unref(p.closure);
        g_object_unref(p.provider);
        g_object_unref(p.file);
    }

    void badgeSet(const std::string& path, const std::string& badge) {
        // Only answers for files GNOME Files shows or is about to show are kept, so memory
        // follows its windows.
        if (!shown_.contains(path) && !ahead_.contains(path)) return;
        // The host tells of a change of the item (not its first answer): what the mount says of
        // it may have changed too.
        if (known_.contains(path)) askMountAgain({path});
        known_[path] = badge;
        auto range = waiting_.equal_range(path);
        std::vector<Pending*> answered;
        for (auto it = range.first; it != range.second; ++it)
            answered.push_back(it->second);
        for (Pending* p : answered)
            finish(p, badge);
        if (!answered.empty()) return;
        auto was = shownBadge_.find(path);
        if (was != shownBadge_.end() && was->second == badge) return;
        invalidate(path);
    }

    void rootsChanged(const std::vector<std::string>& roots) {
        stopLookingAhead();
        mountedRootsChanged(roots);
        const std::vector<std::string> before = std::exchange(roots_, roots);
        // Every file inside the old or the new folders may now show another emblem or none.
        std::vector<std::string> changed;
        for (const auto& [path, files] : shown_) {
            if (overlaykit::isInside(path, before) || overlaykit::isInside(path, roots_))
                changed.push_back(path);
        }
        // The extension forgets what it was asked when its folders change, and drops the host's
        // answers to it: what still waits inside the folders is asked again.
        std::vector<Entry> again;
        for (const auto& path : changed) {
            known_.erase(path);
            // What waits for a folder no longer watched will not be answered.
            if (!overlaykit::isInside(path, roots_)) {
                auto range = waiting_.equal_range(path);
                std::vector<Pending*> stale;
                for (auto it = range.first; it != range.second; ++it)
                    stale.push_back(it->second);
                for (Pending* p : stale)
                    finish(p, std::nullopt);
            } else if (auto waiting = waiting_.find(path); waiting != waiting_.end()) {
                again.push_back(entryOf(waiting->second->file, path));
            }
            invalidate(path);
        }
        if (!again.empty()) session_->showLater(again);
    }

    void invalidate(const std::string& path) {
        auto files = shown_.find(path);
        if (files == shown_.end()) return;
        // Invalidating may call back into the module; work on a copy.
        const std::set<NautilusFileInfo*> copy = files->second;
        for (NautilusFileInfo* file : copy)
            nautilus_file_info_invalidate_extension_info(file);
    }

    // ---- A mounted file-provider domain ----
    //
    // Finder shows a file-provider domain's custom actions and whether each file's contents are
    // on this machine; here the mount tells both. A watched folder counts as a mounted domain when
    // the framework's record names it as where a domain is shown. What the mount last said of each
    // shown item is kept while GNOME Files shows it; it is asked again each time GNOME Files shows
    // the item and whenever the host tells of a change of it, and a change of the cloud mark asks
    // GNOME Files to look again.

    void openMounted(const fs::path& plugins, const fs::path& container) {
        container_ = container;
        std::vector<std::string> refused;
        providerActions_ =
            qeldrive::nautilus::declaredActions(plugins / "QelDriveFiles.appex", refused);
        for (const auto& name : refused)
            g_warning("Qel Drive: the file provider's action %s is not understood; not offered",
                      name.c_str());
        std::weak_ptr<Bridge> weak = weak_from_this();
        std::shared_ptr<Inbox> inbox = inbox_;
        reader_ = std::make_unique<qeldrive::nautilus::ItemReader>(
            [weak, inbox](const Entry& entry, const qeldrive::RuleItem& item) {
                inbox->post([weak, entry, item] {
                    if (auto self = weak.lock()) self->mountAnswered(entry.path, item);
                });
            });
    }

    bool isMounted(const std::string& path) const {
        return !mountPoints_.empty() && overlaykit::isInside(path, mountPoints_);
    }

    void mountedRootsChanged(const std::vector<std::string>& roots) {
        mountPoints_.clear();
        if (container_.empty()) return;
        for (const auto& m : qeldrive::mountedDomains(container_)) {
            const std::string folder = m.folder.string();
            if (std::find(roots.begin(), roots.end(), folder) != roots.end())
                mountPoints_.push_back(folder);
        }
        for (auto it = items_.begin(); it != items_.end();) {
            it = isMounted(it->first) ? std::next(it) : items_.erase(it);
        }
        for (auto it = shownCloud_.begin(); it != shownCloud_.end();) {
            it = isMounted(it->first) ? std::next(it) : shownCloud_.erase(it);
        }
    }

    // While GNOME Files asks for a file's information: the cloud mark from what the mount last
    // said, and the mount asked again.
    void showMounted(NautilusFileInfo* file, const Entry& entry) {
        if (!isMounted(entry.path) || !reader_) return;
        auto known = items_.find(entry.path);
        const bool cloud = known != items_.end() && known->second.downloaded == false;
        if (cloud) nautilus_file_info_add_emblem(file, cloudEmblem);
        shownCloud_[entry.path] = cloud;
        reader_->readLater({entry});
    }

    void mountAnswered(const std::string& path, const qeldrive::RuleItem& item) {
        if (!shown_.contains(path) || !isMounted(path)) return;
        // Shown, the mount is asked only whether the contents are here; whether the item is
        // pinned is what a menu last read.
        qeldrive::RuleItem& kept = items_[path];
        const std::optional<bool> pinned = kept.pinned;
        kept = item;
        kept.pinned = pinned;
        const bool cloud = item.downloaded == false;
        auto shown = shownCloud_.find(path);
        if (shown == shownCloud_.end() || shown->second == cloud) return;
        // Still being answered: the mark goes with that answer.
        if (cloud && waiting_.contains(path)) {
            auto range = waiting_.equal_range(path);
            for (auto it = range.first; it != range.second; ++it)
                nautilus_file_info_add_emblem(it->second->file, cloudEmblem);
            shown->second = true;
            return;
        }
        invalidate(path);
    }

    void askMountAgain(const std::vector<std::string>& paths) {
        if (!reader_) return;
        std::vector<Entry> entries;
        for (const auto& path : paths) {
            auto files = shown_.find(path);
            if (files == shown_.end() || files->second.empty() || !isMounted(path)) continue;
            entries.push_back(entryOf(*files->second.begin(), path));
        }
        if (!entries.empty()) reader_->readLater(entries);
    }

    void forgetMounted(const std::string& path) {
        items_.erase(path);
        shownCloud_.erase(path);
    }

    // What a file-provider menu item's activation needs.
    struct ProviderChoice {
        std::weak_ptr<Bridge> bridge;
        std::shared_ptr<Inbox> inbox;
        std::string identifier;
        std::vector<std::string> paths;
    };

    // The read a menu of mounted items waits for, when it is one.
    std::optional<qeldrive::nautilus::ItemReader::Reading> readForMenu(
        const std::vector<Entry>& items) {
        if (providerActions_.empty() || !reader_ || items.size() > maxReadForMenu) return {};
        for (const Entry& e : items) {
            if (!isMounted(e.path)) return {};
        }
        return reader_->readFirst(items);
    }

    // The file provider's actions whose rule matches a selection of mounted items, after the
    // Finder Sync extension's entries `out`. An entry of the extension with the same title as one
    // of them is left out: one menu does not offer the same words twice.
    GList* withProviderActions(GList* out, const std::vector<Entry>& items,
                               std::optional<qeldrive::nautilus::ItemReader::Reading>& reading,
                               std::chrono::steady_clock::time_point deadline) {
        if (providerActions_.empty() || !reader_) return out;
        for (const Entry& e : items) {
            if (!isMounted(e.path)) return out;
        }
        std::optional<std::vector<qeldrive::RuleItem>> selection;
        if (reading) selection = reader_->wait(*reading, deadline);
        if (selection) {
            for (std::size_t i = 0; i < items.size(); ++i)
                if (shown_.contains(items[i].path)) items_[items[i].path] = (*selection)[i];
        } else {
            // As the mount said when they were shown; what it never said is not known.
            selection.emplace();
            for (const Entry& e : items) {
                auto known = items_.find(e.path);
                qeldrive::RuleItem item;
                item.folder = e.isDirectory;
                selection->push_back(known != items_.end() ? known->second : item);
            }
        }
        const auto actions = qeldrive::nautilus::offered(providerActions_, *selection);
        std::vector<std::string> paths;
        for (const Entry& e : items)
            paths.push_back(e.path);
        for (const auto* a : actions) {
            for (GList* l = out; l;) {
                GList* following = l->next;
                char* label = nullptr;
                g_object_get(l->data, "label", &label, nullptr);
                if (label && a->title == label) {
                    g_object_unref(l->data);
                    out = g_list_delete_link(out, l);
                }
                g_free(label);
                l = following;
            }
        }
        for (const auto* a : actions) {
            const std::string name = "QelDrive::" + a->identifier;
            NautilusMenuItem* item =
                nautilus_menu_item_new(name.c_str(), a->title.c_str(), nullptr, nullptr);
            auto* choice = new ProviderChoice{weak_from_this(), inbox_, a->identifier, paths};
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](NautilusMenuItem*, gpointer data) {
                    performLater(*static_cast<ProviderChoice*>(data));
                }),
                choice, [](gpointer data, GClosure*) { delete static_cast<ProviderChoice*>(data); },
                GConnectFlags(0));
            out = g_list_append(out, item);
        }
        return out;
    }

    // The action through the mount, on a thread of its own (the mount answers once the host
    // has done it); then what the mount says of the items is asked again.
    static void performLater(const ProviderChoice& choice) {
        std::thread([choice] {
            const auto failed = qeldrive::nautilus::perform(choice.identifier, choice.paths);
            for (const auto& path : failed)
                g_warning("Qel Drive: %s on %s was refused", choice.identifier.c_str(),
                          path.c_str());
            choice.inbox->post([weak = choice.bridge, paths = choice.paths] {
                if (auto self = weak.lock()) self->askMountAgain(paths);
            });
        }).detach();
    }

    fs::path container_;
    // The watched folders the framework's record names as where a domain is shown.
    std::vector<std::string> mountPoints_;
    std::vector<qeldrive::nautilus::ProviderAction> providerActions_;
    std::unique_ptr<qeldrive::nautilus::ItemReader> reader_;
    // What the mount last said of each shown mounted item, and whether its last update showed the
    // cloud mark.
    std::unordered_map<std::string, qeldrive::RuleItem> items_;
    std::unordered_map<std::string, bool> shownCloud_;

    GMainContext* context_;
    // Shared with the extension's callbacks, which may outlive the bridge on another thread.
    std::shared_ptr<Inbox> inbox_;
    GSource* inboxSource_ = nullptr;
    std::unique_ptr<FinderSession> session_;
    std::vector<std::string> roots_;
    // The folder being looked ahead in, and the files asked about ahead that GNOME Files has not
    // shown yet.
    std::shared_ptr<Listing> listing_;
    std::unordered_set<std::string> ahead_;
    // The badge the extension last set on each shown path, since its folder was last watched.
    std::unordered_map<std::string, std::string> known_;
    // The badge whose emblem each shown path got last ("" for none).
    std::unordered_map<std::string, std::string> shownBadge_;
    std::unordered_multimap<std::string, Pending*> waiting_;
    std::unordered_map<Pending*, std::unique_ptr<Pending>> pending_;
    // The waiting updates by their deadline and by when the extension was last asked about them,
    // and the one timer set for the first of them.
    std::set<std::pair<std::chrono::steady_clock::time_point, Pending*>> deadlines_;
    std::set<std::pair<std::chrono::steady_clock::time_point, Pending*>> asks_;
    std::chrono::steady_clock::time_point reaskNotBefore_;
    GSource* timer_ = nullptr;
    std::chrono::steady_clock::time_point timerAt_;
    std::unordered_map<std::string, std::set<NautilusFileInfo*>> shown_;
    std::unordered_map<NautilusFileInfo*, std::string> shownPath_;
};

std::shared_ptr<Bridge>& bridge() {
    static std::shared_ptr<Bridge> instance;
    return instance;
}

// The plug-ins folder beside the module's own file, as installed links point back to the build;
// else where the package puts them, from the module's place in GNOME Files' extension folder.
std::optional<fs::path> pluginsBesideModule() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pluginsBesideModule), &info) || !info.dli_fname)
        return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(info.dli_fname, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(real.parent_path() / "PlugIns", ec)) return real.parent_path() / "PlugIns";
    return (real.parent_path() / QELDRIVE_INSTALLED_PLUGINS).lexically_normal();
}

fs::path containerToUse() {
    if (const char* dir = std::getenv("QELDRIVE_CONTAINER"); dir && *dir == '/') return dir;
    return qeldrive::defaultContainer();
}

// ---- The provider type ----

GType providerType = 0;

NautilusOperationResult updateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file,
                                       GClosure* closure, NautilusOperationHandle** handle) {
    if (!bridge()) return NAUTILUS_OPERATION_COMPLETE;
    return bridge()->update(provider, file, closure, handle);
}

void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
    if (bridge()) bridge()->cancel(handle);
}

GList* getFileItems(NautilusMenuProvider*, GList* files) {
    return bridge() ? bridge()->fileItems(files) : nullptr;
}

GList* getBackgroundItems(NautilusMenuProvider*, NautilusFileInfo* folder) {
    return bridge() ? bridge()->backgroundItems(folder) : nullptr;
}

void infoProviderInit(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusInfoProviderInterface*>(iface);
    i->update_file_info = updateFileInfo;
    i->cancel_update = cancelUpdate;
}

void menuProviderInit(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusMenuProviderInterface*>(iface);
    i->get_file_items = getFileItems;
    i->get_background_items = getBackgroundItems;
}

void registerProviderType(GTypeModule* module) {
    const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
        sizeof(GObject),      0,       nullptr, nullptr,
    };
    providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "QelDriveNautilusProvider",
                                               &info, GTypeFlags(0));
    const GInterfaceInfo infoProvider = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    const GInterfaceInfo menuProvider = {menuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
}

}  // namespace

QELDRIVE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
    registerProviderType(module);
    if (bridge()) return;
    const auto plugins = pluginsBesideModule();
    if (!plugins) {
        g_warning("Qel Drive: cannot tell where this module is, so not where its bundles are");
        return;
    }
    // A container another user could reach may hold anyone's socket: the host counts as not
    // reachable, and the module shows nothing of it.
    const fs::path container = containerToUse();
    if (auto refused = qeldrive::prepareContainer(container)) {
        g_warning("Qel Drive: the host is not reachable: %s", refused->c_str());
        return;
    }
    GMainContext* context = g_main_context_ref_thread_default();
    auto made = std::make_shared<Bridge>(context);
    g_main_context_unref(context);
    if (made->open(*plugins, container)) bridge() = std::move(made);
}

QELDRIVE_EXPORT void nautilus_module_shutdown(void) {
    bridge().reset();
}

QELDRIVE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    static GType list[1];
    list[0] = providerType;
    *types = list;
    *count = 1;
}

// For tests: how long an emblem waits for the host's answer, in milliseconds.
QELDRIVE_EXPORT void qeldrive_nautilus_set_badge_bound(unsigned milliseconds) {
    badgeBound = std::chrono::milliseconds(milliseconds);
}

// For tests: how long a waiting file goes unanswered before the extension is asked again.
QELDRIVE_EXPORT void qeldrive_nautilus_set_reask_after(unsigned milliseconds) {
    reaskAfter = std::chrono::milliseconds(milliseconds);
}
