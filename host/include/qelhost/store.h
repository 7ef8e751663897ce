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
//
// Thread-safe: every operation takes the store's lock. The change listener runs under that lock,
// in the order of the changes, and must only hand the changes on.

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
#include "platform/log.h"
#include "providerkit/messages.h"
#include "qelhost/wire.h"

namespace qelhost {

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

    Domain* domain(std::string_view id);
    Node* find(Domain& d, std::string_view id);
    std::filesystem::path pathOf(const Domain& d, const Node& n) const;
    std::optional<overlaykit::PathState> stateOf(const Domain& d, const Node& n) const;
    providerkit::WireItem wire(const Domain& d, const Node& n) const;
    void scan(Domain& d, std::unordered_map<std::string, std::string>& oldIds);
    void scanFolder(Domain& d, Node& folder, const std::filesystem::path& dir,
                    std::unordered_map<std::string, std::string>& oldIds);
    void readAttributes(Node& n, const std::filesystem::path& p);
    std::int64_t nextVersion() { return ++counter_; }
    void touched(Domain& d, Node& n);  // new version, journal entry
    void journal(Domain& d, const std::string& id);
    std::string anchor(const Domain& d) const;
    void collectStates(const Domain& d, const Node& n, StateList& out) const;
    void emit(const StateList& changes);
    std::string uniqueName(const Node& parent, const std::string& name,
                           const std::string& except) const;
    std::optional<std::filesystem::path> stagedFile(const Domain& d, const std::string& contents);
    bool isInside(const Domain& d, const Node& ancestor, const Node& n);
    bool onDisk(const Domain& d, const Node& n) const;
    void removeSubtree(Domain& d, Node& n, StateList& changes);
    std::pair<Domain*, Node*> resolvePath(const std::string& path);

    using Reply = providerkit::ProviderReply;
    Reply hello(const providerkit::ProviderRequest& r);
    Reply item(Domain& d, const providerkit::ProviderRequest& r);
    Reply list(Domain& d, const providerkit::ProviderRequest& r);
    Reply anchorReply(Domain& d);
    Reply changes(Domain& d, const providerkit::ProviderRequest& r);
    Reply fetch(Domain& d, const providerkit::ProviderRequest& r);
    Reply create(Domain& d, const providerkit::ProviderRequest& r);
    Reply modify(Domain& d, const providerkit::ProviderRequest& r);
    Reply remove(Domain& d, const providerkit::ProviderRequest& r);
    Reply action(Domain& d, const providerkit::ProviderRequest& r);
    Reply materialized(Domain& d, const providerkit::ProviderRequest& r);

    StoreConfig config_;
    platform::Logger log_{"com.quorvane.drive.host", "store"};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Domain>> domains_;
    std::int64_t counter_ = 0;
    std::int64_t nextId_ = 1;
    std::string epoch_;
    std::function<void(const StateList&)> listener_;
};

}  // namespace qelhost
