#include "qelhost/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <system_error>

#include "platform/files_posix.h"
#include "platform/foundation.h"
#include "platform/socket.h"
#include "wirejson/writer.h"

namespace qelhost {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using overlaykit::PathState;
using posix::EntryStatus;
using posix::Folder;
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
    // Every item but the root, by id: the working set's listing order, kept with every change.
    std::set<std::string> workingSet;
    // (change number, item id), oldest first. Anchors before `dropped` can no longer be served.
    std::deque<std::pair<std::int64_t, std::string>> journal;
    std::int64_t dropped = 0;
    std::vector<std::string> materialized;
};

namespace {

constexpr std::size_t maxStatePaths = overlaykit::maxPathsPerRequest;

// A file the store opened, closed when the last work on it is done.
struct OpenFile {
    explicit OpenFile(int fd) : fd(fd) {}
    ~OpenFile() { platform::posix::closeFd(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
};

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
    // The container holds the sockets and the staging folders: it is made private whatever the
    // umask, and one another user could reach is refused.
    if (auto refused = platform::prepareContainerFolder(config.container)) {
        if (error) *error = "the group container: " + *refused;
        return nullptr;
    }
    std::error_code ec;
    config.container = fs::absolute(config.container, ec).lexically_normal();
    config.drive = fs::absolute(config.drive, ec).lexically_normal();
    if (config.drive.has_filename() == false) config.drive = config.drive.parent_path();
    if (config.container.has_filename() == false) config.container = config.container.parent_path();
    std::unique_ptr<Store> store(new Store(std::move(config)));
    const StoreConfig& c = store->config_;
    // The two roots are the host's own configuration; everything beneath them is reached through
    // these descriptors only. A drive folder made here is private, and so are the folders made
    // above it; one that is there keeps the mode its user gave it.
    if (auto failed = platform::makeMissingFolders(c.drive, privateFolderMode)) {
        if (error) *error = "cannot make the drive folder: " + *failed;
        return nullptr;
    }
    store->drive_ = Folder::openPath(c.drive.string());
    if (!store->drive_.valid()) {
        if (error) *error = "cannot open the drive folder " + c.drive.string();
        return nullptr;
    }
    store->container_ = Folder::openPath(c.container.string());
    if (!store->container_.valid()) {
        if (error) *error = "cannot open the container " + c.container.string();
        return nullptr;
    }
    // Beside the domain folders and never one of them.
    store->deletingName_ = ".qeldrive-deleting";
    while (std::any_of(c.domains.begin(), c.domains.end(),
                       [&](const auto& dc) { return dc.id == store->deletingName_; })) {
        store->deletingName_ += "-";
    }
    for (const auto& dc : c.domains) {
        auto d = std::make_unique<Domain>();
        d->id = dc.id;
        d->writable = dc.writable;
        d->folder = c.drive / dc.id;
        // A domain folder made here is private; one that is there is left as it is.
        const bool missing = !store->drive_.status(dc.id) && errno == ENOENT;
        if (!store->drive_
                 .make({dc.id}, missing ? std::optional<mode_t>(privateFolderMode) : std::nullopt)
                 .valid()) {
            if (error) *error = "cannot make the domain folder " + d->folder.string();
            return nullptr;
        }
        store->domains_.push_back(std::move(d));
    }
    store->epoch_ = randomEpoch();
    for (auto& d : store->domains_)
        store->scan(*d, nullptr);
    return store;
}

Folder Store::containerDeleting() const {
    return container_.make({"Host", "Deleting"}, privateFolderMode);
}

Folder Store::driveDeleting() const {
    return drive_.make({deletingName_}, privateFolderMode);
}

void Store::clearLeftovers() {
    std::lock_guard lock(mutex_);
    Folder places[] = {container_.open({"Host", "Incoming"}), container_.open({"Host", "Deleting"}),
                       drive_.open({deletingName_})};
    for (const Folder& f : places) {
        if (f.valid()) f.empty();
    }
}

void Store::readAttributes(Node& n, const EntryStatus& status) {
    if (!n.folder) n.size = status.size;
    n.modifiedMs = status.modifiedMs;
}

void Store::readAttributes(Node& n, const Folder& holder) {
    if (auto status = holder.status(n.name)) readAttributes(n, *status);
}

// Walks the domain folder by descriptor: any depth, and no link is followed. An entry found where
// `old` had one (the same name in the folder of the same id) keeps its id and flags.
void Store::scan(Domain& d, const std::unordered_map<std::string, Node>* old) {
    d.items.clear();
    d.workingSet.clear();
    Node root;
    root.id = std::string(providerkit::rootWire);
    root.name = d.id;
    root.folder = true;
    root.version = nextVersion();
    Folder top = drive_.open({d.id});
    if (auto status = top.status()) readAttributes(root, *status);
    Node& r = d.items.emplace(root.id, std::move(root)).first->second;
    if (!top.valid()) {
        log_.error("cannot read the domain folder %{public}s", d.folder.string());
        return;
    }
    std::vector<Node*> path{&r};  // the folders on the way down
    const bool complete = posix::walkTree(
        top, [&](const Folder&, const std::string& name, const EntryStatus& status, int depth) {
            if (!validItemName(name) || (!status.isFolder() && !status.isFile())) return false;
            path.resize(std::size_t(depth));
            Node* parent = path.back();
            const Node* before = nullptr;
            if (old) {
                if (auto p = old->find(parent->id); p != old->end()) {
                    if (auto c = p->second.children.find(name); c != p->second.children.end())
                        before = &old->at(c->second);
                }
            }
            Node n;
            if (before) {
                n.id = before->id;
                n.pinned = before->pinned;
                n.included = before->included;
            } else {
                n.id = "i" + std::to_string(nextId_++);
            }
            n.parentId = parent->id;
            n.name = name;
            n.folder = status.isFolder();
            n.version = nextVersion();
            if (!n.folder) n.revision = "r" + std::to_string(n.version);
            readAttributes(n, status);
            parent->children.emplace(name, n.id);
            d.workingSet.insert(n.id);
            Node& added = d.items.emplace(n.id, std::move(n)).first->second;
            if (added.folder) path.push_back(&added);
            return added.folder;
        });
    if (!complete) log_.error("could not read all of %{public}s", d.folder.string());
}

void Store::reload(const std::function<void()>& reloaded) {
    std::lock_guard lock(mutex_);
    epoch_ = randomEpoch();
    for (auto& d : domains_) {
        const auto old = std::move(d->items);
        scan(*d, &old);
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

std::vector<std::string_view> Store::chain(const Domain& d, const Node& n) const {
    std::vector<std::string_view> names;
    for (const Node* at = &n; !at->parentId.empty(); at = &d.items.at(at->parentId))
        names.push_back(at->name);
    std::reverse(names.begin(), names.end());
    return names;
}

fs::path Store::pathOf(const Domain& d, const Node& n) const {
    const auto names = chain(d, n);
    std::string p = d.folder.string();
    std::size_t size = p.size();
    for (auto name : names)
        size += 1 + name.size();
    p.reserve(size);
    for (auto name : names) {
        p += '/';
        p += name;
    }
    return fs::path(std::move(p));
}

Folder Store::folderOnDisk(const Domain& d, const Node& folder) const {
    std::vector<std::string_view> names{d.id};
    for (auto name : chain(d, folder))
        names.push_back(name);
    return drive_.open(names);
}

// The folder holding `n` on disk, with `n` in it as the host knows it (a folder or a regular file):
// reached beneath the drive folder through no link, as the folder can change behind the host's back
// and a link there could lead outside the drive. Invalid otherwise, and for the root.
Folder Store::holderOnDisk(const Domain& d, const Node& n) const {
    if (n.parentId.empty()) return Folder();
    Folder holder = folderOnDisk(d, d.items.at(n.parentId));
    auto status = holder.status(n.name);
    if (!status || (n.folder ? !status->isFolder() : !status->isFile())) return Folder();
    return holder;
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
    // Paths built from their parent's: a deep subtree costs the length of its paths, no more.
    std::vector<std::pair<const Node*, std::string>> stack{{&n, pathOf(d, n).string()}};
    while (!stack.empty()) {
        auto [at, path] = std::move(stack.back());
        stack.pop_back();
        // No line could carry this path or any below it: they are not built at all.
        if (path.size() > overlaykit::maxLineBytes) continue;
        for (const auto& [name, id] : at->children)
            stack.emplace_back(&d.items.at(id), path + "/" + name);
        out[std::move(path)] = stateOf(d, *at);
    }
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

bool Store::isInside(const Domain& d, const Node& ancestor, const Node& n) const {
    for (const Node* at = &n;; at = &d.items.at(at->parentId)) {
        if (at == &ancestor) return true;
        if (at->parentId.empty()) return false;
    }
}

// The name of the staged file `contents` names: only a file directly inside this domain's staging
// folder is taken, as `contents` comes from the client and must not name anything else on disk.
std::optional<std::string> Store::stagedName(const Domain& d, const std::string& contents) const {
    fs::path p(contents);
    if (!p.is_absolute() || !p.has_filename()) return std::nullopt;
    const std::string name = p.filename().string();
    if (p.parent_path() != config_.container / "Provider" / d.id / "stage" ||
        !validItemName(name)) {
        return std::nullopt;
    }
    return name;
}

// Takes a staged file: first moved into the host's own folder, so no one can change it between the
// checks and the use, checked again there (a regular file with no other link), then moved or copied
// to `name` in `dest`. The staging folder and the host's folder are reached beneath the container
// through no link, so a link put anywhere on the way makes the upload fail rather than take or
// write a file elsewhere.
Store::Taken Store::takeStaged(const Domain& d, const std::string& staged, const Folder& dest,
                               const std::string& name, bool replace) {
    Folder stage = container_.open({"Provider", d.id, "stage"});
    auto plain = [](const std::optional<EntryStatus>& st) {
        return st && st->isFile() && st->links == 1;
    };
    // What is plainly not an upload stays where it is; the check after the move is the one that
    // counts.
    if (!plain(stage.status(staged))) return Taken::refused;
    Folder incoming = container_.make({"Host", "Incoming"}, privateFolderMode);
    if (!incoming.valid()) {
        log_.error("the folder Host/Incoming of the container is not a plain folder");
        return Taken::failed;
    }
    const std::string held = posix::uniqueName("upload");
    if (!posix::rename(stage, staged, incoming, held, false)) return Taken::refused;
    auto status = incoming.status(held);
    if (!plain(status)) {
        incoming.removeTree(held);
        return Taken::refused;
    }
    if (posix::rename(incoming, held, dest, name, replace)) return Taken::taken;
    bool copied = false;
    if (errno == EXDEV) {
        // Another file system: copied under a temporary name and renamed into place there, from
        // the file as opened (checked again, as the name may have changed hands meanwhile).
        const int fd = incoming.openFile(held);
        if (fd >= 0) {
            if (plain(posix::statusOf(fd))) {
                copied = posix::copyInto(fd, dest, name, replace, status->mode & 0777);
            }
            posix::closeFd(fd);
        }
    }
    incoming.removeFile(held);
    return copied ? Taken::taken : Taken::failed;
}

// ---- Provider operations ----

ProviderReply Store::handle(const ProviderRequest& r) {
    Later later;
    ProviderReply reply;
    {
        std::lock_guard lock(mutex_);
        reply = dispatch(r, later);
    }
    // Copies and removals of whole folders run without the lock: other clients go on meanwhile.
    if (later) later(reply);
    reply.id = r.id;
    return reply;
}

ProviderReply Store::dispatch(const ProviderRequest& r, Later& later) {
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
    if (r.op == "fetch") return fetch(*d, r, later);
    if (r.op == "action") return action(*d, r);
    if (r.op == "materialized") return materialized(*d, r);
    // The three that change the drive.
    if (!d->writable) return failure(ProviderFailure::readOnly);
    if (r.op == "create") return create(*d, r);
    if (r.op == "modify") return modify(*d, r);
    return remove(*d, r, later);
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
    // walks the folder's sorted children, or the working set's ids kept in order, from the cursor
    // on, so it costs what it returns.
    auto fill = [&](auto it, auto end, auto key, auto node) {
        for (; it != end && reply.items->size() < limit; ++it)
            reply.items->push_back(wire(d, *node(it)));
        if (it != end) reply.next = cursor(key(std::prev(it)));
    };
    if (*r.container == providerkit::workingSetWire) {
        auto it = after ? d.workingSet.upper_bound(*after) : d.workingSet.begin();
        fill(
            it, d.workingSet.end(), [](auto i) { return *i; },
            [&](auto i) { return &d.items.at(*i); });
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
    // The journal is in change order: the batch starts where the anchor left off.
    const auto first =
        std::upper_bound(d.journal.begin(), d.journal.end(), *from,
                         [](std::int64_t value, const auto& entry) { return value < entry.first; });
    for (auto entry = first; entry != d.journal.end(); ++entry) {
        const auto& [number, id] = *entry;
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

ProviderReply Store::fetch(Domain& d, const ProviderRequest& r, Later& later) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    if (n->folder) return failure(ProviderFailure::invalid);
    // A revision other than the current one is answered with the current contents: the host keeps
    // no history, and the item in the reply tells the framework which revision it got.
    Folder holder = holderOnDisk(d, *n);
    const int source = holder.valid() ? holder.openFile(n->name) : -1;
    if (source < 0) return failure(ProviderFailure::failed);
    auto file = std::make_shared<OpenFile>(source);
    // The container is writable by clients too: no folder on the way may be a link, and the copy
    // is made under a fresh name and renamed into place, so nothing planted there is written
    // through.
    auto cache =
        std::make_shared<Folder>(container_.make({"Host", "Cache", d.id}, privateFolderMode));
    if (!cache->valid()) {
        log_.error("the cache folder Host/Cache/%{public}s is not a plain folder", d.id);
        return failure(ProviderFailure::failed);
    }
    const std::string name = n->id + "-" + n->revision;
    ProviderReply reply = okReply();
    reply.path = (config_.container / "Host" / "Cache" / d.id / name).string();
    reply.item = wire(d, *n);
    // The copy is taken from the file opened now: what it holds matches the item in the reply,
    // whatever changes come while it runs.
    later = [this, file, cache, name, id = n->id](ProviderReply& done) {
        if (!posix::copyInto(file->fd, *cache, name, true, 0600)) {
            log_.error("cannot copy %{public}s to the cache", id);
            done = failure(ProviderFailure::failed);
        }
    };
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
    std::optional<std::string> staged;
    if (!folder) {
        if (!r.contents) return failure(ProviderFailure::invalid);
        staged = stagedName(d, *r.contents);
        if (!staged) return failure(ProviderFailure::invalid);
    }
    Folder dest = folderOnDisk(d, *parent);
    if (!dest.valid()) return failure(ProviderFailure::failed);
    Node n;
    n.id = "i" + std::to_string(nextId_);
    n.parentId = parent->id;
    n.name = uniqueName(*parent, *r.name, {});
    n.folder = folder;
    // Neither way replaces what has the name on disk (something the host does not serve, a link
    // say): never written through.
    if (folder) {
        if (!dest.makeFolder(n.name)) return failure(ProviderFailure::failed);
    } else if (auto taken = takeStaged(d, *staged, dest, n.name, false); taken != Taken::taken) {
        return failure(taken == Taken::refused ? ProviderFailure::invalid
                                               : ProviderFailure::failed);
    }
    ++nextId_;
    n.version = nextVersion();
    if (!folder) n.revision = "r" + std::to_string(n.version);
    readAttributes(n, dest);
    parent->children.emplace(n.name, n.id);
    d.workingSet.insert(n.id);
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
    std::optional<std::string> staged;
    if (r.contents) {
        if (n->folder) return failure(ProviderFailure::invalid);
        staged = stagedName(d, *r.contents);
        if (!staged) return failure(ProviderFailure::invalid);
    }
    const std::string newName = r.name ? *r.name : n->name;
    const bool moves = !root && (parent->id != n->parentId || newName != n->name);
    if (root || (!moves && !staged)) {
        ProviderReply reply = okReply();
        reply.item = wire(d, *n);
        return reply;
    }
    Folder from = holderOnDisk(d, *n);
    if (!from.valid()) return failure(ProviderFailure::failed);
    // The new parent's folder when the item goes to another folder; `at` holds it afterwards.
    const bool otherFolder = parent->id != n->parentId;
    Folder to = otherFolder ? folderOnDisk(d, *parent) : Folder();
    if (otherFolder && !to.valid()) return failure(ProviderFailure::failed);
    const Folder& at = otherFolder ? to : from;
    StateList before;
    collectStates(d, *n, before);
    // All or nothing: the move is made first, never over anything at the new name, and undone if
    // the contents cannot be taken, so a failure leaves both the item's place and its contents as
    // they were.
    std::string name = n->name;
    if (moves) {
        name = uniqueName(*parent, newName, n->id);
        if (name != n->name || otherFolder) {
            if (!posix::rename(from, n->name, at, name, false)) {
                log_.error("cannot move %{public}s", n->id);
                return failure(ProviderFailure::failed);
            }
        }
    }
    const bool movedOnDisk = moves && (name != n->name || otherFolder);
    // The item where it now is on disk.
    auto applyMove = [&] {
        if (!moves) return;
        d.items.at(n->parentId).children.erase(n->name);
        n->name = name;
        n->parentId = parent->id;
        parent->children.emplace(name, n->id);
    };
    auto finish = [&] {
        readAttributes(*n, at);
        touched(d, *n);
        log_.info("changed %{public}s in %{public}s", n->id, d.id);
        StateList after;
        collectStates(d, *n, after);
        emit(diff(before, after));
    };
    if (staged) {
        const Taken taken = takeStaged(d, *staged, at, name, true);
        if (taken != Taken::taken) {
            if (movedOnDisk && !posix::rename(at, name, from, n->name, false)) {
                // It stays moved: the index follows the disk, and the failure is still reported.
                log_.error("cannot move %{public}s back", n->id);
                applyMove();
                finish();
            }
            return failure(taken == Taken::refused ? ProviderFailure::invalid
                                                   : ProviderFailure::failed);
        }
        // New contents on top of a revision that is no longer current: keep the newest and flag
        // the item until the user resolves it.
        if (r.revision && *r.revision != n->revision) n->conflict = true;
    }
    applyMove();
    finish();
    if (staged) n->revision = "r" + std::to_string(n->version);
    ProviderReply reply = okReply();
    reply.item = wire(d, *n);
    return reply;
}

void Store::removeSubtree(Domain& d, Node& n, StateList& changes) {
    collectStates(d, n, changes);
    for (auto& [path, state] : changes)
        state = std::nullopt;
    std::vector<std::string> ids{n.id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [name, id] : d.items.at(ids[i]).children)
            ids.push_back(id);
    }
    // Deepest first, as before: each gets a change number of its own.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        d.items.erase(*it);
        d.workingSet.erase(*it);
        nextVersion();
        journal(d, *it);
    }
}

ProviderReply Store::remove(Domain& d, const ProviderRequest& r, Later& later) {
    if (!r.item) return failure(ProviderFailure::invalid);
    Node* n = find(d, *r.item);
    if (!n) return failure(ProviderFailure::notFound);
    if (n->parentId.empty()) return failure(ProviderFailure::invalid);
    Folder holder = holderOnDisk(d, *n);
    if (!holder.valid()) return failure(ProviderFailure::failed);
    if (!n->folder) {
        if (!holder.removeFile(n->name)) {
            log_.error("cannot delete %{public}s", n->id);
            return failure(ProviderFailure::failed);
        }
    } else {
        // A folder leaves the drive at once, moved whole into the host's own folder, and is
        // emptied there without the lock. The container may be on another file system: then a
        // folder of the host's beside the domain folders. Removed in place, a folder that cannot
        // be removed whole would be left half done.
        const std::string held = posix::uniqueName(n->id);
        std::shared_ptr<Folder> deleting;
        for (auto place : {&Store::containerDeleting, &Store::driveDeleting}) {
            auto f = std::make_shared<Folder>((this->*place)());
            if (f->valid() && posix::rename(holder, n->name, *f, held, false)) {
                deleting = std::move(f);
                break;
            }
        }
        if (!deleting) {
            log_.error("cannot delete %{public}s", n->id);
            return failure(ProviderFailure::failed);
        }
        later = [this, deleting, held](ProviderReply&) {
            // Whatever stays is cleared at the next start.
            if (!deleting->removeTree(held)) log_.error("cannot remove all of a deleted folder");
        };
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
