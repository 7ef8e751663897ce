#pragma once

// The reference host's drive: what both links are answered from.
//
// Model
// - Each domain is one folder on disk, <drive>/<domain id>, made at start if missing. Its folders
//   and regular files are the domain's items (symbolic links, other file types and names that are
//   not valid UTF-8 are not served). The folder itself is the item "root".
// - Items get ids "i1", "i2", … when first seen; an id stays with its item for as long as it
//   exists: through renames, moves and content changes, made through the host or beside it, across
//   reloads and restarts, and no id is ever given again. What that takes is kept in the container,
//   one file per domain in Host/Ids/ (see IdJournal in store.cpp): rewritten whole under a new name
//   and renamed into place at each start, then appended to, so a host killed at any moment loses
//   no mapping. At a start or a reload an entry is recognised by its device and inode number, then
//   by its folder and name; what no entry matches is new and what matches no entry is deleted.
// - Folders are watched (inotify) while the host runs: what other programs create, write, rename
//   or delete in the drive becomes changes of the working set and overlay `changed` events once
//   the drive has been quiet briefly (longer while a file is still being written); when the
//   kernel's queue overflows, every folder is read again.
// - Every change takes the next number of one counter: it becomes the item's `version`, and for a
//   change of contents also its `revision` ("r" and that number). Sizes and modification times are
//   read from disk after each change.
// - Each domain keeps a journal of the items it changed, bounded to `journalLimit` entries; the
//   anchor "<epoch>.<number>" names a point in it. An anchor older than the oldest entry kept, from
//   an earlier run or reload (another epoch), or unreadable is answered `expired`.
// - Overlay state of an item: "read_only" in a read-only domain; otherwise "conflict" after new
//   contents arrived on top of a revision other than the current one (until resolveConflict);
//   "excluded" for files named "*.tmp" (not uploaded, upload error "not_allowed"; syncAgain takes
//   them in); "synced" for everything else, and for the drive folder itself. Paths outside the
//   domains, or not known, have none.
// - Fetched contents are copied to <container>/Host/Cache/<domain>/, one copy per revision: a
//   revision already copied is handed out again; an older revision's copy, or a deleted item's, is
//   removed once it has not been handed out for `cacheGrace`. Staged contents are taken only from
//   <container>/Provider/<domain>/stage/ of the request's own domain, and get the mode a file the
//   user made would get (0666 less the host's umask).
// - Every access to the drive and the container goes beneath the drive folder or the container,
//   held open, and through no symbolic link (others may write there too), at any depth; the host's
//   own folders in the container (Host/...) are private to its user whatever the umask.
//
// Thread-safe: every operation takes the store's lock; the copy of a fetch and the removal of a
// deleted folder's contents run after it is let go, on worker threads when asked for with a
// completion, so neither other clients nor the asking connection are held up by them. The
// change listener runs under that lock, in the order of the changes, and must only hand the changes
// on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "overlaykit/messages.h"
#include "platform/dispatch.h"
#include "platform/files_posix.h"
#include "platform/log.h"
#include "providerkit/messages.h"
#include "qelhost/wire.h"

namespace qelhost {

// The host's own folders in the container.
inline constexpr mode_t privateFolderMode = 0700;

struct DomainConfig {
    std::string id;
    bool writable = true;
};

struct StoreConfig {
    std::filesystem::path container;  // the group container
    std::filesystem::path drive;      // one folder per domain inside
    std::vector<DomainConfig> domains;
    std::size_t journalLimit = 1000;
    // Whether changes made beside the host are watched for (else only a reload sees them).
    bool watch = true;
    // How long a cached copy no longer handed out (an older revision's, a deleted item's) stays,
    // counted from when it was last handed out: its asker opens it after the reply.
    std::chrono::milliseconds cacheGrace{10000};
};

// How long the drive must be quiet before what was changed beside the host is read: after the
// last change, and after the last write to a file not yet closed.
inline constexpr std::chrono::milliseconds quietPeriod{150};
inline constexpr std::chrono::milliseconds writingQuietPeriod{600};
// A folder that never goes quiet is read at least this often.
inline constexpr std::chrono::milliseconds longestHold{3000};

// True when `id` can name a domain: a single path component, valid UTF-8.
bool validDomainId(std::string_view id);
// True when `name` can name an item: not empty, not "." or "..", no "/" and no NUL, valid UTF-8.
bool validItemName(std::string_view name);

class Store {
  public:
    // Makes the domain folders if missing and reads them. Fails (returns none) when a domain
    // folder cannot be made.
    static std::unique_ptr<Store> open(StoreConfig config, std::string* error = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const StoreConfig& config() const { return config_; }
    // Removes what a host stopped part-way through an upload or a removal left behind; only when no
    // other host serves the container.
    void clearLeftovers();
    // The folder overlay clients watch.
    std::filesystem::path driveRoot() const { return config_.drive; }

    // Answers one provider request.
    providerkit::ProviderReply handle(const providerkit::ProviderRequest& request);
    // The same, with what takes long (a fetch's copy, emptying a deleted folder) run on a worker
    // thread: the reply is returned when it is ready at once, else `done` gets it later, on a
    // worker thread.
    using Completion = std::function<void(providerkit::ProviderReply)>;
    std::optional<providerkit::ProviderReply> handle(const providerkit::ProviderRequest& request,
                                                     Completion done);

    // Overlay: the state of each path (none for paths it does not know); at most 256 are looked
    // at, the first 256 in order.
    StateList states(const std::vector<std::string>& paths);
    // Performs an overlay action on the paths it knows; false for an unknown action name.
    bool overlayAction(std::string_view action, const std::vector<std::string>& paths);
    static LabelList labels();

    // Reads the domain folders again, for changes made on disk behind the host's back. Ids of
    // paths still there are kept; every anchor expires. `reloaded` runs under the store's lock
    // before any change made afterwards is handed on, so it can announce the new state first.
    void reload(const std::function<void()>& reloaded = {});

    // Called with the overlay states that changed (null for a path that went away).
    void setChangeListener(std::function<void(const StateList&)> listener);

    // For tests: the files in the domain's cache folder.
    std::size_t cachedCopies(std::string_view domain);
    // For tests: stops reading the kernel's queue of changes (which then fills and overflows) or
    // goes on.
    void holdWatching(bool held);

  private:
    struct Node;
    struct Domain;
    struct Record;
    struct Watcher;
    explicit Store(StoreConfig config);

    // Work a request leaves for after the store's lock is let go; it may turn the reply into a
    // failure.
    using Later = std::function<void(providerkit::ProviderReply&)>;
    enum class Taken { taken, refused, failed };

    Domain* domain(std::string_view id);
    Node* find(Domain& d, std::string_view id);
    std::vector<std::string_view> chain(const Domain& d, const Node& n) const;
    std::filesystem::path pathOf(const Domain& d, const Node& n) const;
    platform::posix::Folder folderOnDisk(const Domain& d, const Node& folder) const;
    platform::posix::Folder holderOnDisk(const Domain& d, const Node& n) const;
    std::optional<overlaykit::PathState> stateOf(const Domain& d, const Node& n) const;
    providerkit::WireItem wire(const Domain& d, const Node& n) const;
    void scan(Domain& d, const std::unordered_map<std::string, Record>& known);
    // Ids on disk: read at open, rewritten whole after a scan, appended to at each change.
    std::unordered_map<std::string, Record> loadIds(Domain& d);
    void rewriteIds(Domain& d);
    void record(Domain& d, const Node& n);
    void recordGone(Domain& d, const std::vector<std::string>& ids);
    void appendIds(Domain& d, const std::string& lines, std::size_t count = 1);
    // Watching the drive for changes made beside the host.
    int addWatch(int folderFd, std::string_view name);
    void watch(Domain& d, Node& folder, int folderFd, std::string_view name);
    void unwatch(Node& folder);
    void noticed(const std::vector<int>& watches, bool overflow);
    void rescan(Domain& d, const std::set<std::string>& folders);
    // Cached copies.
    void sweepCache(Domain& d);
    void fetched(Domain& d, const std::string& id, const std::string& revision,
                 const std::string& name);
    void forgetCached(Domain& d, const std::string& id);
    void sweepRetired(Domain& d, const platform::posix::Folder& cache);
    platform::posix::Folder containerDeleting() const;
    platform::posix::Folder driveDeleting() const;
    void readAttributes(Domain& d, Node& n, const platform::posix::EntryStatus& status);
    void readAttributes(Domain& d, Node& n, const platform::posix::Folder& holder);
    std::int64_t nextVersion();
    void touched(Domain& d, Node& n);  // new version, journal entry
    void journal(Domain& d, const std::string& id);
    std::string anchor(const Domain& d) const;
    void collectStates(const Domain& d, const Node& n, StateList& out) const;
    void emit(const StateList& changes);
    std::string uniqueName(const Node& parent, const std::string& name,
                           const std::string& except) const;
    std::optional<std::string> stagedName(const Domain& d, const std::string& contents) const;
    Taken takeStaged(const Domain& d, const std::string& staged,
                     const platform::posix::Folder& dest, const std::string& name, bool replace);
    bool isInside(const Domain& d, const Node& ancestor, const Node& n) const;
    void removeSubtree(Domain& d, Node& n, StateList& changes);
    std::pair<Domain*, Node*> resolvePath(const std::string& path);

    using Reply = providerkit::ProviderReply;
    Reply dispatch(const providerkit::ProviderRequest& r, Later& later);
    Reply hello(const providerkit::ProviderRequest& r);
    Reply item(Domain& d, const providerkit::ProviderRequest& r);
    Reply list(Domain& d, const providerkit::ProviderRequest& r);
    Reply anchorReply(Domain& d);
    Reply changes(Domain& d, const providerkit::ProviderRequest& r);
    Reply fetch(Domain& d, const providerkit::ProviderRequest& r, Later& later);
    Reply create(Domain& d, const providerkit::ProviderRequest& r);
    Reply modify(Domain& d, const providerkit::ProviderRequest& r);
    Reply remove(Domain& d, const providerkit::ProviderRequest& r, Later& later);
    Reply action(Domain& d, const providerkit::ProviderRequest& r);
    Reply materialized(Domain& d, const providerkit::ProviderRequest& r);

    StoreConfig config_;
    platform::Logger log_{"com.quorvane.drive.host", "store"};
    // The drive folder and the container, held open: every access goes beneath one of them.
    platform::posix::Folder drive_, container_;
    std::string deletingName_;  // the host's folder for deleted folders beside the domain folders
    std::mutex mutex_;
    std::vector<std::unique_ptr<Domain>> domains_;
    std::int64_t counter_ = 0;
    std::int64_t reserved_ = 0;  // change numbers up to this one are written down as used
    std::int64_t nextId_ = 1;
    std::string epoch_;
    mode_t fileMode_ = 0644;  // what a file the user makes gets: 0666 less the umask
    std::function<void(const StateList&)> listener_;
    std::unordered_map<int, std::pair<Domain*, std::string>> watches_;  // watch → folder's id
    bool watchesFull_ = false;
    // Declared last: released first, so their work ends while everything above is still there.
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace qelhost
