#define FUSE_USE_VERSION 34

#include "mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "actions.h"
#include "awaited.h"
#include "enumeration.h"
#include "errors.h"
#include "platform/fileprovider/errors.h"
#include "platform/files_posix.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "platform/uuid.h"

namespace qeldrive::mount {

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::ItemPointer;
using fp::Items;
using platform::Error;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr fuse_ino_t rootIno = FUSE_ROOT_ID;
constexpr std::int64_t pageSize = 1000;
constexpr std::string_view attributePrefix = "user.qeldrive.";
constexpr const char* actionAttribute = "user.qeldrive.action";
constexpr const char* pinnedAttribute = "user.qeldrive.pinned";

std::uint64_t capabilityBits(const ItemPointer& item) {
    if (!item) return 0;
    return fp::rawValue(item->capabilities().value_or(fp::ItemCapabilities::none));
}

bool isFolder(const fp::FileProviderItem& item) {
    const auto type = item.contentType();
    return type && type->conforms(platform::UTType::folder());
}

std::string contentVersionOf(const ItemPointer& item) {
    if (!item) return {};
    const auto version = item->itemVersion();
    return version ? version->contentVersion : std::string();
}

timespec timespecOf(std::optional<platform::Date> date) {
    timespec t{};
    if (!date) return t;
    const double seconds = date->time_since_epoch().count();
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        --t.tv_sec;
    }
    return t;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The kernel's requests that wait for the extension. Each is answered exactly once: by whoever
// claims it first, the extension's completion, the time-out or an interrupt. A ticket carries a
// serial, so a late completion never answers a later request that reuses the same address.
struct Ticket {
    fuse_req_t req = nullptr;
    std::uint64_t serial = 0;
};

class Tickets {
  public:
    explicit Tickets(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    Ticket add(fuse_req_t req) {
        Ticket t{req, 0};
        {
            std::lock_guard lock(mutex_);
            t.serial = ++serial_;
            live_[req] = Entry{t.serial, Clock::now() + timeout_, false};
        }
        // May call back at once when the request was already interrupted.
        fuse_req_interrupt_func(req, &Tickets::interrupted, this);
        return t;
    }
    bool claim(const Ticket& t) {
        std::lock_guard lock(mutex_);
        auto it = live_.find(t.req);
        if (it == live_.end() || it->second.serial != t.serial) return false;
        live_.erase(it);
        return true;
    }
    // The requests whose time is up, each with its answer: EINTR for an interrupted one, EIO
    // for one the extension did not answer in time.
    std::vector<std::pair<fuse_req_t, int>> takeExpired(Clock::time_point at) {
        std::vector<std::pair<fuse_req_t, int>> out;
        std::lock_guard lock(mutex_);
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->second.interrupted || it->second.deadline <= at) {
                out.emplace_back(it->first, it->second.interrupted ? EINTR : EIO);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    std::vector<std::pair<fuse_req_t, int>> takeAll() {
        return takeExpired(Clock::time_point::max());
    }
    // Called when an interrupt is waiting to be answered.
    void onInterrupt(std::function<void()> wake) { wake_ = std::move(wake); }

  private:
    struct Entry {
        std::uint64_t serial;
        Clock::time_point deadline;
        bool interrupted = false;
    };

    // libfuse may call this with the request's own lock held, and a reply may free the request:
    // the answer is left to the time-out thread.
    static void interrupted(fuse_req_t req, void* data) {
        auto* self = static_cast<Tickets*>(data);
        {
            std::lock_guard lock(self->mutex_);
            auto it = self->live_.find(req);
            if (it == self->live_.end()) return;
            it->second.interrupted = true;
        }
        if (self->wake_) self->wake_();
    }

    std::function<void()> wake_;

    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::unordered_map<fuse_req_t, Entry> live_;
    std::uint64_t serial_ = 0;
};

// A few threads for local work too long for the extension's queue or a FUSE worker to wait on:
// staging an upload (the extension copies the file on the calling thread), copying a file into
// a working copy.
class Workers {
  public:
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~Workers() { stop(); }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    // Runs what is queued, then ends the threads.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// What the kernel is told about changes it did not make. Sent from a thread of its own that
// holds no lock: the kernel may wait for a file-system operation on the same folder, which may
// wait for the extension, whose queue must never wait for the kernel.
struct Note {
    fuse_ino_t ino = 0;
    std::string name;       // with a name: the entry `name` in folder `ino`
    bool contents = false;  // without a name: the inode's cached pages too, not only attributes
};

// The bytes of a file on disk: the host's fetched copy, or a working copy of the mount's own.
struct Held {
    fs::path path;
    bool working = false;
    std::uint64_t tag = 0;                   // what the kernel's page cache is compared with
    std::atomic<bool> keep{false};           // a working copy that could not be sent stays on disk
    std::optional<fp::ItemVersion> version;  // of the item whose bytes these are

    ~Held() {
        if (working && !keep) ::unlink(path.c_str());
    }
};

// A descriptor on held bytes while the kernel has the file open.
struct OpenFile {
    int fd = -1;
    std::shared_ptr<Held> held;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

using Done = std::function<void(std::optional<int> error)>;

struct Node {
    fuse_ino_t ino = 0;
    std::optional<ItemIdentifier> id;  // none for a new file not yet created on the host
    ItemPointer item;                  // the extension's latest item; null for a new file
    fuse_ino_t parent = 0;             // 0: in no folder the mount knows
    std::string name;
    bool folder = false;
    std::uint64_t lookups = 0;  // the kernel's references
    bool removed = false;       // deleted, still open

    // Folders: the items as last listed, by name.
    bool listed = false;
    std::map<std::string, fuse_ino_t> children;
    std::uint64_t listingAttempt = 0;
    std::uint64_t listingSince = 0;  // the deletions counted when the listing began
    bool listing = false;
    Clock::time_point listingStarted;
    std::vector<Done> whenListed;
    Items laterUpdated;  // changes heard of while being listed
    std::vector<ItemIdentifier> laterDeleted;
    std::uint64_t childrenChanged = 1, kernelListing = 0;

    // Files: contents.
    std::shared_ptr<Held> held;
    std::shared_ptr<OpenFile> open;
    std::uint64_t kernelTag = 0;  // the tag of the bytes the kernel's page cache holds
    bool stale = false;           // a newer version exists: the next open fetches it
    std::uint64_t updates = 0;    // how often the item changed, to tell a fetch's item is old
    bool deleting = false;        // the mount itself is deleting it
    bool fetching = false;
    std::uint64_t fetchAttempt = 0;
    Clock::time_point fetchStarted;
    std::vector<Done> whenFetched;
    int opens = 0, writers = 0;
    std::int64_t size = 0;  // of a working copy
    timespec mtime{};       // of a working copy

    // Uploads of a working copy.
    bool dirty = false;
    bool uploading = false;
    std::uint64_t uploadAttempt = 0;
    Clock::time_point uploadStarted;
    std::vector<Ticket> fsyncs;  // fsync calls waiting for the next upload
    std::vector<Ticket> riding;  // fsync calls the upload on its way answers
    // The version the working copy was made from: what the host is told its changes are on top
    // of, however newer the item the mount has heard of since.
    std::optional<fp::ItemVersion> base;
    // What a new file was created as, to follow a rename made while it was being created.
    std::string sentName;
    fuse_ino_t sentParent = 0;
};

struct Handle {
    fuse_ino_t ino;
    bool write;
};

class FileSystem : public std::enable_shared_from_this<FileSystem> {
  public:
    FileSystem(FilesExtension& framework, const Options& options)
        : framework_(framework),
          extension_(framework.extension()),
          options_(options),
          tickets_(options.timeout),
          uploads_(2),
          copies_(2) {
        Node& root = nodes_[rootIno];
        root.ino = rootIno;
        root.id = fp::ItemIdentifier::rootContainer();
        root.folder = true;
        root.lookups = 1;
        byId_.emplace(*root.id, rootIno);
        tickets_.onInterrupt([this] { wake_.notify_all(); });
    }

    // Before mounting: the root's own item, for its capabilities.
    void lookUpRoot() {
        auto answer = std::make_shared<Awaited<ItemPointer>>();
        extension_.item(fp::ItemIdentifier::rootContainer(), fp::Request{},
                        [answer](ItemPointer item, std::optional<Error>) { answer->set(item); });
        auto got = answer->waitFor(options_.timeout);
        std::lock_guard lock(mutex_);
        if (got && *got) nodes_[rootIno].item = *got;
        readOnly_ =
            nodes_[rootIno].item && !(capabilityBits(nodes_[rootIno].item) &
                                      fp::rawValue(fp::ItemCapabilities::allowsAddingSubItems));
    }

    void start(fuse_session* session) {
        session_ = session;
        threads_.emplace_back([this] { timeOutLoop(); });
        threads_.emplace_back([this] { notifyLoop(); });
        threads_.emplace_back([this] { pollLoop(); });
    }

    // When the session's loop has ended, before it is unmounted: the background threads end and
    // every waiting request is answered, so nothing touches the session's descriptor any more.
    void stopServing() {
        {
            std::lock_guard lock(threadMutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
        for (auto [req, answer] : tickets_.takeAll())
            fuse_reply_err(req, answer);
    }

    // Once unmounted: what was written is sent.
    void finish() {
        flushWrites();
        uploads_.stop();
        copies_.stop();
        session_ = nullptr;
        // Working copies go now (those kept for what could not be sent stay), not whenever the
        // extension lets go of its last completion.
        std::lock_guard lock(mutex_);
        nodes_.clear();
        byId_.clear();
    }

    static const fuse_lowlevel_ops& operations();

  private:
    static FileSystem& of(fuse_req_t req) {
        return *static_cast<FileSystem*>(fuse_req_userdata(req));
    }

    Node* node(fuse_ino_t ino) {
        auto it = nodes_.find(ino);
        return it == nodes_.end() ? nullptr : &it->second;
    }

    std::uint64_t caps(const Node& n) const {
        if (!n.id)
            return fp::rawValue(
                fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting |
                fp::ItemCapabilities::allowsRenaming | fp::ItemCapabilities::allowsReparenting |
                fp::ItemCapabilities::allowsDeleting);
        if (!n.item) return n.ino == rootIno ? 3 : 1;
        return capabilityBits(n.item);
    }
    // 0 when `n` allows `what`; otherwise the error for the refusal.
    int refuse(const Node& n, fp::ItemCapabilities what) const {
        if (caps(n) & fp::rawValue(what)) return 0;
        return readOnly_ ? EROFS : EACCES;
    }

    struct stat attributes(const Node& n) const {
        struct stat st {};
        st.st_ino = n.ino;
        const bool writable = caps(n) & fp::rawValue(fp::ItemCapabilities::allowsWriting);
        if (n.folder) {
            st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | (writable ? 0644 : 0444);
            st.st_nlink = n.removed ? 0 : 1;
        }
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        if (n.held && n.held->working) {
            st.st_size = n.size;
            st.st_mtim = n.mtime;
        } else if (n.item) {
            st.st_size = n.folder ? 0 : n.item->documentSize().value_or(0);
            st.st_mtim = timespecOf(n.item->contentModificationDate());
        }
        st.st_ctim = st.st_mtim;
        st.st_atim = st.st_mtim;
        if (n.item && n.item->creationDate() && !(n.held && n.held->working)) {
            st.st_ctim = timespecOf(n.item->creationDate());
        }
        st.st_blksize = 4096;
        st.st_blocks = (st.st_size + 511) / 512;
        return st;
    }

    fuse_entry_param entry(Node& n) {
        fuse_entry_param e{};
        e.ino = n.ino;
        e.generation = 1;
        e.attr = attributes(n);
        e.attr_timeout = e.entry_timeout = seconds(options_.cacheTimeout);
        ++n.lookups;
        return e;
    }
    fuse_entry_param negativeEntry() const {
        fuse_entry_param e{};
        e.entry_timeout = seconds(options_.cacheTimeout);
        return e;
    }
    static double seconds(std::chrono::milliseconds ms) {
        return static_cast<double>(ms.count()) / 1000.0;
    }

    // A node for `item`, found by its identifier or made; its place in the table follows the
    // item. Notes for the kernel go to `notes` when something it may hold changed.
    Node& adopt(const ItemPointer& item, fuse_ino_t parent, std::vector<Note>* notes) {
        const ItemIdentifier id = item->itemIdentifier();
        auto found = byId_.find(id);
        Node* n = nullptr;
        if (found != byId_.end()) {
            n = &nodes_.at(found->second);
        } else {
            const fuse_ino_t ino = nextIno_++;
            n = &nodes_[ino];
            n->ino = ino;
            n->id = id;
            byId_.emplace(id, ino);
        }
        const std::string name = item->filename();
        if (n->ino != rootIno && (n->parent != parent || n->name != name)) {
            detach(*n, notes);
            n->parent = parent;
            n->name = name;
        }
        update(*n, item, notes);
        return *n;
    }

    // Takes `n` out of its folder's listing.
    void detach(Node& n, std::vector<Note>* notes) {
        if (!n.parent) return;
        if (Node* p = node(n.parent); p && p->listed) {
            auto it = p->children.find(n.name);
            if (it != p->children.end() && it->second == n.ino) {
                p->children.erase(it);
                ++p->childrenChanged;
                if (notes) {
                    notes->push_back({p->ino, n.name, false});
                    notes->push_back({p->ino, {}, true});
                }
            }
        }
        n.parent = 0;
    }

    // The item's new state; contents of another version are let go of.
    void update(Node& n, const ItemPointer& item, std::vector<Note>* notes) {
        const bool known = n.item != nullptr;
        const bool sameMetadata = known && n.item->itemVersion() == item->itemVersion() &&
                                  n.item->filename() == item->filename();
        const bool newContents = known && contentVersionOf(n.item) != contentVersionOf(item);
        n.folder = isFolder(*item);
        n.item = item;
        ++n.updates;
        if (!known || sameMetadata) return;
        // Bytes of an older version go, unless they hold changes not yet sent (those win, and the
        // host sees them as a conflict when they arrive on top of its newer revision).
        if (newContents && n.held && !n.dirty && !n.uploading) {
            if (n.opens > 0) {
                n.stale = true;
            } else {
                n.held.reset();
                materializedChanged_ = true;
            }
        }
        if (notes) notes->push_back({n.ino, {}, newContents && !n.dirty});
    }

    // Into a listed folder under the node's name.
    void attach(Node& n, Node& folder, std::vector<Note>* notes) {
        n.parent = folder.ino;
        if (!folder.listed) return;
        auto [it, added] = folder.children.insert_or_assign(n.name, n.ino);
        (void)it;
        (void)added;
        ++folder.childrenChanged;
        if (notes) {
            notes->push_back({folder.ino, n.name, false});
            notes->push_back({folder.ino, {}, true});
        }
    }

    // Lets go of a node nothing needs any more: the kernel holds no reference, no file is open,
    // nothing waits to be sent, and no listing the mount keeps names it.
    void maybeErase(fuse_ino_t ino) {
        Node* n = node(ino);
        if (!n || ino == rootIno) return;
        if (n->lookups > 0 || n->opens > 0 || n->dirty || n->uploading || n->fetching ||
            n->listing || !n->whenFetched.empty() || !n->whenListed.empty()) {
            return;
        }
        if (n->parent) {
            if (Node* p = node(n->parent); p && p->listed) {
                auto it = p->children.find(n->name);
                if (it != p->children.end() && it->second == ino) return;
            }
        }
        dropListing(*n);
        if (n->held && n->id) materializedChanged_ = true;
        if (n->id) {
            auto it = byId_.find(*n->id);
            if (it != byId_.end() && it->second == ino) byId_.erase(it);
        }
        nodes_.erase(ino);
    }

    // A folder the kernel let go of keeps no listing: memory follows what the kernel holds.
    void dropListing(Node& folder) {
        if (!folder.listed) return;
        folder.listed = false;
        std::vector<fuse_ino_t> children;
        for (auto& [name, ino] : folder.children)
            children.push_back(ino);
        folder.children.clear();
        ++folder.childrenChanged;
        for (fuse_ino_t c : children) {
            if (Node* child = node(c); child && child->parent == folder.ino) child->parent = 0;
            maybeErase(c);
        }
    }

    // ---- Listing ----

    // Runs `then` once the folder's items are known: at once when they are, else after listing
    // it through the extension, page by page.
    void withListing(fuse_ino_t folder, Done then) {
        std::unique_lock lock(mutex_);
        Node* n = node(folder);
        if (!n || !n->id) {
            lock.unlock();
            then(ENOENT);
            return;
        }
        if (n->listed) {
            lock.unlock();
            then(std::nullopt);
            return;
        }
        n->whenListed.push_back(std::move(then));
        if (n->listing && Clock::now() - n->listingStarted < options_.timeout) return;
        startListing(*n);
        // startListing lets go of the lock before calling the extension.
        lock.release();
    }

    // The same, from a listing started now: for a decision that must not rest on what the mount
    // heard before (whether a folder is empty before it is deleted).
    void withFreshListing(fuse_ino_t folder, Done then) {
        std::unique_lock lock(mutex_);
        Node* n = node(folder);
        if (!n || !n->id || !n->folder) {
            lock.unlock();
            then(n ? ENOTDIR : ENOENT);
            return;
        }
        n->whenListed.push_back(std::move(then));
        // Only the newest listing is applied; it answers those waiting for an earlier one too.
        startListing(*n);
        lock.release();
    }

    // A folder's listing, page by page; `listed` gets every item once the last page is in.
    class Listing final : public std::enable_shared_from_this<Listing> {
      public:
        Listing(std::weak_ptr<FileSystem> fs, fuse_ino_t ino, std::uint64_t attempt,
                std::shared_ptr<fp::FileProviderEnumerator> enumerator)
            : fs_(std::move(fs)),
              ino_(ino),
              attempt_(attempt),
              enumerator_(std::move(enumerator)) {}

        void ask() {
            auto self = shared_from_this();
            enumerator_->enumerateItems(
                std::make_shared<PageObserver>(
                    [self](PageAnswer answer) { self->answered(std::move(answer)); }, pageSize),
                walk_.page());
        }

      private:
        void answered(PageAnswer answer) {
            items_.insert(items_.end(), std::make_move_iterator(answer.items.begin()),
                          std::make_move_iterator(answer.items.end()));
            if (answer.error) return finish(std::move(answer.error));
            const platform::Result<bool> more = walk_.advance(std::move(answer.next));
            if (!more) return finish(more.error());  // a cursor that does not move or never ends
            if (more.value()) return ask();
            finish(std::nullopt);
        }
        void finish(std::optional<Error> error) {
            enumerator_->invalidate();
            if (auto fs = fs_.lock())
                fs->listed(ino_, attempt_, std::move(items_), std::move(error));
        }

        std::weak_ptr<FileSystem> fs_;
        fuse_ino_t ino_;
        std::uint64_t attempt_;
        std::shared_ptr<fp::FileProviderEnumerator> enumerator_;
        PageWalk walk_;
        Items items_;
    };

    // Called with the lock held; lets go of it.
    void startListing(Node& n) {
        n.listing = true;
        listing_.insert(n.ino);
        n.listingStarted = Clock::now();
        const std::uint64_t attempt = ++n.listingAttempt;
        n.listingSince = deletions_;
        const fuse_ino_t ino = n.ino;
        const ItemIdentifier id = *n.id;
        mutex_.unlock();
        auto made = extension_.enumerator(id, fp::Request{});
        if (!made) {
            listed(ino, attempt, {}, made.error());
            return;
        }
        std::make_shared<Listing>(weak_from_this(), ino, attempt, std::move(made.value()))->ask();
    }

    void listed(fuse_ino_t ino, std::uint64_t attempt, Items items, std::optional<Error> error) {
        bool clearDeletedLater = false;
        std::vector<Done> waiting;
        std::vector<Note> notes;
        std::vector<Ticket> settledSyncs;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n || attempt != n->listingAttempt) return;
            n->listing = false;
            listing_.erase(ino);
            if (listing_.empty()) clearDeletedLater = true;
            waiting = std::move(n->whenListed);
            n->whenListed.clear();
            Items updated = std::move(n->laterUpdated);
            std::vector<ItemIdentifier> deleted = std::move(n->laterDeleted);
            n->laterUpdated.clear();
            n->laterDeleted.clear();
            if (!error) {
                applyListing(*n, items, n->listed ? &notes : nullptr);
                std::vector<Ticket> syncs;
                applyBatch(updated, deleted, notes, syncs);
                settledSyncs.insert(settledSyncs.end(), syncs.begin(), syncs.end());
            }
            maybeErase(ino);
            if (clearDeletedLater) deletedAt_.clear();
        }
        queueNotes(std::move(notes));
        answerSyncs(settledSyncs, 0);
        const std::optional<int> result =
            error ? std::optional<int>(errnoFor(*error)) : std::nullopt;
        for (auto& done : waiting)
            done(result);
    }

    // The folder holds exactly `items` (and the new files not created on the host yet).
    void applyListing(Node& folder, const Items& items, std::vector<Note>* notes) {
        std::map<std::string, fuse_ino_t> before = std::move(folder.children);
        folder.children.clear();
        const bool wasListed = folder.listed;
        folder.listed = true;
        for (const auto& item : items) {
            if (!item || deleting_.count(item->itemIdentifier())) continue;
            if (auto gone = deletedAt_.find(item->itemIdentifier());
                gone != deletedAt_.end() && gone->second > folder.listingSince) {
                continue;
            }
            Node& child = adopt(item, folder.ino, notes);
            if (child.ino == rootIno) continue;
            folder.children[child.name] = child.ino;
            auto old = before.find(child.name);
            if (old != before.end() && old->second == child.ino) {
                before.erase(old);
            } else if (notes && wasListed) {
                notes->push_back({folder.ino, child.name, false});
            }
        }
        for (auto& [name, ino] : before) {
            Node* gone = node(ino);
            if (!gone) continue;
            auto now = folder.children.find(gone->name);
            if (now != folder.children.end() && now->second == ino) continue;  // renamed here
            if (!gone->id && !gone->removed && !folder.children.count(name)) {
                folder.children.emplace(name, ino);  // not on the host yet
                continue;
            }
            if (gone->parent == folder.ino) gone->parent = 0;
            if (notes) notes->push_back({folder.ino, name, false});
        }
        ++folder.childrenChanged;
        if (notes) notes->push_back({folder.ino, {}, true});
        for (auto& [name, ino] : before)
            maybeErase(ino);
    }

    // ---- Contents ----

    // Runs `then` once the file's bytes are held: at once, or after a fetch through the
    // extension. Concurrent opens share one fetch.
    void withContents(fuse_ino_t ino, Done then) {
        std::unique_lock lock(mutex_);
        Node* n = node(ino);
        if (!n) {
            lock.unlock();
            then(ENOENT);
            return;
        }
        if (n->held && !n->stale) {
            lock.unlock();
            then(std::nullopt);
            return;
        }
        if (!n->id) {
            // Deleted (or replaced by a rename) after the kernel found it: nothing to fetch.
            lock.unlock();
            then(ENOENT);
            return;
        }
        n->whenFetched.push_back(std::move(then));
        if (n->fetching && Clock::now() - n->fetchStarted < options_.timeout) return;
        n->fetching = true;
        n->fetchStarted = Clock::now();
        const std::uint64_t attempt = ++n->fetchAttempt;
        const std::uint64_t updates = n->updates;
        const ItemIdentifier id = *n->id;
        lock.unlock();
        std::weak_ptr<FileSystem> weak = weak_from_this();
        extension_.fetchContents(
            id, std::nullopt, fp::Request{},
            [weak, ino, attempt, updates](std::optional<platform::URL> url, ItemPointer item,
                                          std::optional<Error> error) {
                if (auto fs = weak.lock())
                    fs->fetched(ino, attempt, updates, std::move(url), item, error);
            });
    }

    void fetched(fuse_ino_t ino, std::uint64_t attempt, std::uint64_t updates,
                 std::optional<platform::URL> url, const ItemPointer& item,
                 const std::optional<Error>& error) {
        std::optional<int> result;
        if (error) {
            result = errnoFor(*error);
        } else if (!url) {
            result = EIO;
        } else {
            // Only a regular file is read, whatever the host named.
            const int fd = ::open(url->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) result = EIO;
            if (fd >= 0) ::close(fd);
        }
        std::vector<Done> waiting;
        std::vector<Note> notes;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n || attempt != n->fetchAttempt) return;
            n->fetching = false;
            waiting = std::move(n->whenFetched);
            n->whenFetched.clear();
            if (!result) {
                // The item of the reply (the bytes' own), unless a change came since the fetch
                // began: that one is newer.
                if (item && item->itemIdentifier() == n->id && n->updates == updates)
                    update(*n, item, &notes);
                if (!n->held || (n->stale && !n->held->working)) {
                    auto held = std::make_shared<Held>();
                    held->path = url->path();
                    held->tag = ++nextTag_;
                    held->version = item ? item->itemVersion() : std::nullopt;
                    n->held = std::move(held);
                    n->stale = false;
                    materializedChanged_ = true;
                }
            }
            maybeErase(ino);
        }
        queueNotes(std::move(notes));
        for (auto& done : waiting)
            done(result);
    }

    // Makes the node's working copy, with the held bytes when `keepBytes` (fetching them first
    // when needed), empty otherwise. The copy runs on a worker, never on the extension's queue.
    void withWorkingCopy(fuse_ino_t ino, bool keepBytes, Done then) {
        std::optional<std::optional<int>> now;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n) {
                now = ENOENT;
            } else if (n->held && n->held->working) {
                now = std::optional<int>();
            }
        }
        if (now) {
            then(*now);
            return;
        }
        if (!keepBytes) {
            then(makeWorkingCopy(ino, false));
            return;
        }
        std::weak_ptr<FileSystem> weak = weak_from_this();
        withContents(ino, [weak, ino, then = std::move(then)](std::optional<int> error) {
            auto fs = weak.lock();
            if (!fs) return;
            if (error) {
                then(error);
                return;
            }
            fs->copies_.post([weak, ino, then] {
                if (auto fs = weak.lock()) then(fs->makeWorkingCopy(ino, true));
            });
        });
    }

    std::optional<int> makeWorkingCopy(fuse_ino_t ino, bool keepBytes) {
        std::shared_ptr<Held> source;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n) return ENOENT;
            if (n->held && n->held->working) return std::nullopt;
            source = n->held;
            if (keepBytes && (!source || n->stale)) return EIO;
        }
        auto copy = std::make_shared<Held>();
        copy->working = true;
        const std::string name = platform::UUID().uuidString();
        copy->path = options_.workingFolder / name;
        if (keepBytes) {
            // Written under a temporary name and renamed into place: a failure leaves nothing.
            const int from = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            const platform::posix::Folder folder =
                platform::posix::Folder::openPath(options_.workingFolder.string());
            const bool copied = from >= 0 && folder.valid() &&
                                platform::posix::copyInto(from, folder, name, false, 0600);
            const int error = errno;
            if (from >= 0) ::close(from);
            if (!copied) {
                copy->working = false;  // nothing of ours to remove
                return error == ENOSPC ? ENOSPC : EIO;
            }
        } else {
            const int to = ::open(copy->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (to < 0) return errno == ENOSPC ? ENOSPC : EIO;
            ::close(to);
        }
        struct stat st {};
        if (::stat(copy->path.c_str(), &st) != 0) return EIO;  // the copy's destructor removes it
        std::lock_guard lock(mutex_);
        Node* n = node(ino);
        if (!n) return ENOENT;
        if (n->held && n->held->working) return std::nullopt;  // made meanwhile: ours goes
        // The same bytes as those held: what the kernel caches stays good.
        copy->tag = source && keepBytes ? source->tag : ++nextTag_;
        if (!keepBytes && n->kernelTag == (source ? source->tag : 0)) n->kernelTag = copy->tag;
        const bool materialized = n->held != nullptr;
        // What the host is told these changes are on top of: the version of the bytes copied, or,
        // for a file emptied, the item it replaces.
        n->base = keepBytes && source->version ? source->version
                                               : (n->item ? n->item->itemVersion() : std::nullopt);
        n->held = copy;
        n->stale = false;
        n->size = st.st_size;
        n->mtime =
            keepBytes ? (n->item ? timespecOf(n->item->contentModificationDate()) : now()) : now();
        if (!keepBytes) n->dirty = true;
        if (n->open) {
            // Open descriptors move to the working copy, so every reader sees what is written.
            const int fd = ::open(copy->path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                auto file = std::make_shared<OpenFile>();
                file->fd = fd;
                file->held = copy;
                n->open = std::move(file);
            }
        }
        if (!materialized) materializedChanged_ = true;
        return std::nullopt;
    }

    // Opens the node's held bytes for the kernel: fi->fh names the handle. Lock held.
    int openHandle(Node& n, fuse_file_info* fi, bool write) {
        if (!n.held) return EIO;
        // A newer version fetched while the file was open: opened from now on, by every handle.
        if (!n.open || n.open->held != n.held) {
            const int fd = ::open(n.held->path.c_str(),
                                  (n.held->working ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                if (!n.held->working) {
                    // The host's copy is gone: fetched again next time.
                    n.held.reset();
                    materializedChanged_ = true;
                }
                return EIO;
            }
            auto file = std::make_shared<OpenFile>();
            file->fd = fd;
            file->held = n.held;
            n.open = std::move(file);
        }
        ++n.opens;
        if (write) ++n.writers;
        fi->keep_cache = n.kernelTag == n.held->tag;
        n.kernelTag = n.held->tag;
        fi->fh = reinterpret_cast<std::uint64_t>(new Handle{n.ino, write});
        return 0;
    }

    // The kernel let go of a handle (or never took it, its request interrupted); uploads a
    // changed file whose last writer closed. Lock not held.
    void release(fuse_file_info* fi) {
        std::unique_ptr<Handle> handle(reinterpret_cast<Handle*>(fi->fh));
        if (!handle) return;
        bool upload = false;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(handle->ino);
            if (!n) return;
            --n->opens;
            if (handle->write) --n->writers;
            upload = n->writers == 0 && n->dirty && !n->uploading;
            if (n->opens == 0) {
                n->open.reset();
                if (n->stale && !n->dirty && !n->uploading && n->held) {
                    n->held.reset();
                    n->stale = false;
                    materializedChanged_ = true;
                }
            }
            if (n->removed && n->opens == 0) {
                n->dirty = false;
                upload = false;
            }
            maybeErase(handle->ino);
        }
        if (upload) scheduleUpload(handle->ino);
    }

    // ---- Uploads ----

    // The item is gone: out of its folder and the identifier index; what was written to it and
    // not sent goes with it. It lives on while the kernel holds it open. The fsync calls waiting
    // for it are handed back to be answered (not while an upload is on its way: that answers
    // them). Lock held.
    std::vector<Ticket> markRemoved(Node& n, std::vector<Note>* notes) {
        detach(n, notes);
        n.removed = true;
        if (n.held && n.id) materializedChanged_ = true;
        if (n.id) {
            auto it = byId_.find(*n.id);
            if (it != byId_.end() && it->second == n.ino) byId_.erase(it);
            // A listing read before the deletion must not bring it back.
            if (!listing_.empty()) deletedAt_[*n.id] = ++deletions_;
            n.id.reset();
        }
        n.dirty = false;
        std::vector<Ticket> syncs;
        if (!n.uploading) syncs = takeSyncs(n);
        maybeErase(n.ino);
        return syncs;
    }

    // The fsync calls waiting for the node's next upload. Lock held.
    static std::vector<Ticket> takeSyncs(Node& n) {
        std::vector<Ticket> syncs = std::move(n.fsyncs);
        n.fsyncs.clear();
        syncs.insert(syncs.end(), n.riding.begin(), n.riding.end());
        n.riding.clear();
        return syncs;
    }
    void answerSyncs(const std::vector<Ticket>& syncs, int result) {
        for (const Ticket& t : syncs)
            if (tickets_.claim(t)) fuse_reply_err(t.req, result);
    }

    void scheduleUpload(fuse_ino_t ino) {
        std::weak_ptr<FileSystem> weak = weak_from_this();
        uploads_.post([weak, ino] {
            if (auto fs = weak.lock()) fs->upload(ino);
        });
    }

    // On a worker: the extension stages the working copy on this thread.
    void upload(fuse_ino_t ino) {
        std::shared_ptr<Held> held;
        std::optional<ItemIdentifier> id;
        ItemIdentifier parent("");
        std::string name;
        ItemPointer item;
        fp::ItemVersion base;
        std::uint64_t attempt = 0;
        std::vector<Ticket> settled;
        int result = 0;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n) return;
            if (n->uploading && Clock::now() - n->uploadStarted < options_.timeout) return;
            Node* p = n->id ? nullptr : node(n->parent);
            const bool orphan = !n->id && (!p || !p->id);  // its folder went away
            if (!n->dirty || n->removed || !n->held || !n->held->working || orphan) {
                // Nothing will be sent, so a waiting fsync has its answer now: a deleted file has
                // nothing left to write. A new file whose folder went away cannot be created:
                // what was written stays on disk.
                if (orphan && !n->removed && n->dirty) {
                    keepUnsent(*n, "its folder is gone");
                    n->dirty = false;
                    retry_.erase(ino);
                }
                if (!n->uploading) settled = takeSyncs(*n);
                result = orphan && !n->removed ? ENOENT : 0;
            } else {
                if (!n->id) {
                    parent = *p->id;
                    n->sentName = n->name;
                    n->sentParent = n->parent;
                }
                n->dirty = false;
                n->uploading = true;
                n->uploadStarted = Clock::now();
                attempt = ++n->uploadAttempt;
                n->riding.insert(n->riding.end(), n->fsyncs.begin(), n->fsyncs.end());
                n->fsyncs.clear();
                held = n->held;
                id = n->id;
                name = n->name;
                item = n->item;
                if (item) base = n->base.value_or(item->itemVersion().value_or(fp::ItemVersion{}));
            }
        }
        answerSyncs(settled, result);
        if (!held) return;
        std::weak_ptr<FileSystem> weak = weak_from_this();
        auto done = [weak, ino, attempt, held](ItemPointer result, fp::ItemFields, bool,
                                               std::optional<Error> error) {
            if (auto fs = weak.lock()) fs->uploaded(ino, attempt, held, result, error);
        };
        const auto url = platform::URL::fileURLWithPath(held->path.string());
        if (id && item) {
            const ChangedItem changed(item, std::nullopt, std::nullopt);
            extension_.modifyItem(changed, base, fp::ItemFields::contents, url,
                                  fp::ModifyItemOptions::none, fp::Request{}, std::move(done));
        } else {
            const TemplateItem itemTemplate(ItemIdentifier(""), parent, name, fileTypeFor(name));
            extension_.createItem(itemTemplate,
                                  fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
                                      fp::ItemFields::contents,
                                  url, fp::CreateItemOptions::none, fp::Request{}, std::move(done));
        }
    }

    void uploaded(fuse_ino_t ino, std::uint64_t attempt, const std::shared_ptr<Held>& sent,
                  const ItemPointer& item, const std::optional<Error>& error) {
        std::vector<Ticket> syncs;
        std::vector<Note> notes;
        std::optional<ItemIdentifier> removeCreated;
        std::optional<std::pair<std::string, std::optional<ItemIdentifier>>> follow;
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            Node* n = node(ino);
            if (!n || attempt != n->uploadAttempt) return;
            n->uploading = false;
            // Written to while it was being sent: the extension's copy may have caught it half
            // changed, so what it sent (or failed to) is not the last word.
            const bool changedMeanwhile = n->dirty;
            const bool gone =
                error && error->domain == fp::fileProviderErrorDomain &&
                error->code == static_cast<std::int64_t>(fp::FileProviderErrorCode::noSuchItem);
            if ((error || !item) && changedMeanwhile && !n->removed && !gone) {
                // Sent again at once; a waiting fsync gets the answer of that one.
                n->fsyncs.insert(n->fsyncs.begin(), n->riding.begin(), n->riding.end());
                n->riding.clear();
                again = true;
            } else if (gone && !n->removed) {
                // The host no longer has the item (or its folder): trying again cannot help. Most
                // often the deletion is the mount's own, still on its way; what was written goes
                // with the item (and the log says so).
                retry_.erase(ino);
                log_.error("could not send %{public}s: the host no longer has it", n->name);
                syncs = markRemoved(*n, &notes);  // may let go of the node
            } else if (error || !item) {
                syncs = takeSyncs(*n);
                if (!n->removed) {
                    n->dirty = true;
                    retry_.insert(ino);
                    log_.error("could not send %{public}s: %{public}s %{public}ld", n->name,
                               error ? error->domain : std::string("no item"),
                               static_cast<long>(error ? error->code : 0));
                }
            } else {
                // Answered by this upload: those that rode it; and, for a file deleted
                // meanwhile, every other waiting one too.
                syncs = std::move(n->riding);
                n->riding.clear();
                if (n->removed) {
                    auto rest = takeSyncs(*n);
                    syncs.insert(syncs.end(), rest.begin(), rest.end());
                }
                const bool created = !n->id;
                if (created) {
                    n->id = item->itemIdentifier();
                    byId_[*n->id] = ino;
                }
                n->item = item;
                n->base = item->itemVersion();
                n->folder = false;
                if (created && n->removed) {
                    removeCreated = n->id;
                } else if (created) {
                    // Renamed or moved while it was being created: the host follows.
                    if (n->name != n->sentName || n->parent != n->sentParent) {
                        Node* p = node(n->parent);
                        follow.emplace(n->name,
                                       p && n->parent != n->sentParent ? p->id : std::nullopt);
                    } else if (item->filename() != n->name) {
                        // The host gave it another name (one was taken): the mount shows it.
                        Node* p = node(n->parent);
                        detach(*n, &notes);
                        n->name = item->filename();
                        if (p) attach(*n, *p, &notes);
                    }
                }
                retry_.erase(ino);
                again = n->dirty && !n->removed && (n->writers == 0 || !n->fsyncs.empty());
                if (n->held == sent && !n->dirty)
                    n->mtime = timespecOf(item->contentModificationDate());
                materializedChanged_ = true;
            }
            if ((n = node(ino))) {
                if (n->removed && n->opens == 0) n->dirty = false;
                maybeErase(ino);
            }
        }
        queueNotes(std::move(notes));
        answerSyncs(syncs, error ? errnoFor(*error) : (item ? 0 : EIO));
        if (removeCreated) {
            extension_.deleteItem(*removeCreated, item->itemVersion().value_or(fp::ItemVersion{}),
                                  fp::DeleteItemOptions::none, fp::Request{},
                                  [](std::optional<Error>) {});
        }
        if (follow) {
            fp::ItemFields fields = fp::ItemFields::filename;
            if (follow->second) fields = fields | fp::ItemFields::parentItemIdentifier;
            const ChangedItem changed(item, follow->first, follow->second);
            std::weak_ptr<FileSystem> weak = weak_from_this();
            extension_.modifyItem(
                changed, item->itemVersion().value_or(fp::ItemVersion{}), fields, std::nullopt,
                fp::ModifyItemOptions::none, fp::Request{},
                [weak, ino](ItemPointer moved, fp::ItemFields, bool, std::optional<Error>) {
                    auto fs = weak.lock();
                    if (!fs || !moved) return;
                    std::lock_guard lock(fs->mutex_);
                    if (Node* n = fs->node(ino)) fs->update(*n, moved, nullptr);
                });
        }
        if (again) scheduleUpload(ino);
    }

    // At the end: what is still to be sent is sent, waiting at most the time-out; a working copy
    // that could not be sent stays on disk, so nothing written is lost.
    void flushWrites() {
        std::vector<fuse_ino_t> pending;
        {
            std::lock_guard lock(mutex_);
            for (auto& [ino, n] : nodes_) {
                n.writers = 0;
                if (n.dirty && !n.removed) pending.push_back(ino);
            }
        }
        for (fuse_ino_t ino : pending)
            scheduleUpload(ino);
        const auto deadline = Clock::now() + options_.timeout;
        for (;;) {
            bool busy = false;
            {
                std::lock_guard lock(mutex_);
                for (auto& [ino, n] : nodes_) {
                    if (n.uploading || (n.dirty && !n.removed && !retry_.count(ino))) busy = true;
                }
            }
            if (!busy) break;
            if (Clock::now() >= deadline) {
                log_.error("gave up waiting for what is still being sent");
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(mutex_);
        for (auto& [ino, n] : nodes_) {
            if ((n.dirty || n.uploading) && !n.removed && n.held && n.held->working) {
                n.held->keep = true;
                log_.error(
                    "kept what was written to %{public}s in %{public}s: it could not be sent",
                    n.name, n.held->path.string());
            }
        }
    }

    // ---- Background: time-outs, kernel notes, changes, the materialized set ----

    void timeOutLoop() {
        std::unique_lock lock(threadMutex_);
        while (!stopping_) {
            wake_.wait_for(lock, 100ms);
            lock.unlock();
            for (auto [req, answer] : tickets_.takeExpired(Clock::now()))
                fuse_reply_err(req, answer);
            lock.lock();
        }
    }

    void queueNotes(std::vector<Note> notes) {
        if (notes.empty()) return;
        {
            std::lock_guard lock(threadMutex_);
            for (auto& n : notes)
                notes_.push_back(std::move(n));
        }
        wake_.notify_all();
    }

    void notifyLoop() {
        std::unique_lock lock(threadMutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !notes_.empty(); });
            if (stopping_) return;
            std::deque<Note> batch = std::move(notes_);
            notes_.clear();
            lock.unlock();
            // Each entry and inode once per batch.
            std::set<std::pair<fuse_ino_t, std::string>> entries;
            std::map<fuse_ino_t, bool> inodes;
            for (auto& note : batch) {
                if (!note.name.empty()) {
                    entries.emplace(note.ino, note.name);
                } else {
                    inodes[note.ino] = inodes[note.ino] || note.contents;
                }
            }
            for (const auto& [parent, name] : entries)
                fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
            for (const auto& [ino, contents] : inodes)
                fuse_lowlevel_notify_inval_inode(session_, ino, contents ? 0 : -1, 0);
            lock.lock();
        }
    }

    void pollLoop() {
        std::optional<fp::SyncAnchor> anchor = currentAnchor();
        auto nextPoll = Clock::now() + options_.poll;
        std::unique_lock lock(threadMutex_);
        while (!stopping_) {
            wake_.wait_until(lock, nextPoll, [&] { return stopping_; });
            if (stopping_) return;
            const bool poll = Clock::now() >= nextPoll;
            lock.unlock();
            if (poll) {
                // At most one report a poll: each carries the whole set.
                reportMaterialized();
                if (!anchor) {
                    // Changes since the last anchor are unknown (the host was away when it expired,
                    // or at the start): what the mount keeps is listed again.
                    anchor = currentAnchor();
                    if (anchor) relistAll();
                } else {
                    anchor = pollChanges(*anchor);
                }
                retryUploads();
                nextPoll = Clock::now() + options_.poll;
            }
            lock.lock();
        }
    }

    std::optional<fp::SyncAnchor> currentAnchor() {
        auto made = extension_.enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
        if (!made) return std::nullopt;
        auto enumerator = std::move(made.value());
        auto answer = std::make_shared<Awaited<std::optional<fp::SyncAnchor>>>();
        enumerator->currentSyncAnchor(
            [answer](std::optional<fp::SyncAnchor> a) { answer->set(std::move(a)); });
        auto got = answer->waitFor(options_.timeout);
        enumerator->invalidate();
        return got ? *got : std::nullopt;
    }

    // Reads the working set's changes since `from` and applies them; the anchor reached. An
    // expired anchor has the folders the kernel holds listed again from a fresh one.
    std::optional<fp::SyncAnchor> pollChanges(fp::SyncAnchor from) {
        auto made = extension_.enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
        if (!made) return from;
        auto enumerator = std::move(made.value());
        for (std::size_t batches = 0; batches < pageBound && !stopRequested(); ++batches) {
            // Applied where the extension answers, in order with its other answers (a deletion's
            // among them), so a change read before an item was deleted cannot bring it back.
            auto answer = std::make_shared<Awaited<platform::Result<ChangeBatch>>>();
            std::weak_ptr<FileSystem> weak = weak_from_this();
            enumerator->enumerateChanges(std::make_shared<BatchObserver>(
                                             [weak, answer](platform::Result<ChangeBatch>&& batch) {
                                                 if (auto fs = weak.lock(); fs && batch)
                                                     fs->applyChanges(batch.value());
                                                 answer->set(std::move(batch));
                                             },
                                             pageSize),
                                         from);
            auto got = answer->waitFor(options_.timeout);
            if (!got) break;
            if (!*got) {
                const Error& e = got->error();
                if (e.domain == fp::fileProviderErrorDomain &&
                    e.code ==
                        static_cast<std::int64_t>(fp::FileProviderErrorCode::syncAnchorExpired)) {
                    enumerator->invalidate();
                    auto fresh = currentAnchor();
                    if (fresh) relistAll();
                    return fresh;
                }
                break;  // the host is away: asked again at the next poll
            }
            ChangeBatch& batch = got->value();  // applied already, as it came
            const bool moved = !(batch.anchor == from);
            from = std::move(batch.anchor);
            if (!batch.moreComing || !moved) break;
        }
        enumerator->invalidate();
        return from;
    }

    bool stopRequested() {
        std::lock_guard lock(threadMutex_);
        return stopping_;
    }

    void applyChanges(const ChangeBatch& batch) {
        std::vector<Note> notes;
        std::vector<Ticket> syncs;
        {
            std::lock_guard lock(mutex_);
            // A folder being listed gets them again once its listing is in: the listing may
            // have been read before them.
            // Only what concerns the folder: its items, and deletions. A listing that has gone
            // on past the time-out is given up on (the next lookup starts another).
            for (auto it = listing_.begin(); it != listing_.end();) {
                Node* f = node(*it);
                if (!f || !f->id || !f->listing ||
                    Clock::now() - f->listingStarted >= options_.timeout) {
                    if (f) {
                        f->laterUpdated.clear();
                        f->laterDeleted.clear();
                    }
                    it = listing_.erase(it);
                    continue;
                }
                for (const auto& item : batch.updated)
                    if (item && item->parentItemIdentifier() == *f->id)
                        f->laterUpdated.push_back(item);
                f->laterDeleted.insert(f->laterDeleted.end(), batch.deleted.begin(),
                                       batch.deleted.end());
                ++it;
            }
            applyBatch(batch.updated, batch.deleted, notes, syncs);
        }
        queueNotes(std::move(notes));
        answerSyncs(syncs, 0);
    }

    // The working set's changes applied to the table. Lock held.
    void applyBatch(const Items& updated, const std::vector<ItemIdentifier>& deleted,
                    std::vector<Note>& notes, std::vector<Ticket>& syncs) {
        {
            for (const auto& item : updated) {
                if (!item || deleting_.count(item->itemIdentifier())) continue;
                auto known = byId_.find(item->itemIdentifier());
                const ItemIdentifier parentId = item->parentItemIdentifier();
                auto parentKnown = byId_.find(parentId);
                Node* parent = parentKnown == byId_.end() ? nullptr : node(parentKnown->second);
                if (known == byId_.end()) {
                    // New to the mount: only a listing it keeps needs it.
                    if (!parent || !parent->listed) continue;
                    Node& n = adopt(item, parent->ino, &notes);
                    attach(n, *parent, &notes);
                    continue;
                }
                Node& n = nodes_.at(known->second);
                if (n.ino == rootIno) {
                    update(n, item, &notes);
                    continue;
                }
                const bool moved = n.name != item->filename() || !parent || n.parent != parent->ino;
                if (moved) {
                    detach(n, &notes);
                    n.name = item->filename();
                    update(n, item, &notes);
                    if (parent) attach(n, *parent, &notes);
                    notes.push_back({n.ino, {}, false});
                    maybeErase(n.ino);
                } else {
                    update(n, item, &notes);
                }
            }
            for (const auto& id : deleted) {
                auto known = byId_.find(id);
                if (known == byId_.end() || known->second == rootIno) continue;
                Node& n = nodes_.at(known->second);
                // Deleted elsewhere while written to here: what was written stays on disk.
                if (!n.deleting) keepUnsent(n, "its item was deleted elsewhere");
                auto settled = markRemoved(n, &notes);
                syncs.insert(syncs.end(), settled.begin(), settled.end());
            }
        }
    }

    // A working copy holding what could not be sent is left on disk, and said where. Lock held.
    void keepUnsent(Node& n, const char* why) {
        if (!(n.dirty || n.uploading) || !n.held || !n.held->working || n.held->keep) return;
        n.held->keep = true;
        log_.error("kept what was written to %{public}s in %{public}s: %{public}s", n.name,
                   n.held->path.string(), why);
    }

    // Every folder the mount keeps a listing of, listed again.
    void relistAll() {
        std::vector<fuse_ino_t> folders;
        {
            std::lock_guard lock(mutex_);
            for (auto& [ino, n] : nodes_)
                if (n.listed) folders.push_back(ino);
        }
        for (fuse_ino_t ino : folders) {
            if (stopRequested()) return;
            auto answer = std::make_shared<Awaited<bool>>();
            std::unique_lock lock(mutex_);
            Node* n = node(ino);
            if (!n || !n->id) continue;
            n->whenListed.push_back([answer](std::optional<int>) { answer->set(true); });
            if (n->listing && Clock::now() - n->listingStarted < options_.timeout) {
                lock.unlock();
            } else {
                startListing(*n);
                lock.release();
            }
            answer->waitFor(options_.timeout);
        }
    }

    void retryUploads() {
        std::set<fuse_ino_t> retry;
        {
            std::lock_guard lock(mutex_);
            const auto at = Clock::now();
            for (auto& [ino, n] : nodes_) {
                // An upload the extension never answered is given up on.
                if (n.uploading && at - n.uploadStarted >= options_.timeout) {
                    n.uploading = false;
                    n.dirty = !n.removed;
                    ++n.uploadAttempt;
                    retry.insert(ino);
                }
            }
            for (fuse_ino_t ino : retry_) {
                Node* n = node(ino);
                if (n && n->dirty && n->writers == 0 && !n->uploading && !n->removed)
                    retry.insert(ino);
            }
            retry_.clear();
        }
        for (fuse_ino_t ino : retry)
            scheduleUpload(ino);
    }

    void reportMaterialized() {
        Items set;
        {
            std::lock_guard lock(mutex_);
            if (!materializedChanged_) return;
            materializedChanged_ = false;
            for (auto& [ino, n] : nodes_) {
                if (n.held && n.id && !n.removed) {
                    set.push_back(std::make_shared<const TemplateItem>(
                        *n.id, fp::ItemIdentifier::rootContainer(), n.name));
                }
            }
        }
        framework_.manager().setMaterializedItems(std::move(set));
        auto answer = std::make_shared<Awaited<bool>>();
        extension_.materializedItemsDidChange([answer] { answer->set(true); });
        answer->waitFor(options_.timeout);
    }

    // ---- Operations ----

    static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup);
    static void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets);
    static void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                          fuse_file_info* fi);
    static void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    static void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                         const char* newname, unsigned int flags);
    static void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                       fuse_file_info* fi);
    static void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size,
                        off_t off, fuse_file_info* fi);
    static void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                          fuse_file_info* fi);
    static void opReaddirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                              fuse_file_info* fi);
    static void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void opStatfs(fuse_req_t req, fuse_ino_t ino);
    static void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                           std::size_t size, int flags);
    static void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size);
    static void opListxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size);
    static void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                         fuse_file_info* fi);
    static void opInit(void* userdata, fuse_conn_info* conn);

    void lookup(fuse_req_t req, fuse_ino_t parent, std::string name);
    void forget(fuse_ino_t ino, std::uint64_t count);
    void setattr(fuse_req_t req, fuse_ino_t ino, struct stat attr, int toSet);
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info fi);
    void create(fuse_req_t req, fuse_ino_t parent, std::string name, fuse_file_info fi);
    void mkdir(fuse_req_t req, fuse_ino_t parent, std::string name);
    void remove(fuse_req_t req, fuse_ino_t parent, std::string name, bool folder);
    void rename(fuse_req_t req, fuse_ino_t parent, std::string name, fuse_ino_t newparent,
                std::string newname, unsigned int flags);
    void fsync(fuse_req_t req, fuse_ino_t ino);
    void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info fi);
    void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi,
                 bool plus);
    void setxattr(fuse_req_t req, fuse_ino_t ino, std::string name, std::string value);
    void getxattr(fuse_req_t req, fuse_ino_t ino, std::string name, std::size_t size);

    // Both sides of a deletion: the extension's answer applied to the table.
    void deleteNode(fuse_ino_t ino, std::function<void(std::optional<int>)> then);

    FilesExtension& framework_;
    fp::ReplicatedExtension& extension_;
    const Options options_;
    Tickets tickets_;
    platform::Logger log_{"com.quorvane.drive.qeldrive", "mount"};
    fuse_session* session_ = nullptr;

    std::mutex mutex_;  // the table below
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::unordered_map<ItemIdentifier, fuse_ino_t> byId_;
    fuse_ino_t nextIno_ = rootIno + 1;
    std::uint64_t nextTag_ = 0;
    bool readOnly_ = false;
    bool materializedChanged_ = false;
    std::set<fuse_ino_t> retry_;
    std::set<fuse_ino_t> listing_;  // folders whose listing is on its way
    // Items the mount is deleting: what is heard of them meanwhile (a change, a listing made before
    // the deletion) must not bring them back.
    std::unordered_map<ItemIdentifier, int> deleting_;
    // Items deleted while a listing was on its way, each with its number in `deletions_`; let go
    // of once no listing is.
    std::unordered_map<ItemIdentifier, std::uint64_t> deletedAt_;
    std::uint64_t deletions_ = 0;

    std::mutex threadMutex_;  // the background threads' state below
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Note> notes_;
    std::vector<std::thread> threads_;

    // Uploads (the extension stages on the calling thread) and working copies, apart, so a long
    // upload does not hold up an open for writing.
    Workers uploads_;
    Workers copies_;
};

// A folder's entries as they were when it was opened, served by offset.
struct DirHandle {
    struct Entry {
        std::string name;
        fuse_ino_t ino;
        mode_t mode;
    };
    std::vector<Entry> entries;
};

// ---- Operations ----

void FileSystem::opInit(void*, fuse_conn_info* conn) {
    // O_TRUNC comes with the open, so a file opened to be replaced is never fetched first.
    for (unsigned cap : {FUSE_CAP_ATOMIC_O_TRUNC, FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE,
                         FUSE_CAP_READDIRPLUS, FUSE_CAP_PARALLEL_DIROPS}) {
        if (conn->capable & cap) conn->want |= cap;
    }
    // Cached pages are dropped by the mount itself, when an item's content version changes.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = 1 << 20;
}

void FileSystem::opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).lookup(req, parent, name);
}

void FileSystem::lookup(fuse_req_t req, fuse_ino_t parent, std::string name) {
    {
        std::unique_lock lock(mutex_);
        Node* p = node(parent);
        if (!p || !p->folder) {
            lock.unlock();
            fuse_reply_err(req, p ? ENOTDIR : ENOENT);
            return;
        }
        if (p->listed) {
            auto it = p->children.find(name);
            fuse_entry_param e =
                it == p->children.end() ? negativeEntry() : entry(nodes_.at(it->second));
            lock.unlock();
            if (fuse_reply_entry(req, &e) != 0 && e.ino) forget(e.ino, 1);
            return;
        }
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    withListing(parent, [self, t, parent, name](std::optional<int> error) {
        if (!self->tickets_.claim(t)) return;
        if (error) {
            fuse_reply_err(t.req, *error);
            return;
        }
        std::unique_lock lock(self->mutex_);
        fuse_entry_param e = self->negativeEntry();
        if (Node* p = self->node(parent); p && p->listed) {
            auto it = p->children.find(name);
            if (it != p->children.end()) e = self->entry(self->nodes_.at(it->second));
        }
        lock.unlock();
        if (fuse_reply_entry(t.req, &e) != 0 && e.ino) self->forget(e.ino, 1);
    });
}

void FileSystem::forget(fuse_ino_t ino, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    Node* n = node(ino);
    if (!n || ino == rootIno) return;
    n->lookups -= std::min(n->lookups, count);
    if (n->lookups == 0) {
        // What the kernel let go of is evicted: its listing, and contents nobody needs.
        dropListing(*n);
        if (n->held && n->opens == 0 && !n->dirty && !n->uploading) {
            n->held.reset();
            materializedChanged_ = true;
        }
        maybeErase(ino);
    }
}

void FileSystem::opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    of(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void FileSystem::opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    FileSystem& fs = of(req);
    for (std::size_t i = 0; i < count; ++i)
        fs.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void FileSystem::opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FileSystem& fs = of(req);
    std::unique_lock lock(fs.mutex_);
    Node* n = fs.node(ino);
    if (!n) {
        lock.unlock();
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = fs.attributes(*n);
    lock.unlock();
    fuse_reply_attr(req, &st, seconds(fs.options_.cacheTimeout));
}

void FileSystem::opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                           fuse_file_info*) {
    of(req).setattr(req, ino, *attr, toSet);
}

void FileSystem::setattr(fuse_req_t req, fuse_ino_t ino, struct stat attr, int toSet) {
    const bool size = toSet & FUSE_SET_ATTR_SIZE;
    // Sets the times asked for on a working copy; the host keeps its own for the rest.
    auto times = [toSet, attr](Node& n) {
        if (!(n.held && n.held->working)) return;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
            n.mtime = now();
        } else if (toSet & FUSE_SET_ATTR_MTIME) {
            n.mtime = attr.st_mtim;
        }
    };
    {
        std::unique_lock lock(mutex_);
        Node* n = node(ino);
        int error = !n ? ENOENT : (size && n->folder) ? EISDIR : 0;
        if (!error && size) error = refuse(*n, fp::ItemCapabilities::allowsWriting);
        if (error || !size) {
            struct stat st {};
            if (!error) {
                times(*n);
                st = attributes(*n);
            }
            lock.unlock();
            if (error) {
                fuse_reply_err(req, error);
            } else {
                fuse_reply_attr(req, &st, seconds(options_.cacheTimeout));
            }
            return;
        }
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    withWorkingCopy(ino, attr.st_size > 0, [self, t, ino, attr, times](std::optional<int> error) {
        if (error) {
            if (self->tickets_.claim(t)) fuse_reply_err(t.req, *error);
            return;
        }
        std::unique_lock lock(self->mutex_);
        Node* n = self->node(ino);
        if (!n || !n->held || !n->held->working) {
            lock.unlock();
            if (self->tickets_.claim(t)) fuse_reply_err(t.req, n ? EIO : ENOENT);
            return;
        }
        if (::truncate(n->held->path.c_str(), attr.st_size) != 0) {
            const int e = errno;
            lock.unlock();
            if (self->tickets_.claim(t)) fuse_reply_err(t.req, e);
            return;
        }
        n->size = attr.st_size;
        n->mtime = now();
        n->dirty = true;
        times(*n);
        // A truncation with nothing open is sent at once; otherwise at the last close.
        const bool upload = n->writers == 0 && !n->uploading;
        const struct stat st = self->attributes(*n);
        lock.unlock();
        if (upload) self->scheduleUpload(ino);
        if (self->tickets_.claim(t))
            fuse_reply_attr(t.req, &st, seconds(self->options_.cacheTimeout));
    });
}

void FileSystem::opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    of(req).open(req, ino, *fi);
}

void FileSystem::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info fi) {
    const bool write = (fi.flags & O_ACCMODE) != O_RDONLY;
    const bool truncate = write && (fi.flags & O_TRUNC);
    // Opens the handle once the bytes are there; lock held.
    auto openNow = [this, truncate, write](Node& n, fuse_file_info& info) -> int {
        if (truncate && n.held && n.held->working && n.size != 0) {
            if (::truncate(n.held->path.c_str(), 0) != 0) return errno;
            n.size = 0;
            n.mtime = now();
            n.dirty = true;
        }
        return openHandle(n, &info, write);
    };
    {
        std::unique_lock lock(mutex_);
        Node* n = node(ino);
        int error = !n ? ENOENT : n->folder ? EISDIR : 0;
        if (!error && write) error = refuse(*n, fp::ItemCapabilities::allowsWriting);
        bool answered = error != 0;
        if (!error && n->held && (n->held->working || (!write && !n->stale))) {
            error = openNow(*n, fi);
            // The host's copy went away (it was let go of): fetched again below.
            answered = !(error == EIO && !n->held);
        }
        if (answered) {
            lock.unlock();
            if (error) {
                fuse_reply_err(req, error);
            } else if (fuse_reply_open(req, &fi) != 0) {
                release(&fi);
            }
            return;
        }
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    Done then = [self, t, ino, fi, openNow](std::optional<int> error) mutable {
        if (!self->tickets_.claim(t)) return;
        if (!error) {
            std::lock_guard lock(self->mutex_);
            Node* n = self->node(ino);
            error = n ? openNow(*n, fi) : ENOENT;
        }
        if (error && *error) {
            fuse_reply_err(t.req, *error);
        } else if (fuse_reply_open(t.req, &fi) != 0) {
            self->release(&fi);
        }
    };
    if (write) {
        withWorkingCopy(ino, !truncate, std::move(then));
    } else {
        withContents(ino, std::move(then));
    }
}

void FileSystem::opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                          fuse_file_info* fi) {
    of(req).create(req, parent, name, *fi);
}

void FileSystem::create(fuse_req_t req, fuse_ino_t parent, std::string name, fuse_file_info fi) {
    auto self = shared_from_this();
    auto made = [self, parent, name](fuse_file_info& info, fuse_entry_param& e) -> int {
        std::lock_guard lock(self->mutex_);
        Node* p = self->node(parent);
        if (!p || !p->folder) return p ? ENOTDIR : ENOENT;
        if (int e = self->refuse(*p, fp::ItemCapabilities::allowsAddingSubItems)) return e;
        if (p->children.count(name)) return EEXIST;
        auto held = std::make_shared<Held>();
        held->working = true;
        held->path = self->options_.workingFolder / platform::UUID().uuidString();
        const int fd = ::open(held->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC ? ENOSPC : EIO;
        ::close(fd);
        held->tag = ++self->nextTag_;
        const fuse_ino_t ino = self->nextIno_++;
        Node& n = self->nodes_[ino];
        n.ino = ino;
        n.name = name;
        n.held = std::move(held);
        n.mtime = now();
        n.dirty = true;  // an empty new file is a file too
        self->attach(n, *p, nullptr);
        if (int error = self->openHandle(n, &info, true)) return error;
        e = self->entry(n);
        return 0;
    };
    auto reply = [self](fuse_req_t r, int error, fuse_entry_param& e, fuse_file_info& info) {
        if (error) {
            fuse_reply_err(r, error);
        } else if (fuse_reply_create(r, &e, &info) != 0) {
            self->release(&info);
            self->forget(e.ino, 1);
        }
    };
    bool listed = false;
    {
        std::lock_guard lock(mutex_);
        Node* p = node(parent);
        listed = p && p->listed;
    }
    if (listed) {
        fuse_entry_param e{};
        const int error = made(fi, e);
        reply(req, error, e, fi);
        return;
    }
    const Ticket t = tickets_.add(req);
    withListing(parent, [self, t, made, reply, fi](std::optional<int> error) mutable {
        if (!self->tickets_.claim(t)) return;
        fuse_entry_param e{};
        reply(t.req, error ? *error : made(fi, e), e, fi);
    });
}

void FileSystem::opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    of(req).mkdir(req, parent, name);
}

void FileSystem::mkdir(fuse_req_t req, fuse_ino_t parent, std::string name) {
    std::optional<ItemIdentifier> parentId;
    {
        std::unique_lock lock(mutex_);
        Node* p = node(parent);
        int error = !p ? ENOENT : !p->folder ? ENOTDIR : 0;
        if (!error) error = refuse(*p, fp::ItemCapabilities::allowsAddingSubItems);
        if (!error && p->listed && p->children.count(name)) error = EEXIST;
        if (error) {
            lock.unlock();
            fuse_reply_err(req, error);
            return;
        }
        parentId = p->id;
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    const TemplateItem folder(ItemIdentifier(""), *parentId, name, platform::UTType::folder());
    extension_.createItem(
        folder, fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier, std::nullopt,
        fp::CreateItemOptions::none, fp::Request{},
        [self, t, parent, name](ItemPointer item, fp::ItemFields, bool,
                                std::optional<Error> error) {
            if (error || !item) {
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, error ? errnoFor(*error) : EIO);
                return;
            }
            if (item->filename() != name) {
                // The host had the name taken and made another: nothing is left half done.
                self->extension_.deleteItem(
                    item->itemIdentifier(), item->itemVersion().value_or(fp::ItemVersion{}),
                    fp::DeleteItemOptions::none, fp::Request{}, [](std::optional<Error>) {});
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, EEXIST);
                return;
            }
            std::unique_lock lock(self->mutex_);
            Node& n = self->adopt(item, parent, nullptr);
            n.listed = true;  // new, so empty
            if (Node* p = self->node(parent)) self->attach(n, *p, nullptr);
            if (!self->tickets_.claim(t)) {
                self->maybeErase(n.ino);
                return;
            }
            fuse_entry_param e = self->entry(n);
            lock.unlock();
            if (fuse_reply_entry(t.req, &e) != 0) self->forget(e.ino, 1);
        });
}

void FileSystem::deleteNode(fuse_ino_t ino, std::function<void(std::optional<int>)> then) {
    std::optional<ItemIdentifier> id;
    fp::ItemVersion version;
    bool gone = false;
    std::vector<Ticket> syncs;
    {
        std::lock_guard lock(mutex_);
        Node* n = node(ino);
        if (!n) {
            gone = true;
        } else if (!n->id) {
            // Not on the host yet: an upload in progress deletes what it created.
            syncs = markRemoved(*n, nullptr);
        } else {
            id = n->id;
            version =
                n->item ? n->item->itemVersion().value_or(fp::ItemVersion{}) : fp::ItemVersion{};
            n->deleting = true;
            ++deleting_[*id];
        }
    }
    answerSyncs(syncs, 0);
    if (gone || !id) {
        then(gone ? std::optional<int>(ENOENT) : std::nullopt);
        return;
    }
    auto self = shared_from_this();
    extension_.deleteItem(*id, version, fp::DeleteItemOptions::none, fp::Request{},
                          [self, ino, id, then](std::optional<Error> error) {
                              {
                                  std::lock_guard lock(self->mutex_);
                                  if (--self->deleting_[*id] <= 0) self->deleting_.erase(*id);
                              }
                              if (error) {
                                  {
                                      std::lock_guard lock(self->mutex_);
                                      if (Node* n = self->node(ino)) n->deleting = false;
                                  }
                                  then(errnoFor(*error));
                                  return;
                              }
                              std::vector<Ticket> syncs;
                              {
                                  std::lock_guard lock(self->mutex_);
                                  Node* n = self->node(ino);
                                  if (n && n->id == id) syncs = self->markRemoved(*n, nullptr);
                              }
                              self->answerSyncs(syncs, 0);
                              then(std::nullopt);
                          });
}

void FileSystem::opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).remove(req, parent, name, false);
}

void FileSystem::opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).remove(req, parent, name, true);
}

void FileSystem::remove(fuse_req_t req, fuse_ino_t parent, std::string name, bool folder) {
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    // Runs once the parent (and, for a folder, the folder itself) is listed.
    auto attempt = std::make_shared<std::function<void(std::optional<int>)>>();
    std::weak_ptr<std::function<void(std::optional<int>)>> again = attempt;
    auto fresh = std::make_shared<bool>(false);
    *attempt = [self, t, parent, name, folder, again, fresh](std::optional<int> error) {
        auto fail = [&](int e) {
            if (self->tickets_.claim(t)) fuse_reply_err(t.req, e);
        };
        if (error) return fail(*error);
        fuse_ino_t child = 0;
        bool listFirst = false;
        {
            std::lock_guard lock(self->mutex_);
            Node* p = self->node(parent);
            if (!p || !p->listed) return fail(ENOENT);
            auto it = p->children.find(name);
            if (it == p->children.end()) return fail(ENOENT);
            child = it->second;
            Node& c = self->nodes_.at(child);
            if (folder && !c.folder) return fail(ENOTDIR);
            if (!folder && c.folder) return fail(EISDIR);
            if (int e = self->refuse(c, fp::ItemCapabilities::allowsDeleting)) return fail(e);
            // The host deletes a folder with everything in it: whether it is empty is asked of
            // the host now, not taken from what the mount last heard.
            if (folder && *fresh && !c.children.empty()) return fail(ENOTEMPTY);
            listFirst = folder && !*fresh;
        }
        if (listFirst) {
            *fresh = true;
            // Listed first, to know whether it is empty; then tried again.
            self->withFreshListing(child,
                                   [retry = again.lock()](std::optional<int> e) { (*retry)(e); });
            return;
        }
        self->deleteNode(child, [self, t](std::optional<int> e) {
            if (self->tickets_.claim(t)) fuse_reply_err(t.req, e.value_or(0));
        });
    };
    withListing(parent, [attempt](std::optional<int> e) { (*attempt)(e); });
}

void FileSystem::opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                          const char* newname, unsigned int flags) {
    of(req).rename(req, parent, name, newparent, newname, flags);
}

void FileSystem::rename(fuse_req_t req, fuse_ino_t parent, std::string name, fuse_ino_t newparent,
                        std::string newname, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    auto fail = [self, t](int e) {
        if (self->tickets_.claim(t)) fuse_reply_err(t.req, e);
    };
    // The move itself, once any target is gone.
    auto move = [self, t, fail, newparent, newname](fuse_ino_t src) {
        ItemPointer item;
        std::optional<ItemIdentifier> newParentId;
        bool nameChanged = false, parentChanged = false;
        {
            std::lock_guard lock(self->mutex_);
            Node* s = self->node(src);
            Node* np = self->node(newparent);
            if (!s || !np) return fail(ENOENT);
            if (!s->id) {
                // A new file not created on the host yet moves in the table only.
                self->detach(*s, nullptr);
                s->name = newname;
                self->attach(*s, *np, nullptr);
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, 0);
                return;
            }
            item = s->item;
            nameChanged = s->name != newname;
            parentChanged = s->parent != newparent;
            if (parentChanged) newParentId = np->id;
        }
        if (!item) return fail(EIO);
        fp::ItemFields fields = fp::ItemFields::none;
        if (nameChanged) fields = fields | fp::ItemFields::filename;
        if (parentChanged) fields = fields | fp::ItemFields::parentItemIdentifier;
        const ChangedItem changed(item, nameChanged ? std::optional(newname) : std::nullopt,
                                  newParentId);
        self->extension_.modifyItem(
            changed, item->itemVersion().value_or(fp::ItemVersion{}), fields, std::nullopt,
            fp::ModifyItemOptions::none, fp::Request{},
            [self, t, fail, src, newparent, newname](ItemPointer moved, fp::ItemFields, bool,
                                                     std::optional<Error> error) {
                if (error || !moved) return fail(error ? errnoFor(*error) : EIO);
                std::vector<Note> notes;
                {
                    std::lock_guard lock(self->mutex_);
                    if (Node* s = self->node(src)) {
                        self->detach(*s, nullptr);
                        s->name = moved->filename();
                        self->update(*s, moved, nullptr);
                        if (Node* np = self->node(newparent)) self->attach(*s, *np, nullptr);
                    }
                }
                // The host chose another name (this one was taken there): the kernel follows.
                if (moved->filename() != newname) {
                    notes.push_back({newparent, newname, false});
                    notes.push_back({newparent, {}, true});
                }
                self->queueNotes(std::move(notes));
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, 0);
            });
    };
    auto attempt = std::make_shared<std::function<void(std::optional<int>)>>();
    std::weak_ptr<std::function<void(std::optional<int>)>> again = attempt;
    auto freshTarget = std::make_shared<bool>(false);
    *attempt = [self, t, fail, move, parent, name, newparent, newname, flags, again,
                freshTarget](std::optional<int> error) {
        if (error) return fail(*error);
        fuse_ino_t src = 0, target = 0, listFirst = 0, freshFirst = 0;
        {
            std::lock_guard lock(self->mutex_);
            Node* p = self->node(parent);
            Node* np = self->node(newparent);
            if (!p || !np || !p->listed) return fail(ENOENT);
            if (!np->folder) return fail(ENOTDIR);
            auto it = p->children.find(name);
            if (it == p->children.end()) return fail(ENOENT);
            src = it->second;
            Node& s = self->nodes_.at(src);
            if (parent != newparent) {
                if (int e = self->refuse(s, fp::ItemCapabilities::allowsReparenting))
                    return fail(e);
                if (int e = self->refuse(*np, fp::ItemCapabilities::allowsAddingSubItems))
                    return fail(e);
            }
            if (name != newname) {
                if (int e = self->refuse(s, fp::ItemCapabilities::allowsRenaming)) return fail(e);
            }
            if (!np->listed) {
                listFirst = newparent;
            } else if (auto existing = np->children.find(newname); existing != np->children.end()) {
                target = existing->second;
            }
            if (target == src) {
                // Onto itself: nothing to do.
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, 0);
                return;
            }
            if (target) {
                if (flags & RENAME_NOREPLACE) return fail(EEXIST);
                Node& tn = self->nodes_.at(target);
                if (s.folder && !tn.folder) return fail(ENOTDIR);
                if (!s.folder && tn.folder) return fail(EISDIR);
                if (int e = self->refuse(tn, fp::ItemCapabilities::allowsDeleting)) return fail(e);
                // A folder replaced by the rename goes with everything in it on the host: it
                // must be empty there now.
                if (tn.folder && !*freshTarget) {
                    freshFirst = target;
                } else if (tn.folder && !tn.children.empty()) {
                    return fail(ENOTEMPTY);
                }
            }
        }
        if (freshFirst) {
            *freshTarget = true;
            self->withFreshListing(freshFirst,
                                   [retry = again.lock()](std::optional<int> e) { (*retry)(e); });
            return;
        }
        if (listFirst) {
            self->withListing(listFirst,
                              [retry = again.lock()](std::optional<int> e) { (*retry)(e); });
            return;
        }
        if (!target) return move(src);
        // rename(2) replaces the target: it goes first.
        self->deleteNode(target, [fail, move, src](std::optional<int> e) {
            if (e) return fail(*e);
            move(src);
        });
    };
    withListing(parent, [attempt](std::optional<int> e) { (*attempt)(e); });
}

void FileSystem::opRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                        fuse_file_info*) {
    FileSystem& fs = of(req);
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard lock(fs.mutex_);
        if (Node* n = fs.node(ino)) file = n->open;
    }
    if (!file) {
        fuse_reply_err(req, EBADF);
        return;
    }
    fuse_bufvec buf{};
    buf.count = 1;
    buf.buf[0].size = size;
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = file->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void FileSystem::opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size,
                         off_t off, fuse_file_info* fi) {
    FileSystem& fs = of(req);
    auto* handle = reinterpret_cast<Handle*>(fi->fh);
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard lock(fs.mutex_);
        if (Node* n = fs.node(ino); n && n->held && n->held->working) file = n->open;
    }
    if (!file || !handle || !handle->write || !file->held->working) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const ssize_t written = ::pwrite(file->fd, buf, size, off);
    if (written < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    {
        std::lock_guard lock(fs.mutex_);
        if (Node* n = fs.node(ino)) {
            n->dirty = true;
            n->size = std::max<std::int64_t>(n->size, off + written);
            n->mtime = now();
        }
    }
    fuse_reply_write(req, static_cast<std::size_t>(written));
}

void FileSystem::opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void FileSystem::opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    of(req).release(fi);
    fuse_reply_err(req, 0);
}

void FileSystem::opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    of(req).fsync(req, ino);
}

void FileSystem::fsync(fuse_req_t req, fuse_ino_t ino) {
    {
        std::unique_lock lock(mutex_);
        Node* n = node(ino);
        if (!n || n->removed || (!n->dirty && !n->uploading)) {
            lock.unlock();
            fuse_reply_err(req, n ? 0 : ENOENT);
            return;
        }
    }
    const Ticket t = tickets_.add(req);
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        Node* n = node(ino);
        if (n && !n->removed && (n->dirty || n->uploading)) {
            // The upload on its way has everything written before this fsync only when nothing
            // was written since it started.
            if (n->uploading && !n->dirty) {
                n->riding.push_back(t);
            } else {
                n->fsyncs.push_back(t);
            }
            start = n->dirty && !n->uploading;
        } else if (tickets_.claim(t)) {
            fuse_reply_err(req, 0);
        }
    }
    if (start) scheduleUpload(ino);
}

void FileSystem::opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    of(req).opendir(req, ino, *fi);
}

void FileSystem::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info fi) {
    auto self = shared_from_this();
    // The entries as they are now; lock held.
    auto snapshot = [self, ino](fuse_file_info& info) -> int {
        Node* n = self->node(ino);
        if (!n) return ENOENT;
        if (!n->folder) return ENOTDIR;
        if (!n->listed) return EIO;
        auto dir = std::make_unique<DirHandle>();
        dir->entries.reserve(n->children.size() + 2);
        dir->entries.push_back({".", ino, S_IFDIR});
        dir->entries.push_back({"..", n->parent ? n->parent : rootIno, S_IFDIR});
        for (const auto& [name, child] : n->children) {
            const Node& c = self->nodes_.at(child);
            dir->entries.push_back(
                {name, child, static_cast<mode_t>(c.folder ? S_IFDIR : S_IFREG)});
        }
        // The kernel keeps the listing while nothing in it changed.
        info.cache_readdir = 1;
        info.keep_cache = n->kernelListing == n->childrenChanged;
        n->kernelListing = n->childrenChanged;
        info.fh = reinterpret_cast<std::uint64_t>(dir.release());
        return 0;
    };
    auto reply = [](fuse_req_t r, int error, fuse_file_info& info) {
        if (error) {
            fuse_reply_err(r, error);
        } else if (fuse_reply_open(r, &info) != 0) {
            delete reinterpret_cast<DirHandle*>(info.fh);
        }
    };
    {
        std::unique_lock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->folder || n->listed) {
            const int error = snapshot(fi);
            lock.unlock();
            reply(req, error, fi);
            return;
        }
    }
    const Ticket t = tickets_.add(req);
    withListing(ino, [self, t, snapshot, reply, fi](std::optional<int> error) mutable {
        if (!self->tickets_.claim(t)) return;
        if (!error) {
            std::lock_guard lock(self->mutex_);
            error = snapshot(fi);
        }
        reply(t.req, error.value_or(0), fi);
    });
}

void FileSystem::opReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                           fuse_file_info* fi) {
    of(req).readdir(req, ino, size, off, fi, false);
}

void FileSystem::opReaddirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                               fuse_file_info* fi) {
    of(req).readdir(req, ino, size, off, fi, true);
}

void FileSystem::readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off,
                         fuse_file_info* fi, bool plus) {
    auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    std::size_t used = 0;
    std::vector<fuse_ino_t> counted;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(off, 0));
             i < dir->entries.size(); ++i) {
            const auto& entry = dir->entries[i];
            const off_t next = static_cast<off_t>(i + 1);
            std::size_t len = 0;
            if (plus) {
                fuse_entry_param e{};
                Node* n = i < 2 ? nullptr : node(entry.ino);
                if (n) {
                    e = this->entry(*n);
                } else {
                    e.attr.st_ino = entry.ino;
                    e.attr.st_mode = entry.mode;
                }
                len = fuse_add_direntry_plus(req, buf.data() + used, size - used,
                                             entry.name.c_str(), &e, next);
                if (len > size - used) {
                    if (n) --n->lookups;
                    break;
                }
                if (n) counted.push_back(n->ino);
            } else {
                struct stat st {};
                st.st_ino = entry.ino;
                st.st_mode = entry.mode;
                len = fuse_add_direntry(req, buf.data() + used, size - used, entry.name.c_str(),
                                        &st, next);
                if (len > size - used) break;
            }
            used += len;
        }
    }
    if (fuse_reply_buf(req, buf.data(), used) != 0) {
        for (fuse_ino_t ino : counted)
            forget(ino, 1);
    }
}

void FileSystem::opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

void FileSystem::opStatfs(fuse_req_t req, fuse_ino_t) {
    FileSystem& fs = of(req);
    struct statvfs st {};
    if (::statvfs(fs.options_.workingFolder.c_str(), &st) != 0) st = {};
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void FileSystem::opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                            std::size_t size, int) {
    of(req).setxattr(req, ino, name, std::string(value, size));
}

void FileSystem::setxattr(fuse_req_t req, fuse_ino_t ino, std::string name, std::string value) {
    if (name != actionAttribute) {
        fuse_reply_err(req, ENOTSUP);
        return;
    }
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n'))
        value.pop_back();
    // An action's name, or its whole identifier.
    const std::optional<std::string> resolved = actionIdentifier(value);
    if (!resolved) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const std::string identifier = *resolved;
    std::optional<ItemIdentifier> id;
    {
        std::lock_guard lock(mutex_);
        if (Node* n = node(ino)) id = n->id;
    }
    fp::CustomAction* actions = framework_.actions();
    if (!id || !actions) {
        fuse_reply_err(req, !actions ? ENOTSUP : EAGAIN);
        return;
    }
    const Ticket t = tickets_.add(req);
    auto self = shared_from_this();
    const bool evict = removesDownload(identifier);
    actions->performAction(
        identifier, {*id}, [self, t, ino, id, evict](std::optional<Error> error) {
            if (error) {
                if (self->tickets_.claim(t)) fuse_reply_err(t.req, errnoFor(*error));
                return;
            }
            // What the action changed shows in the item: read again before answering.
            self->extension_.item(
                *id, fp::Request{},
                [self, t, ino, id, evict](ItemPointer item, std::optional<Error>) {
                    std::vector<Note> notes;
                    {
                        std::lock_guard lock(self->mutex_);
                        Node* n = self->node(ino);
                        if (n && n->id == id) {
                            if (item) self->update(*n, item, &notes);
                            if (evict && n->held && !n->held->working && n->opens == 0) {
                                n->held.reset();
                                self->materializedChanged_ = true;
                            }
                        }
                    }
                    self->queueNotes(std::move(notes));
                    if (self->tickets_.claim(t)) fuse_reply_err(t.req, 0);
                });
        });
}

void FileSystem::opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
    of(req).getxattr(req, ino, name, size);
}

void FileSystem::getxattr(fuse_req_t req, fuse_ino_t ino, std::string name, std::size_t size) {
    std::string value;
    {
        std::lock_guard lock(mutex_);
        Node* n = node(ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (name != pinnedAttribute || !n->item) {
            // Only the mount's own names are kept. Anything else is "not supported", which tells
            // programs such as ls(1) to stop asking for ACLs and security labels on this file
            // system, rather than one round trip per file for each.
            fuse_reply_err(req, name.starts_with(attributePrefix) ? ENODATA : ENOTSUP);
            return;
        }
        bool pinned = false;
        if (auto info = n->item->userInfo()) {
            auto it = info->find("pinned");
            if (it != info->end() && std::holds_alternative<bool>(it->second))
                pinned = std::get<bool>(it->second);
        }
        value = pinned ? "true" : "false";
    }
    if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (size < value.size()) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

void FileSystem::opListxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
    FileSystem& fs = of(req);
    bool has = false;
    {
        std::lock_guard lock(fs.mutex_);
        Node* n = fs.node(ino);
        has = n && n->item;
    }
    const std::string names = has ? std::string(pinnedAttribute) + '\0' : std::string();
    if (size == 0) {
        fuse_reply_xattr(req, names.size());
    } else if (size < names.size()) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, names.data(), names.size());
    }
}

const fuse_lowlevel_ops& FileSystem::operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = opInit;
        o.lookup = opLookup;
        o.forget = opForget;
        o.forget_multi = opForgetMulti;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.mkdir = opMkdir;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.rename = opRename;
        o.open = opOpen;
        o.read = opRead;
        o.write = opWrite;
        o.flush = opFlush;
        o.release = opRelease;
        o.fsync = opFsync;
        o.opendir = opOpendir;
        o.readdir = opReaddir;
        o.readdirplus = opReaddirplus;
        o.releasedir = opReleasedir;
        o.statfs = opStatfs;
        o.setxattr = opSetxattr;
        o.getxattr = opGetxattr;
        o.listxattr = opListxattr;
        o.create = opCreate;
        return o;
    }();
    return ops;
}

// A folder only the mount's user can enter, whatever the umask.
bool makePrivateFolder(const fs::path& path, std::string& error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "cannot make the folder " + path.string();
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = path.string() + " belongs to another user";
        return false;
    }
    if (::chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path.string() + " private";
        return false;
    }
    return true;
}

}  // namespace

bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return platform::findProgram("fusermount3").has_value();
}

bool isMountPoint(const fs::path& folder) {
    struct stat here {
    }, parent{};
    if (::stat(folder.c_str(), &here) != 0) return false;
    if (::stat(folder.parent_path().c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

bool unmount(const fs::path& folder) {
    if (!isMountPoint(folder)) return true;
    const auto fusermount = platform::findProgram("fusermount3");
    if (!fusermount) return false;
    if (platform::runTask({fusermount->string(), "-u", "-q", folder.string()}) != 0) {
        platform::runTask({fusermount->string(), "-u", "-z", "-q", folder.string()});
    }
    return !isMountPoint(folder);
}

int serve(FilesExtension& framework, const Options& options, const std::function<void()>& mounted,
          std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(options.mountpoint, ec)) {
        error = options.mountpoint.string() + " is not a folder";
        return 1;
    }
    if (!fs::is_empty(options.mountpoint, ec)) {
        // Mounting there would hide what it holds.
        error = options.mountpoint.string() + " is not empty";
        return 1;
    }
    if (!makePrivateFolder(options.workingFolder.parent_path(), error) ||
        !makePrivateFolder(options.workingFolder, error)) {
        return 1;
    }
    // A descriptor per open file: as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    auto fileSystem = std::make_shared<FileSystem>(framework, options);
    fileSystem->lookUpRoot();

    std::vector<std::string> args = {"qeldrive", "-o",
                                     "fsname=qeldrive,subtype=qeldrive,default_permissions"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session* session = fuse_session_new(&fargs, &FileSystem::operations(),
                                             sizeof(fuse_lowlevel_ops), fileSystem.get());
    fuse_opt_free_args(&fargs);
    if (!session) {
        error = "cannot start a FUSE session";
        return 1;
    }
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        error = "cannot handle signals";
        return 1;
    }
    if (fuse_session_mount(session, options.mountpoint.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        error = "cannot mount at " + options.mountpoint.string() +
                " (is /dev/fuse there, and fusermount3 installed?)";
        return 1;
    }
    fileSystem->start(session);
    mounted();
    // The file system's threads, started by the loop from here, are the ones the signals reach.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = 16;
    fuse_session_loop_mt(session, &config);
    fileSystem->stopServing();
    fuse_session_unmount(session);
    fileSystem->finish();
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return 0;
}

}  // namespace qeldrive::mount
