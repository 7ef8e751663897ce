#pragma once

// The reference host's drive: what both links are answered from.
//
// Model
// - Each domain is one folder on disk, <drive>/<domain id>, made at start if missing. Its folders
//   and regular files are the domain's items (symbolic links, other file types and names that are
//   not valid UTF-8 are not served). The folder itself is the item "root".
// - Items get ids "i1", "i2", … when first seen; an id stays with its item through renames, moves
//   and content changes for as long as the host runs, and a reload keeps the ids of paths that are
//   still there.
// - Every change takes the next number of one counter: it becomes the item's `version`, and for a
//   change of contents also its `revision` ("r" and that number). Sizes and modification times are
//   read from disk after each change.
// - Each domain keeps a journal of the items it changed, bounded to `journalLimit` entries; the
//   anchor "<epoch>.<number>" names a point in it. An anchor older than the oldest entry kept, from
//   an earlier run or reload (another epoch), or unreadable is answered `expired`.
// - Overlay state of an item: "read_only" in a read-only domain; otherwise "conflict" after new
//   contents arrived on top of a revision other than the current one (until resolveConflict);
//   "excluded" for files named "*.tmp" (not uploaded, upload error "not_allowed"; syncAgain takes
//   them in); "synced" for everything else. Paths outside the domains, or not known, have none.
// - Fetched contents are copied to <container>/Host/Cache/<domain>/; staged contents are taken only
//   from <container>/Provider/<domain>/stage/ of the request's own domain.
// - Every access to the drive and the container goes beneath the drive folder or the container,
//   held open, and through no symbolic link (others may write there too), at any depth; the host's
//   own folders in the container (Host/...) are private to its user whatever the umask.
//
// Thread-safe: every operation takes the store's lock; the copy of a fetch and the removal of a
// deleted folder's contents run after it is let go, so other clients are not held up by them. The
// change listener runs under that lock, in the order of the changes, and must only hand the changes
// on.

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
};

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

  private:
    struct Node;
    struct Domain;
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
    void scan(Domain& d, const std::unordered_map<std::string, Node>* old);
    platform::posix::Folder containerDeleting() const;
    platform::posix::Folder driveDeleting() const;
    void readAttributes(Node& n, const platform::posix::EntryStatus& status);
    void readAttributes(Node& n, const platform::posix::Folder& holder);
    std::int64_t nextVersion() { return ++counter_; }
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
    std::int64_t nextId_ = 1;
    std::string epoch_;
    std::function<void(const StateList&)> listener_;
};

}  // namespace qelhost
