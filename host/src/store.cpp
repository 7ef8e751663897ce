#include "qelhost/store.h"

#include "platform/files_posix.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <system_error>

#include "platform/files_posix.h"
#include "wirejson/writer.h"

namespace qelhost {

namespace fs = std::filesystem;
using overlaykit::PathState;
using providerkit::ProviderFailure;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;

struct Store::Node {
    std::string id;        // "root" for the domain folder
    std::string parentId;  // empty for the root
    std::string name;
    bool folder = false;
    std::int64_t size = 0;  // files only
    std::string revision;   // files only
    std::int64_t version = 0;
    std::optional<std::int64_t> modifiedMs;
    bool pinned = false;
    bool conflict = false;  // new contents arrived on top of an older revision
    bool included = false;  // a "*.tmp" file taken in by syncAgain
    std::map<std::string, std::string> children;  // name → id; sorted for listing cursors
};

struct Store::Domain {
    std::string id;
    bool writable = true;
    fs::path folder;
    std::unordered_map<std::string, Node> items;
    // (change number, item id), oldest first. Anchors before `dropped` can no longer be served.
    std::deque<std::pair<std::int64_t, std::string>> journal;
    std::int64_t dropped = 0;
    std::vector<std::string> materialized;
};

namespace {

constexpr std::size_t maxStatePaths = overlaykit::maxPathsPerRequest;

ProviderReply failure(ProviderFailure f) {
    return ProviderReply::failure(f);
}

ProviderReply okReply() {
    ProviderReply r;
    r.ok = true;
    return r;
}

std::int64_t clampLimit(const std::optional<std::int64_t>& limit) {
    return std::clamp(limit.value_or(providerkit::defaultPageSize), providerkit::minLimit,
                      providerkit::maxLimit);
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// Listing cursors: "n" and the hex of the last key returned. Hex keeps any name printable.
std::string cursor(std::string_view key) {
    return "n" + hex(key);
}

std::optional<std::string> cursorKey(std::string_view page) {
    if (page.empty() || page.front() != 'n') return std::nullopt;
    return unhex(page.substr(1));
}

std::string randomEpoch() {
    std::random_device device;
    std::uint64_t value = (std::uint64_t(device()) << 32) | device();
    char buffer[17];
    auto [end, ec] = std::to_chars(buffer, buffer + 16, value, 16);
    (void)ec;
    return std::string(buffer, end);
}

std::optional<std::int64_t> modifiedMs(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

StateList diff(const StateList& before, const StateList& after) {
    StateList out;
    for (const auto& [path, state] : before) {
        if (!after.count(path)) out.emplace(path, std::nullopt);
    }
    for (const auto& [path, state] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != state) out[path] = state;
    }
    return out;
}

bool excludedName(const std::string& name) {
    constexpr std::string_view suffix = ".tmp";
    return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace

bool validItemName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           wirejson::validUtf8(name);
}

bool validDomainId(std::string_view id) {
    return validItemName(id);
}

// ---- Opening and reading the drive ----

Store::Store(StoreConfig config) : config_(std::move(config)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(StoreConfig config, std::string* error) {
    std::error_code ec;
    config.container = fs::absolute(config.container, ec).lexically_normal();
    config.drive = fs::absolute(config.drive, ec).lexically_normal();
    if (config.drive.has_filename() == false) config.drive = config.drive.parent_path();
    if (config.container.has_filename() == false) config.container = config.container.parent_path();
    std::unique_ptr<Store> store(new Store(std::move(config)));
    for (const auto& dc : store->config_.domains) {
        auto d = std::make_unique<Domain>();
        d->id = dc.id;
        d->writable = dc.writable;
        d->folder = store->config_.drive / dc.id;
        fs::create_directories(d->folder, ec);
        if (ec || !fs::is_directory(fs::symlink_status(d->folder, ec))) {
            if (error) *error = "cannot make the domain folder " + d->folder.string();
            return nullptr;
        }
        store->domains_.push_back(std::move(d));
    }
    store->epoch_ = randomEpoch();
    for (auto& d : store->domains_) {
        std::unordered_map<std::string, std::string> none;
        store->scan(*d, none);
    }
    return store;
}

void Store::readAttributes(Node& n, const fs::path& p) {
    std::error_code ec;
    if (!n.folder) {
        auto size = fs::file_size(p, ec);
        n.size = ec ? 0 : static_cast<std::int64_t>(size);
    }
    n.modifiedMs = modifiedMs(p);
}

void Store::scan(Domain& d, std::unordered_map<std::string, std::string>& oldIds) {
    d.items.clear();
    Node root;
    root.id = std::string(providerkit::rootWire);
    root.name = d.id;
    root.folder = true;
    root.version = nextVersion();
    readAttributes(root, d.folder);
    Node& r = d.items.emplace(root.id, std::move(root)).first->second;
    scanFolder(d, r, d.folder, oldIds);
}

void Store::scanFolder(Domain& d, Node& folder, const fs::path& dir,
                       std::unordered_map<std::string, std::string>& oldIds) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (!validItemName(name)) continue;
        auto status = it->symlink_status(ec);
        if (ec) {
            ec.clear();
            continue;
        }
        if (!fs::is_directory(status) && !fs::is_regular_file(status)) continue;
        Node n;
        std::string key = (p.lexically_relative(d.folder)).generic_string();
        if (auto old = oldIds.find(key); old != oldIds.end()) {
            n.id = old->second;
        } else {
            n.id = "i" + std::to_string(nextId_++);
        }
        n.parentId = folder.id;
        n.name = name;
        n.folder = fs::is_directory(status);
        n.version = nextVersion();
        if (!n.folder) n.revision = "r" + std::to_string(n.version);
        readAttributes(n, p);
        folder.children.emplace(name, n.id);
        Node& added = d.items.emplace(n.id, std::move(n)).first->second;
        if (added.folder) scanFolder(d, added, p, oldIds);
    }
}

void Store::reload(const std::function<void()>& reloaded) {
    std::lock_guard lock(mutex_);
    epoch_ = randomEpoch();
    for (auto& d : domains_) {
        std::unordered_map<std::string, std::string> oldIds;
        std::unordered_map<std::string, std::pair<bool, bool>> flags;  // pinned, included
        for (const auto& [id, n] : d->items) {
            if (n.id == providerkit::rootWire) continue;
            std::string key = pathOf(*d, n).lexically_relative(d->folder).generic_string();
            oldIds.emplace(key, id);
            flags.emplace(id, std::make_pair(n.pinned, n.included));
        }
        scan(*d, oldIds);
        for (auto& [id, n] : d->items) {
            if (auto f = flags.find(id); f != flags.end()) {
                n.pinned = f->second.first;
                n.included = f->second.second;
            }
        }
        d->journal.clear();
        d->dropped = 0;
    }
    log_.info("reloaded the drive");
    if (reloaded) reloaded();
}

void Store::setChangeListener(std::function<void(const StateList&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void Store::emit(const StateList& changes) {
    if (!changes.empty() && listener_) listener_(changes);
}

// ---- Helpers over the index ----

Store::Domain* Store::domain(std::string_view id) {
    for (auto& d : domains_) {
        if (d->id == id) return d.get();
    }
    return nullptr;
}

Store::Node* Store::find(Domain& d, std::string_view id) {
    auto it = d.items.find(std::string(id));
    return it == d.items.end() ? nullptr : &it->second;
}

fs::path Store::pathOf(const Domain& d, const Node& n) const {
    std::vector<const std::string*> names;
    const Node* at = &n;
    while (!at->parentId.empty()) {
        names.push_back(&at->name);
        at = &d.items.at(at->parentId);
    }
    fs::path p = d.folder;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        p /= **it;
    return p;
}

std::optional<PathState> Store::stateOf(const Domain& d, const Node& n) const {
    if (!d.writable) return PathState::readOnly;
    if (n.conflict) return PathState::conflict;
    if (!n.folder && excludedName(n.name) && !n.included) return PathState::excluded;
    return PathState::synced;
}

providerkit::WireItem Store::wire(const Domain& d, const Node& n) const {
    providerkit::WireItem w;
    w.id = n.id;
    if (!n.parentId.empty()) w.parentId = n.parentId;
    w.name = n.name;
    w.kind = n.folder ? "folder" : "file";
    if (!n.folder) {
        w.size = n.size;
        w.revision = n.revision;
    }
    w.version = n.version;
    w.modifiedMs = n.modifiedMs;
    w.pinned = n.pinned;
    const bool excluded = stateOf(d, n) == PathState::excluded;
    w.uploaded = !excluded;
    if (excluded) w.uploadError = "not_allowed";
    return w;
}

void Store::journal(Domain& d, const std::string& id) {
    d.journal.emplace_back(counter_, id);
    while (d.journal.size() > std::max<std::size_t>(config_.journalLimit, 1)) {
        d.dropped = d.journal.front().first;
        d.journal.pop_front();
    }
}

void Store::touched(Domain& d, Node& n) {
    n.version = nextVersion();
    journal(d, n.id);
}

std::string Store::anchor(const Domain&) const {
    return epoch_ + "." + std::to_string(counter_);
}

void Store::collectStates(const Domain& d, const Node& n, StateList& out) const {
    out[pathOf(d, n).string()] = stateOf(d, n);
    for (const auto& [name, id] : n.children)
        collectStates(d, d.items.at(id), out);
}

std::string Store::uniqueName(const Node& parent, const std::string& name,
                              const std::string& except) const {
    auto free = [&](const std::string& candidate) {
        auto it = parent.children.find(candidate);
        return it == parent.children.end() || it->second == except;
    };
    if (free(name)) return name;
    std::size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    const std::string stem = name.substr(0, dot), ext = name.substr(dot);
    for (int i = 2;; ++i) {
        std::string candidate = stem + " " + std::to_string(i) + ext;
        if (free(candidate)) return candidate;
    }
}

bool Store::isInside(const Domain& d, const Node& ancestor, const Node& n) {
    for (const Node* at = &n;; at = &d.items.at(at->parentId)) {
        if (at == &ancestor) return true;
        if (at->parentId.empty()) return false;
    }
}

// True when `n` is on disk as the host knows it: every folder from the domain folder down a real
// folder, no symbolic link on the way, and `n` itself a folder or a regular file as it should be.
// The folder can change behind the host's back, and a link there could lead outside the drive.
bool Store::onDisk(const Domain& d, const Node& n) const {
    std::vector<const Node*> chain;
    for (const Node* at = &n; !at->parentId.empty(); at = &d.items.at(at->parentId))
        chain.push_back(at);
    std::error_code ec;
    if (!fs::is_directory(fs::status(d.folder, ec))) return false;
    fs::path p = d.folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        p /= (*it)->name;
        const auto status = fs::symlink_status(p, ec);
        if (ec) return false;
        if ((*it)->folder ? !fs::is_directory(status) : !fs::is_regular_file(status)) return false;
    }
    return true;
}

// Only a regular file directly inside this domain's staging folder, reached through no symbolic
// link, is taken: `contents` comes from the client and must not name anything else on disk.
std::optional<fs::path> Store::stagedFile(const Domain& d, const std::string& contents) {
    fs::path p(contents);
    if (!p.is_absolute() || !p.has_filename()) return std::nullopt;
    for (const auto& part : p) {
        if (part == "." || part == "..") return std::nullopt;
    }
    const fs::path stage = config_.container / "Provider" / d.id / "stage";
    if (p.parent_path() != stage) return std::nullopt;
    std::error_code ec;
    const fs::path realContainer = fs::canonical(config_.container, ec);
    if (ec) return std::nullopt;
    const fs::path realStage = fs::canonical(stage, ec);
    if (ec || realStage != realContainer / "Provider" / d.id / "stage") return std::nullopt;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
    return p;
}

namespace {

// Takes a staged file: first moved into the host's own folder (so no one can swap it between the
// checks and the use), checked again there, then moved or copied to `dest`. The move out of the
// staging folder goes through that folder opened link-free, so swapping a folder on the way for a
// link after stagedFile() looked cannot make the host take a file from elsewhere.
bool takeStaged(const fs::path& container, const std::string& domain, const fs::path& staged,
                const fs::path& incoming, const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(incoming.parent_path(), ec);
    if (!platform::posix::moveOutOf(container.string(), {"Provider", domain, "stage"},
                                    staged.filename().string(), incoming.string())) {
        return false;
    }
    const bool plain = fs::is_regular_file(fs::symlink_status(incoming, ec)) &&
                       fs::hard_link_count(incoming, ec) == 1 && !ec;
    if (!plain) {
        fs::remove(incoming, ec);
        return false;
    }
    fs::rename(incoming, dest, ec);
    if (!ec) return true;
    // Another file system: copy, then let the incoming copy go.
    ec.clear();
    fs::copy_file(incoming, dest, fs::copy_options::overwrite_existing, ec);
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return !ec;
}

}  // namespace

// ---- Provider operations ----

ProviderReply Store::handle(const ProviderRequest& r) {
    std::lock_guard lock(mutex_);
    ProviderReply reply = [&] {
        if (r.op == "hello") return hello(r);
        static const std::set<std::string, std::less<>> ops = {
            "item",   "list",   "anchor", "changes", "fetch",
            "create", "modify", "delete", "action",  "materialized"};
        if (!ops.count(r.op)) return failure(ProviderFailure::invalid);
        if (!r.domain) return failure(ProviderFailure::invalid);
        Domain* d = domain(*r.domain);
        if (!d) return failure(ProviderFailure::unknownDomain);
        if (r.op == "item") return item(*d, r);
        if (r.op == "list") return list(*d, r);
        if (r.op == "anchor") return anchorReply(*d);
        if (r.op == "changes") return changes(*d, r);
        if (r.op == "fetch") return fetch(*d, r);
        if (r.op == "action") return action(*d, r);
        if (r.op == "materialized") return materialized(*d, r);
        // The three that change the drive.
        if (!d->writable) return failure(ProviderFailure::readOnly);
        if (r.op == "create") return create(*d, r);
        if (r.op == "modify") return modify(*d, r);
        return remove(*d, r);
    }();
    reply.id = r.id;
    return reply;
}

ProviderReply Store::hello(const ProviderRequest& r) {
    if (!r.version) return failure(ProviderFailure::invalid);
    if (*r.version != providerkit::providerProtocolVersion) {
        return failure(ProviderFailure::unsupportedVersion);
    }
    ProviderReply reply = okReply();
    reply.domains.emplace();
    for (const auto& d : domains_)
        reply.domains->push_back({d->id, d->writable});
    return reply;
}

ProviderReply Store::item(Domain& d, const ProviderRequest& r) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    ProviderReply reply = okReply();
    reply.item = wire(d, *n);
    return reply;
}

ProviderReply Store::list(Domain& d, const ProviderRequest& r) {
    if (!r.container) return failure(ProviderFailure::invalid);
    const auto limit = static_cast<std::size_t>(clampLimit(r.limit));
    std::optional<std::string> after;
    if (r.page) {
        after = cursorKey(*r.page);
        if (!after) return failure(ProviderFailure::invalid);
    }
    ProviderReply reply = okReply();
    reply.items.emplace();
    // Keys in a fixed order: names for a folder, ids for the working set (every item but the
    // root). The cursor is the last key given, so changes between pages shift nothing. A page
    // of a folder walks its sorted children from the cursor on, so it costs what it returns.
    auto fill = [&](auto it, auto end, auto key, auto node) {
        for (; it != end && reply.items->size() < limit; ++it)
            reply.items->push_back(wire(d, *node(it)));
        if (it != end) reply.next = cursor(key(std::prev(it)));
    };
    if (*r.container == providerkit::workingSetWire) {
        std::vector<std::pair<std::string, const Node*>> entries;
        for (const auto& [id, n] : d.items) {
            if (!n.parentId.empty()) entries.emplace_back(id, &n);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        auto it = entries.begin();
        if (after) {
            it = std::upper_bound(
                entries.begin(), entries.end(), *after,
                [](const std::string& key, const auto& e) { return key < e.first; });
        }
        fill(
            it, entries.end(), [](auto i) { return i->first; }, [](auto i) { return i->second; });
    } else {
        Node* folder = find(d, *r.container);
        if (!folder) return failure(ProviderFailure::notFound);
        if (!folder->folder) return failure(ProviderFailure::invalid);
        auto it = after ? folder->children.upper_bound(*after) : folder->children.begin();
        fill(
            it, folder->children.end(), [](auto i) { return i->first; },
            [&](auto i) { return &d.items.at(i->second); });
    }
    return reply;
}

ProviderReply Store::anchorReply(Domain& d) {
    ProviderReply reply = okReply();
    reply.anchor = anchor(d);
    return reply;
}

ProviderReply Store::changes(Domain& d, const ProviderRequest& r) {
    if (!r.anchor) return failure(ProviderFailure::invalid);
    const auto limit = static_cast<std::size_t>(clampLimit(r.limit));
    ProviderReply reply = okReply();
    // An anchor of another epoch, one the journal no longer reaches back to, one from the future
    // and one that does not read as an anchor all send the framework back to a full listing.
    std::optional<std::int64_t> from;
    if (auto dot = r.anchor->rfind('.');
        dot != std::string::npos && std::string_view(*r.anchor).substr(0, dot) == epoch_) {
        std::int64_t value = 0;
        const char* first = r.anchor->data() + dot + 1;
        const char* last = r.anchor->data() + r.anchor->size();
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && end == last && first != last) from = value;
    }
    if (!from || *from < d.dropped || *from > counter_) {
        reply.expired = true;
        return reply;
    }
    std::set<std::string> seen;
    std::vector<std::string> order;
    std::int64_t reached = *from;
    bool more = false;
    for (const auto& [number, id] : d.journal) {
        if (number <= *from) continue;
        if (!seen.count(id)) {
            if (order.size() == limit) {
                more = true;
                break;
            }
            seen.insert(id);
            order.push_back(id);
        }
        reached = number;
    }
    reply.updated.emplace();
    reply.deleted.emplace();
    for (const auto& id : order) {
        if (const Node* n = find(d, id)) {
            reply.updated->push_back(wire(d, *n));
        } else {
            reply.deleted->push_back(id);
        }
    }
    reply.anchor = more ? epoch_ + "." + std::to_string(reached) : anchor(d);
    reply.more = more;
    return reply;
}

ProviderReply Store::fetch(Domain& d, const ProviderRequest& r) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    if (n->folder) return failure(ProviderFailure::invalid);
    // A revision other than the current one is answered with the current contents: the host keeps
    // no history, and the item in the reply tells the framework which revision it got.
    if (!onDisk(d, *n)) return failure(ProviderFailure::failed);
    // The container is writable by clients too: no folder on the way may be a link, and the copy
    // is made under a fresh name and renamed into place, so nothing planted there is written
    // through.
    std::error_code ec;
    const fs::path cache = config_.container / "Host" / "Cache" / d.id;
    fs::create_directories(cache, ec);
    for (const fs::path& folder :
         {config_.container / "Host", config_.container / "Host" / "Cache", cache}) {
        if (!fs::is_directory(fs::symlink_status(folder, ec))) {
            log_.error("the cache folder %{public}s is not a plain folder", folder.string());
            return failure(ProviderFailure::failed);
        }
    }
    const fs::path target = cache / (n->id + "-" + n->revision);
    const fs::path partial = cache / (n->id + ".part");
    fs::remove(partial, ec);  // a link left there goes, not what it points to
    bool copied = platform::posix::copyToNewFile(pathOf(d, *n).string(), partial.string());
    if (copied) {
        fs::rename(partial, target, ec);
        copied = !ec;
        if (ec) fs::remove(partial, ec);
    }
    if (!copied) {
        log_.error("cannot copy %{public}s to the cache", n->id);
        return failure(ProviderFailure::failed);
    }
    ProviderReply reply = okReply();
    reply.path = target.string();
    reply.item = wire(d, *n);
    return reply;
}

ProviderReply Store::create(Domain& d, const ProviderRequest& r) {
    if (!r.parent || !r.name || !r.kind) return failure(ProviderFailure::invalid);
    if (!validItemName(*r.name)) return failure(ProviderFailure::invalid);
    const bool folder = *r.kind == "folder";
    if (!folder && *r.kind != "file") return failure(ProviderFailure::invalid);
    Node* parent = find(d, *r.parent);
    if (!parent) return failure(ProviderFailure::notFound);
    if (!parent->folder) return failure(ProviderFailure::invalid);
    if (!onDisk(d, *parent)) return failure(ProviderFailure::failed);
    std::optional<fs::path> staged;
    if (!folder) {
        if (!r.contents) return failure(ProviderFailure::invalid);
        staged = stagedFile(d, *r.contents);
        if (!staged) return failure(ProviderFailure::invalid);
    }
    Node n;
    n.id = "i" + std::to_string(nextId_);
    n.parentId = parent->id;
    n.name = uniqueName(*parent, *r.name, {});
    n.folder = folder;
    const fs::path dest = pathOf(d, *parent) / n.name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        // Something the host does not serve (a link, say) has the name: never write through it.
        return failure(ProviderFailure::failed);
    }
    bool made = folder ? fs::create_directory(dest, ec)
                       : takeStaged(config_.container, d.id, *staged,
                                    config_.container / "Host" / "Incoming" / n.id, dest);
    if (!made) {
        if (!folder) return failure(ProviderFailure::invalid);
        return failure(ProviderFailure::failed);
    }
    ++nextId_;
    n.version = nextVersion();
    if (!folder) n.revision = "r" + std::to_string(n.version);
    readAttributes(n, dest);
    parent->children.emplace(n.name, n.id);
    Node& added = d.items.emplace(n.id, std::move(n)).first->second;
    journal(d, added.id);
    log_.info("created %{public}s in %{public}s", added.id, d.id);
    StateList after;
    collectStates(d, added, after);
    emit(after);
    ProviderReply reply = okReply();
    reply.item = wire(d, added);
    return reply;
}

ProviderReply Store::modify(Domain& d, const ProviderRequest& r) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    const bool root = n->parentId.empty();
    if (root && (r.name || r.parent || r.contents)) {
        return failure(ProviderFailure::invalid);  // the root is neither renamed, moved nor written
    }
    if (r.name && !validItemName(*r.name)) return failure(ProviderFailure::invalid);
    Node* parent = root ? nullptr : &d.items.at(n->parentId);
    if (r.parent) {
        parent = find(d, *r.parent);
        if (!parent) return failure(ProviderFailure::notFound);
        if (!parent->folder || isInside(d, *n, *parent)) return failure(ProviderFailure::invalid);
    }
    std::optional<fs::path> staged;
    if (r.contents) {
        if (n->folder) return failure(ProviderFailure::invalid);
        staged = stagedFile(d, *r.contents);
        if (!staged) return failure(ProviderFailure::invalid);
    }
    if (!onDisk(d, *n) || (parent && !onDisk(d, *parent))) return failure(ProviderFailure::failed);
    StateList before;
    collectStates(d, *n, before);
    // All or nothing: the move is checked and made first, and undone if the contents cannot be
    // taken, so a failure leaves both the item's place and its contents as they were.
    std::error_code ec;
    const std::string newName = r.name ? *r.name : n->name;
    const bool moves = !root && (parent->id != n->parentId || newName != n->name);
    const fs::path from = pathOf(d, *n);
    fs::path at = from;
    std::string name = n->name;
    if (moves) {
        name = uniqueName(*parent, newName, n->id);
        at = pathOf(d, *parent) / name;
        if (at != from) {
            if (fs::exists(fs::symlink_status(at, ec))) return failure(ProviderFailure::failed);
            fs::rename(from, at, ec);
            if (ec) {
                log_.error("cannot move %{public}s", n->id);
                return failure(ProviderFailure::failed);
            }
        }
    }
    if (staged && !takeStaged(config_.container, d.id, *staged,
                              config_.container / "Host" / "Incoming" / n->id, at)) {
        if (at != from) {
            std::error_code undo;
            fs::rename(at, from, undo);
            if (undo) log_.error("cannot move %{public}s back", n->id);
        }
        return failure(ProviderFailure::invalid);
    }
    bool changed = false;
    if (staged) {
        // New contents on top of a revision that is no longer current: keep the newest and flag
        // the item until the user resolves it.
        if (r.revision && *r.revision != n->revision) n->conflict = true;
        changed = true;
    }
    if (moves) {
        d.items.at(n->parentId).children.erase(n->name);
        n->name = name;
        n->parentId = parent->id;
        parent->children.emplace(name, n->id);
        changed = true;
    }
    if (changed) {
        readAttributes(*n, pathOf(d, *n));
        touched(d, *n);
        if (staged) n->revision = "r" + std::to_string(n->version);
        log_.info("changed %{public}s in %{public}s", n->id, d.id);
        StateList after;
        collectStates(d, *n, after);
        emit(diff(before, after));
    }
    ProviderReply reply = okReply();
    reply.item = wire(d, *n);
    return reply;
}

void Store::removeSubtree(Domain& d, Node& n, StateList& changes) {
    for (const auto& [name, id] : n.children)
        removeSubtree(d, d.items.at(id), changes);
    changes[pathOf(d, n).string()] = std::nullopt;
    const std::string id = n.id;
    d.items.erase(id);
    nextVersion();
    journal(d, id);
}

ProviderReply Store::remove(Domain& d, const ProviderRequest& r) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    if (n->parentId.empty()) return failure(ProviderFailure::invalid);
    if (!onDisk(d, *n)) return failure(ProviderFailure::failed);
    std::error_code ec;
    fs::remove_all(pathOf(d, *n), ec);
    if (ec) {
        log_.error("cannot delete %{public}s", n->id);
        return failure(ProviderFailure::failed);
    }
    d.items.at(n->parentId).children.erase(n->name);
    log_.info("deleted %{public}s in %{public}s", n->id, d.id);
    StateList changes;
    removeSubtree(d, *n, changes);
    emit(changes);
    return okReply();
}

ProviderReply Store::action(Domain& d, const ProviderRequest& r) {
    if (!r.action || !r.ids) return failure(ProviderFailure::invalid);
    auto a = providerkit::finderAction(*r.action);
    if (!a) return failure(ProviderFailure::invalid);
    std::vector<Node*> nodes;
    for (const auto& id : *r.ids) {
        Node* n = find(d, id);
        if (!n) return failure(ProviderFailure::notFound);
        nodes.push_back(n);
    }
    using providerkit::FinderAction;
    for (Node* n : nodes) {
        switch (*a) {
            case FinderAction::keepDownloaded:
            case FinderAction::stopKeeping:
            case FinderAction::removeDownload: {
                const bool pin = *a == FinderAction::keepDownloaded;
                if (n->pinned != pin) {
                    n->pinned = pin;
                    touched(d, *n);
                }
                break;
            }
            case FinderAction::shareLink:
            case FinderAction::viewOnWeb:
            case FinderAction::showInApp:
                break;
        }
    }
    log_.info("%{public}s on %{public}ld items in %{public}s", *r.action,
              static_cast<long>(nodes.size()), d.id);
    return okReply();
}

ProviderReply Store::materialized(Domain& d, const ProviderRequest& r) {
    if (!r.ids) return failure(ProviderFailure::invalid);
    d.materialized = *r.ids;
    log_.info("%{public}s has %{public}ld items materialized", d.id,
              static_cast<long>(d.materialized.size()));
    return okReply();
}

// ---- Overlay ----

// An absolute path without "." or ".." parts, inside the drive: its domain and item.
std::pair<Store::Domain*, Store::Node*> Store::resolvePath(const std::string& path) {
    const std::string root = config_.drive.string() + "/";
    if (!path.starts_with(root)) return {nullptr, nullptr};
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(path).substr(root.size());
    while (true) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (auto part : parts) {
        if (part.empty() || part == "." || part == "..") return {nullptr, nullptr};
    }
    Domain* d = domain(parts.front());
    if (!d) return {nullptr, nullptr};
    Node* n = &d->items.at(std::string(providerkit::rootWire));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto it = n->children.find(std::string(parts[i]));
        if (it == n->children.end()) return {d, nullptr};
        n = &d->items.at(it->second);
    }
    return {d, n};
}

StateList Store::states(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    StateList out;
    for (std::size_t i = 0; i < paths.size() && i < maxStatePaths; ++i) {
        auto [d, n] = resolvePath(paths[i]);
        out[paths[i]] = (d && n) ? stateOf(*d, *n) : std::nullopt;
    }
    return out;
}

bool Store::overlayAction(std::string_view name, const std::vector<std::string>& paths) {
    auto a = overlaykit::action(name);
    if (!a) return false;
    std::lock_guard lock(mutex_);
    StateList changes;
    std::size_t known = 0;
    for (std::size_t i = 0; i < paths.size() && i < maxStatePaths; ++i) {
        auto [d, n] = resolvePath(paths[i]);
        if (!d || !n) continue;
        ++known;
        const auto before = stateOf(*d, *n);
        switch (*a) {
            case overlaykit::Action::syncAgain:
                if (before == PathState::excluded) {
                    n->included = true;
                    touched(*d, *n);  // uploaded and uploadError change with it
                }
                break;
            case overlaykit::Action::resolveConflict:
                n->conflict = false;
                break;
            case overlaykit::Action::viewOnWeb:
            case overlaykit::Action::showInApp:
                break;
        }
        if (auto after = stateOf(*d, *n); after != before) changes[paths[i]] = after;
    }
    log_.info("%{public}s on %{public}ld paths", std::string(name), static_cast<long>(known));
    emit(changes);
    return true;
}

LabelList Store::labels() {
    return {
        {"synced", "Synced"},
        {"syncing", "Syncing"},
        {"waiting", "Waiting to sync"},
        {"conflict", "Conflict"},
        {"error", "Sync error"},
        {"excluded", "Not synced"},
        {"readOnly", "Read-only"},
        {"viewOnWeb", "View on the Web"},
        {"showInApp", "Show in Qel Drive"},
        {"resolveConflict", "Resolve Conflict"},
        {"syncAgain", "Sync Again"},
    };
}

}  // namespace qelhost
