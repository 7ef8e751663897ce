#pragma once

// The file system below the kernel: the FileProvider framework's part played for the kernel's
// requests, with no `fuse_req_t` in sight. Each request is a call here that ends in a callback
// with a Status (and what the reply needs); operations.cpp turns them into the kernel's replies.
// Its state is one table, guarded by one lock (`mutex_`, the table lock), because a request often
// changes several records at once (a listing moves nodes between folders, a deletion ends an
// upload); the records and the code of each concern live apart:
//
//   inode_table.{h,cpp}   inodes, identifiers, lookup counts, forget          attributes.cpp
//   directory_cache.cpp   a folder's children, its listing in flight, held-back changes
//   contents.cpp          one fetch per file, the mount's own copy of the bytes and their
//                         version, the budget of held bytes (least recently used clean copies
//                         evicted first), what outlives a node, the materialized set
//   handles.cpp           one descriptor per open, reads and writes through it
//   write_back.cpp        working copies, dirty set, one upload in flight per file, retries,
//                         fsync waiters, the final drain
//   namespace.cpp         lookup, mkdir, unlink, rmdir, rename, custom actions
//   changes.cpp           the change poller (a thread of its own) and what it applies
//
// Threads: FUSE workers call the requests; every completion of the extension hops onto the
// mount's own queue ("com.quorvane.drive.qeldrive.mount") before it touches the table, opens a
// file or answers anything, so nothing here runs on the extension's queue; uploads and copies run
// on two workers each; the poller and the invalidator have a thread each. Locks: the table lock is
// never held while the extension, the kernel or another piece's lock is called, except the
// invalidator's and the workers' queues (leaves).

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enumeration.h"
#include "files_extension.h"
#include "handles.h"
#include "inode_table.h"
#include "invalidator.h"
#include "journal.h"
#include "locking.h"
#include "mount.h"
#include "pending_reply.h"
#include "platform/dispatch.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"
#include "platform/log.h"
#include "status.h"
#include "workers.h"

namespace qeldrive::mount {

// The longest name the mount takes, in bytes (statfs says so); a longer one is refused with
// ENAMETOOLONG before anything is made.
inline constexpr std::size_t nameMax = 255;
inline bool tooLong(const std::string& name) {
    return name.size() > nameMax;
}

// The page size (and change-batch size) the mount suggests to the extension.
inline constexpr std::int64_t suggestedPageSize = 1000;
// The most items one folder's listing holds; past it the listing fails (EIO), logged once.
inline constexpr std::size_t maxListingItems = 200000;
// Change batches asked for in one poll at most: a backlog is caught up in bursts of this many.
inline constexpr std::size_t changeBatchesPerPoll = 16;
// Whether the batch after `batch` is asked for in the same poll. A host's backlog comes in full
// batches (changes in each, the anchor moving on), read on at once; a batch that says "more" but
// brought nothing, or left the anchor where it was, is followed up at the next poll only. So a
// host that says "more" for ever is asked once a poll, and one that fills every batch with
// something (anything) at most `changeBatchesPerPoll` times a poll.
inline bool askAgainThisPoll(const ChangeBatch& batch, bool anchorMoved) {
    return batch.moreComing && anchorMoved && (!batch.updated.empty() || !batch.deleted.empty());
}

// What the mount calls: the extension's instance, its custom actions (may be null) and the
// domain's manager.
struct Framework {
    platform::fileprovider::ReplicatedExtension& extension;
    platform::fileprovider::CustomAction* actions = nullptr;
    platform::fileprovider::FileProviderManager& manager;

    static Framework of(FilesExtension& loaded) {
        return Framework{loaded.extension(), loaded.actions(), loaded.manager()};
    }
};

class FileSystem : public std::enable_shared_from_this<FileSystem> {
  public:
    using Clock = std::chrono::steady_clock;
    using Entry = std::function<void(Status, fuse_entry_param)>;
    using Opened = std::function<void(Status, Handle*, bool keepCache)>;
    using Created = std::function<void(Status, fuse_entry_param, Handle*)>;
    using Attributes = std::function<void(Status, struct stat)>;
    using DirOpened = std::function<void(Status, DirHandle*, bool keepCache)>;

    FileSystem(Framework framework, const Options& options,
               PendingReplies::Kernel kernel = PendingReplies::fuse());
    ~FileSystem();

    const Options& options() const { return options_; }
    PendingReplies& replies() { return replies_; }

    // Before mounting: the root's own item, for its capabilities.
    void lookUpRoot() EXCLUDES(mutex_);
    // Once mounted: the change poller and the invalidator start.
    void start(fuse_session* session) EXCLUDES(mutex_);
    // When the session's loop has ended, before it is unmounted: the background threads end and
    // every waiting request is answered, so nothing touches the session's descriptor any more.
    void stopServing() EXCLUDES(mutex_);
    // Once unmounted: what was written is sent (waiting at most the time-out).
    void finish() EXCLUDES(mutex_);
    // Before mounting: the journal from here on, and the changes it held (shown where they were
    // made once their folder is listed, and sent once the mount starts).
    void restore(std::unique_ptr<Journal> journal, std::vector<JournalEntry> entries)
        EXCLUDES(mutex_);
    // The paths in the drive of what is still pending (after `finish`).
    std::vector<std::string> pendingPaths() EXCLUDES(mutex_);
    // Waits until the mount's queue has run what was handed to it (tests).
    void settle();
    // Whether the current contents of `ino` are held here (an open reads them without a fetch).
    bool contentsHeld(fuse_ino_t ino) EXCLUDES(mutex_);
    // What the mount's own copies (fetched and working) take on disk, as the budget counts it.
    std::int64_t heldBytes() const;

    // ---- Requests (namespace.cpp, attributes.cpp) ----
    void lookup(fuse_ino_t parent, std::string name, Waiting waiting, Entry then) EXCLUDES(mutex_);
    void forget(fuse_ino_t ino, std::uint64_t count) EXCLUDES(mutex_);
    Status getattr(fuse_ino_t ino, struct stat& st) EXCLUDES(mutex_);
    void setattr(fuse_ino_t ino, struct stat attr, int toSet, Waiting waiting, Attributes then)
        EXCLUDES(mutex_);
    void mkdir(fuse_ino_t parent, std::string name, Waiting waiting, Entry then) EXCLUDES(mutex_);
    void remove(fuse_ino_t parent, std::string name, bool folder, Waiting waiting, Done then)
        EXCLUDES(mutex_);
    void rename(fuse_ino_t parent, std::string name, fuse_ino_t newparent, std::string newname,
                unsigned int flags, Waiting waiting, Done then) EXCLUDES(mutex_);
    void setxattr(fuse_ino_t ino, std::string name, std::string value, Waiting waiting, Done then)
        EXCLUDES(mutex_);
    Status getxattr(fuse_ino_t ino, const std::string& name, std::string& value) EXCLUDES(mutex_);
    // The names getxattr answers for the node, each followed by a NUL, as listxattr gives them.
    std::string xattrNames(fuse_ino_t ino) EXCLUDES(mutex_);
    // readdirplus: `add` gets each entry of `dir` from `from` on with its attributes (a child's
    // lookup counted) until it says the reply is full; the inodes counted. `add` runs under the
    // table lock: it only fills the reply's buffer.
    std::vector<fuse_ino_t> entriesPlus(
        const DirHandle& dir, std::size_t from,
        const std::function<bool(std::size_t, const fuse_entry_param&)>& add) EXCLUDES(mutex_);

    // ---- Files (handles.cpp, write_back.cpp) ----
    // `then` gets the handle for fi->fh; it is released with `release` (also when the reply
    // could not be sent).
    // `requester`: the request's pid; an open that would download for a process the
    // materialization policy names fails with EACCES instead (0: nobody's, never refused).
    // `tries`: how many times the bytes may go before the open is answered (see handles.cpp).
    void open(fuse_ino_t ino, int flags, Waiting waiting, Opened then, pid_t requester = 0,
              int tries = 3) EXCLUDES(mutex_);
    // Opens refused a download, by the policy's rule that refused them (materialization.cpp).
    std::map<std::string, std::uint64_t> refusals() EXCLUDES(mutex_);
    void create(fuse_ino_t parent, std::string name, Waiting waiting, Created then)
        EXCLUDES(mutex_);
    std::shared_ptr<OpenFile> reading(Handle* handle) EXCLUDES(mutex_);
    Status write(Handle* handle, const char* buf, std::size_t size, off_t off, std::size_t& written)
        EXCLUDES(mutex_);
    void release(Handle* handle) EXCLUDES(mutex_);
    // Answered by an upload that holds everything written before it.
    void fsync(fuse_ino_t ino, Waiting waiting, Done then) EXCLUDES(mutex_);

    // ---- Folders (directory_cache.cpp) ----
    void opendir(fuse_ino_t ino, Waiting waiting, DirOpened then) EXCLUDES(mutex_);
    void releasedir(DirHandle* dir) EXCLUDES(mutex_);

    // ---- Changes (changes.cpp) ----
    // A batch of the working set's changes applied to the table (on the mount's queue).
    void applyChanges(const ChangeBatch& batch) EXCLUDES(mutex_);
    // One poll's worth of changes since `from`, applied; the anchor reached (the poller's
    // thread, and tests that poll themselves).
    std::optional<platform::fileprovider::SyncAnchor> pollChanges(
        platform::fileprovider::SyncAnchor from) EXCLUDES(mutex_);

  private:
    // A listing to send once the table lock is let go of.
    struct Listing {
        fuse_ino_t ino;
        std::uint64_t attempt;
        platform::fileprovider::ItemIdentifier id;
    };
    struct Upload;

    // A completion for the extension that runs `f` on the mount's queue, never on the
    // extension's: nothing of the mount waits for the table lock, opens a file or answers the
    // kernel there.
    template <class F>
    auto hop(F f) {
        return [queue = queue_, f = std::move(f)](auto&&... args) {
            queue->async([f, tuple = std::make_tuple(std::decay_t<decltype(args)>(
                                 std::forward<decltype(args)>(args))...)]() mutable {
                std::apply(f, std::move(tuple));
            });
        };
    }

    // attributes.cpp
    std::uint64_t caps(const Node& n) const REQUIRES(mutex_);
    int refuse(const Node& n, platform::fileprovider::ItemCapabilities what) const REQUIRES(mutex_);
    struct stat attributes(const Node& n) const REQUIRES(mutex_);
    fuse_entry_param entry(Node& n) REQUIRES(mutex_);
    fuse_entry_param negativeEntry() const;
    // The desktop's trash folders at the top (".Trash", ".Trash-UID"), which the mount never makes:
    // a trash folder would be uploaded and show on every device (namespace.cpp).
    static bool isTopTrash(fuse_ino_t parent, const std::string& name);
    // The materialization policy (materialization.cpp): true when `requester` may not download,
    // counted and, with --verbose, told once per process. Reads /proc: called without the lock.
    bool refusesDownload(pid_t requester) EXCLUDES(mutex_);

    // inode table upkeep (namespace.cpp)
    Node* node(fuse_ino_t ino) REQUIRES(mutex_) { return table_.find(ino); }
    Node& adopt(const platform::fileprovider::ItemPointer& item, fuse_ino_t parent,
                std::vector<Note>* notes) REQUIRES(mutex_);
    void detach(Node& n, std::vector<Note>* notes) REQUIRES(mutex_);
    void attach(Node& n, Node& folder, std::vector<Note>* notes) REQUIRES(mutex_);
    std::string freeName(const Node& folder, const Node& n) REQUIRES(mutex_);
    bool nameTaken(const Node& folder, const std::string& name, fuse_ino_t ino) REQUIRES(mutex_);
    void update(Node& n, const platform::fileprovider::ItemPointer& item, std::vector<Note>* notes)
        REQUIRES(mutex_);
    void maybeErase(fuse_ino_t ino) REQUIRES(mutex_);
    std::vector<Done> markRemoved(Node& n, std::vector<Note>* notes) REQUIRES(mutex_);
    void deleteNode(fuse_ino_t ino, Done then) EXCLUDES(mutex_);
    // unlink and rmdir, step by step as listings come in.
    struct Removal {
        fuse_ino_t parent;
        std::string name;
        bool folder;
        Done then;
        bool fresh = false;  // the folder was listed for this removal
    };
    void removeStep(const std::shared_ptr<Removal>& r, Status status) EXCLUDES(mutex_);
    // rename, step by step as listings and the target's deletion come in.
    struct Rename {
        fuse_ino_t parent;
        std::string name;
        fuse_ino_t newparent;
        std::string newname;
        unsigned int flags;
        Done then;
        bool freshTarget = false;  // the folder it replaces was listed for this rename
    };
    struct RenamePlan {
        Status refused;
        bool itself = false;
        fuse_ino_t src = 0, target = 0, listFirst = 0, freshFirst = 0;
    };
    RenamePlan planRename(const Rename& r) REQUIRES(mutex_);
    void renameStep(const std::shared_ptr<Rename>& r, Status status) EXCLUDES(mutex_);
    void moveNode(const std::shared_ptr<Rename>& r, fuse_ino_t src) EXCLUDES(mutex_);
    static void answer(const std::vector<Done>& waiters, Status status);

    // directory_cache.cpp
    void withListing(fuse_ino_t folder, Done then) EXCLUDES(mutex_);
    void withFreshListing(fuse_ino_t folder, Done then) EXCLUDES(mutex_);
    std::optional<Listing> beginListing(Node& n) REQUIRES(mutex_);
    void sendListing(Listing listing) EXCLUDES(mutex_);
    void listed(fuse_ino_t ino, std::uint64_t attempt, platform::fileprovider::Items items,
                std::optional<platform::Error> error) EXCLUDES(mutex_);
    void applyListing(Node& folder, const platform::fileprovider::Items& items,
                      std::vector<Note>* notes) REQUIRES(mutex_);
    void dropListing(Node& folder) REQUIRES(mutex_);
    void answeredWhileListing(const platform::fileprovider::ItemPointer& item) REQUIRES(mutex_);
    Status snapshot(fuse_ino_t ino, DirHandle*& dir, bool& keepCache) REQUIRES(mutex_);

    // contents.cpp
    void withContents(fuse_ino_t ino, Done then) EXCLUDES(mutex_);
    void fetched(fuse_ino_t ino, std::uint64_t attempt, std::uint64_t updates,
                 std::optional<platform::URL> url, const platform::fileprovider::ItemPointer& item,
                 const std::optional<platform::Error>& error) EXCLUDES(mutex_);
    Status copyFetched(fuse_ino_t ino, std::uint64_t attempt, int fd, std::shared_ptr<Held>& held)
        EXCLUDES(mutex_);
    void settleFetch(fuse_ino_t ino, std::uint64_t attempt, std::uint64_t updates, Status result,
                     std::shared_ptr<Held> held, const platform::fileprovider::ItemPointer& item)
        EXCLUDES(mutex_);
    void evict(Node& n) REQUIRES(mutex_);
    bool evictable(const Node& n) const REQUIRES(mutex_);
    bool makeRoom(std::int64_t bytes) REQUIRES(mutex_);
    std::unique_ptr<Kept> keptOf(Node& n) REQUIRES(mutex_);
    void keptChanged(const platform::fileprovider::ItemIdentifier& id,
                     const platform::fileprovider::ItemPointer& item) REQUIRES(mutex_);
    int openHeld(const Held& held) const;
    void reportMaterialized() EXCLUDES(mutex_);

    // handles.cpp
    Status openHandle(Node& n, bool write, Handle*& handle, bool& keepCache) REQUIRES(mutex_);
    Status openNow(Node& n, bool write, bool truncate, bool append, Handle*& handle,
                   bool& keepCache) REQUIRES(mutex_);

    // write_back.cpp
    void withWorkingCopy(fuse_ino_t ino, bool keepBytes, Done then, int tries = 3) EXCLUDES(mutex_);
    Status makeWorkingCopy(fuse_ino_t ino, bool keepBytes) EXCLUDES(mutex_);
    void scheduleUpload(fuse_ino_t ino);
    void upload(fuse_ino_t ino) EXCLUDES(mutex_);
    bool creationAhead(const platform::fileprovider::ItemIdentifier& parent,
                       const std::string& name, fuse_ino_t self) REQUIRES(mutex_);
    bool sendAfterCreation(const Node& n, const platform::fileprovider::ItemIdentifier& parent)
        REQUIRES(mutex_);
    void uploaded(fuse_ino_t ino, std::uint64_t attempt, const std::shared_ptr<Held>& sent,
                  const platform::fileprovider::ItemPointer& item,
                  const std::optional<platform::Error>& error) EXCLUDES(mutex_);
    // What an upload's answer leaves to do once the table lock is let go of.
    struct Uploaded {
        std::vector<Done> syncs;
        std::vector<Note> notes;
        std::optional<platform::fileprovider::ItemIdentifier> removeCreated;
        std::optional<std::pair<std::string, std::optional<platform::fileprovider::ItemIdentifier>>>
            follow;
        bool again = false;
        std::uint64_t digestSent = 0;  // the tag of the working copy a lost creation sent
    };
    void uploadFailed(Node& n, const std::optional<platform::Error>& error, Uploaded& out)
        REQUIRES(mutex_);
    void uploadSucceeded(Node& n, const std::shared_ptr<Held>& sent,
                         const platform::fileprovider::ItemPointer& item, Uploaded& out)
        REQUIRES(mutex_);
    void followOnHost(fuse_ino_t ino, const platform::fileprovider::ItemPointer& item,
                      const std::string& name,
                      const std::optional<platform::fileprovider::ItemIdentifier>& parent,
                      std::function<void()> then = {}) EXCLUDES(mutex_);
    void keepUnsent(Node& n, const char* why) REQUIRES(mutex_);
    void becomeNewFile(Node& n) REQUIRES(mutex_);
    void toTheTop(Node& n, std::vector<Note>* notes) REQUIRES(mutex_);
    void sized(Node& n) REQUIRES(mutex_);
    void askedFolder(fuse_ino_t ino, fuse_ino_t folder, Status status) EXCLUDES(mutex_);
    Node* madeBy(Node& n, fuse_ino_t folder) REQUIRES(mutex_);
    void compared(fuse_ino_t ino, fuse_ino_t folder, fuse_ino_t other, Status status)
        EXCLUDES(mutex_);
    void digestSent(fuse_ino_t ino, std::uint64_t tag) EXCLUDES(mutex_);
    void retryUploads() EXCLUDES(mutex_);
    void flushWrites() EXCLUDES(mutex_);
    bool writesBusy() REQUIRES(mutex_);

    // pending.cpp: the journal's entries kept as the nodes change
    void record(Node& n) REQUIRES(mutex_);
    std::string pathOf(const Node& n) REQUIRES(mutex_);
    void attachNewFiles(Node& folder, std::vector<Note>* notes) REQUIRES(mutex_);
    void resumeUploads() EXCLUDES(mutex_);

    // changes.cpp
    void pollLoop() EXCLUDES(pollMutex_, mutex_);
    std::optional<platform::fileprovider::SyncAnchor> currentAnchor();
    void applyBatch(const platform::fileprovider::Items& updated,
                    const std::vector<platform::fileprovider::ItemIdentifier>& deleted,
                    std::vector<Note>& notes, std::vector<Done>& syncs) REQUIRES(mutex_);
    void relistAll() EXCLUDES(mutex_);
    bool stopRequested() EXCLUDES(pollMutex_);

    Framework framework_;
    platform::fileprovider::ReplicatedExtension& extension_;
    const Options options_;
    platform::Logger log_{"com.quorvane.drive.qeldrive", "mount"};
    PendingReplies replies_;
    Invalidator invalidator_;

    Mutex mutex_;  // the table lock
    InodeTable table_ GUARDED_BY(mutex_);
    // The mount's own copies: where fetched bytes are kept (emptied at each start), what all its
    // copies take, and the order clean ones are evicted in.
    const std::filesystem::path heldFolder_;
    int heldLock_ = -1;  // the folder, shared-locked while this mount uses it
    const std::shared_ptr<Space> space_ = std::make_shared<Space>();
    Recency recency_ GUARDED_BY(mutex_);
    std::uint64_t nextTag_ GUARDED_BY(mutex_) = 0;
    bool readOnly_ GUARDED_BY(mutex_) = false;
    bool materializedChanged_ GUARDED_BY(mutex_) = false;
    std::map<std::string, std::uint64_t> refusals_ GUARDED_BY(mutex_);             // by rule
    std::set<std::pair<pid_t, std::string>> refusedProcesses_ GUARDED_BY(mutex_);  // told once
    std::set<fuse_ino_t> retry_ GUARDED_BY(mutex_);
    std::set<fuse_ino_t> listing_ GUARDED_BY(mutex_);  // folders whose listing is on its way
    // Items the mount is deleting: what is heard of them meanwhile (a change, a listing made
    // before the deletion) must not bring them back.
    std::unordered_map<platform::fileprovider::ItemIdentifier, int> deleting_ GUARDED_BY(mutex_);
    // Items deleted while a listing was on its way, each with its number in `deletions_`; let go
    // of once no listing is.
    std::unordered_map<platform::fileprovider::ItemIdentifier, std::uint64_t> deletedAt_
        GUARDED_BY(mutex_);
    std::uint64_t deletions_ GUARDED_BY(mutex_) = 0;
    // The folder handles the kernel holds; those it never released go at the end.
    std::set<DirHandle*> dirs_ GUARDED_BY(mutex_);
    // The host's paths refused for a fetch, each logged once (a bounded number).
    std::set<std::string> refusedPaths_ GUARDED_BY(mutex_);
    std::atomic<bool> listingBoundLogged_{false};
    CondVar writesSettled_;  // with mutex_: an upload ended (for the final drain)

    Mutex pollMutex_;  // the poller's stop flag
    CondVar pollWake_;
    bool stopping_ GUARDED_BY(pollMutex_) = false;
    std::thread poller_;

    // Uploads (the extension stages on the calling thread) and working copies, apart, so a long
    // upload does not hold up an open for writing.
    Workers uploads_{2};
    Workers copies_{2};
    // What is pending, on disk (null: nothing is recorded, as in the unit tests). Set before the
    // mount serves, never changed after.
    std::unique_ptr<Journal> journal_;
    // New files not created on the host yet, by the identifier of their folder: attached to it
    // when it is listed, whatever the kernel forgot meanwhile.
    std::unordered_multimap<platform::fileprovider::ItemIdentifier, fuse_ino_t> newFiles_
        GUARDED_BY(mutex_);
    std::vector<fuse_ino_t> restored_ GUARDED_BY(mutex_);  // read from the journal, to send
    // Creations on their way, by their folder's identifier and name; and the new files and renames
    // of the same folder and name that wait for them: sent meanwhile, the host would give the
    // second another name, though the first was deleted or renamed meanwhile.
    std::map<std::pair<std::string, std::string>, fuse_ino_t> creating_ GUARDED_BY(mutex_);
    std::multimap<std::pair<std::string, std::string>, fuse_ino_t> afterCreating_
        GUARDED_BY(mutex_);
    std::multimap<std::pair<std::string, std::string>, std::function<void()>> renamesAfterCreating_
        GUARDED_BY(mutex_);
    std::vector<std::string> unsent_ GUARDED_BY(mutex_);  // what `finish` left in the journal
    // Where every completion of the extension runs; shared with the completions in flight.
    std::shared_ptr<platform::SerialQueue> queue_;
};

}  // namespace qeldrive::mount
