#include "qelhost/store.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <unordered_set>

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
    std::uint64_t device = 0, inode = 0;          // what it is on disk
    std::int64_t birth = 0;                       // its creation time (ns), 0 when unknown
    int watch = -1;                               // folders: its inotify watch
};

// What the ids file keeps of an item: enough to know it again at the next start.
struct Store::Record {
    std::string parentId, name;
    bool folder = false;
    std::uint64_t device = 0, inode = 0;
    std::int64_t birth = 0;
    std::int64_t version = 0;
    std::string revision;
    std::int64_t size = 0;
    std::optional<std::int64_t> modifiedMs;
    bool pinned = false, conflict = false, included = false;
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
    // Items by what they are on disk, to know one that moved.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> byInode;
    // The ids file, open for appending; and the lines it holds.
    int idsFd = -1;
    std::size_t idsLines = 0;
    // The cached copy last handed out for each item: its file's name and inode.
    // The cached copy last handed out for each item: its file's name, inode and time as made.
    struct Cached {
        std::string revision, name;
        std::uint64_t inode = 0;
        std::int64_t modifiedMs = 0;  // as made: a copy written to since is made anew
    };
    std::unordered_map<std::string, Cached> cache;
    // Copies no longer handed out, removed once their last asker has had time to open them.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> retired;
};

struct Store::Worker {
    std::atomic<int> busy{0};
    // Declared last: released first, so the work left runs while `busy` is there.
    platform::SerialQueue queue;
    explicit Worker(std::string label) : queue(std::move(label)) {}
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

namespace {

constexpr std::int64_t reservedChanges = 4096;  // change numbers written down at once

std::string recordLine(const std::string& id, const std::string& parentId, bool folder,
                       std::uint64_t device, std::uint64_t inode, std::int64_t birth,
                       std::int64_t version, const std::string& revision, std::int64_t size,
                       const std::optional<std::int64_t>& modifiedMs, const std::string& name) {
    std::string line =
        "i " + id + " " + parentId + (folder ? " d " : " f ") + std::to_string(device) + " " +
        std::to_string(inode) + " " + std::to_string(birth) + " " + std::to_string(version) + " " +
        (revision.empty() ? "-" : revision) + " " + std::to_string(size) + " " +
        (modifiedMs ? std::to_string(*modifiedMs) : std::string("-")) + " " + hex(name) + "\n";
    return line;
}

// The number of an id "i<number>"; none for anything else.
std::optional<std::int64_t> idNumber(std::string_view id) {
    if (id.size() < 2 || id.front() != 'i') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), value);
    if (ec != std::errc() || end != id.data() + id.size() || value < 1) return std::nullopt;
    return value;
}

template <typename T>
bool number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto space = line.find(' ');
        out.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return out;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, std::size_t(n));
    }
}

// 0666 less the process's umask, read without setting it (other threads may be making files).
mode_t ordinaryFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            unsigned mask = 0;
            std::istringstream(line.substr(6)) >> std::oct >> mask;
            return mode_t(0666 & ~mask);
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mode_t(0666 & ~mask);
}

}  // namespace

// Reads the inotify queue on a queue of its own and tells the store which folders changed once
// the drive has been quiet for a while: a burst of changes, or a file written piece by piece,
// makes one pass, not one per event.
struct Store::Watcher {
    using Clock = std::chrono::steady_clock;
    explicit Watcher(Store& store) : store(store), fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd < 0) store.log_.error("cannot watch the drive for changes (inotify)");
    }
    ~Watcher() {
        stop();
        if (fd >= 0) posix::closeFd(fd);
    }
    void hold(bool held) {
        queue.sync([this, held] {
            if (!source) return;
            if (held) {
                source->suspend();
            } else {
                source->resume();
            }
        });
    }
    // Nothing is handed to the store once this returns.
    void stop() {
        stopping = true;
        queue.sync([this] { source.reset(); });
    }
    void start() {
        if (fd < 0) return;
        queue.sync([this] {
            source = std::make_unique<platform::ReadSource>(fd, queue, [this] { readable(); });
            source->resume();
        });
    }
    // Queue only.
    void readable() {
        alignas(inotify_event) char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        const auto now = Clock::now();
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            if (e->wd < 0) continue;
            dirty.insert(e->wd);
            const std::string name = e->len ? std::string(e->name) : std::string();
            if (e->mask & IN_MODIFY) {
                writing.insert({e->wd, name});
                lastWrite = now;
            }
            if (e->mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM))
                writing.erase({e->wd, name});
        }
        if (!pending) first = now;
        pending = true;
        last = now;
        arm(quietPeriod);
    }
    void arm(Clock::duration after) {
        if (armed) return;
        armed = true;
        const double seconds = std::chrono::duration<double>(after).count();
        queue.asyncAfter(std::max(seconds, 0.001), [this] {
            armed = false;
            check();
        });
    }
    // Queue only: hands the changed folders on once the drive is quiet.
    void check() {
        if (stopping || !pending) return;
        const auto now = Clock::now();
        auto due = last + quietPeriod;
        if (!writing.empty()) due = std::max(due, lastWrite + writingQuietPeriod);
        due = std::min(due, first + longestHold);
        if (now < due) {
            arm(due - now);
            return;
        }
        std::vector<int> wds(dirty.begin(), dirty.end());
        const bool all = overflow;
        dirty.clear();
        writing.clear();
        overflow = false;
        pending = false;
        store.noticed(wds, all);
    }

    Store& store;
    const int fd;
    std::atomic<bool> stopping{false};
    // Queue only.
    std::set<int> dirty;
    std::set<std::pair<int, std::string>> writing;  // written to and not yet closed
    bool overflow = false, pending = false, armed = false;
    Clock::time_point first, last, lastWrite;
    std::unique_ptr<platform::ReadSource> source;
    // Declared last: released first.
    platform::SerialQueue queue{"com.quorvane.drive.host.watch"};
};

// ---- Opening and reading the drive ----

Store::Store(StoreConfig config) : config_(std::move(config)) {}
Store::~Store() {
    if (watcher_) watcher_->stop();  // no more changes noticed
    workers_.clear();                // copies under way finish
    watcher_.reset();
    for (auto& d : domains_) {
        if (d->idsFd >= 0) posix::closeFd(d->idsFd);
    }
}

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
    store->fileMode_ = ordinaryFileMode();
    if (store->config_.watch) store->watcher_ = std::make_unique<Watcher>(*store);
    std::lock_guard lock(store->mutex_);
    std::vector<std::unordered_map<std::string, Record>> known;
    for (auto& d : store->domains_)
        known.push_back(store->loadIds(*d));
    // Past every change number an earlier run may have used.
    store->reserved_ = store->counter_;
    for (std::size_t i = 0; i < store->domains_.size(); ++i) {
        Domain& d = *store->domains_[i];
        store->scan(d, known[i]);
        store->rewriteIds(d);
    }
    for (int i = 0; i < 4; ++i) {
        store->workers_.push_back(
            std::make_unique<Worker>("com.quorvane.drive.host.worker." + std::to_string(i)));
    }
    if (store->watcher_) store->watcher_->start();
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
    for (auto& d : domains_)
        sweepCache(*d);
}

void Store::readAttributes(Domain& d, Node& n, const EntryStatus& status) {
    if (!n.folder) n.size = status.size;
    n.modifiedMs = status.modifiedMs;
    if (n.device != status.device || n.inode != status.inode) {
        if (auto it = d.byInode.find({n.device, n.inode});
            it != d.byInode.end() && it->second == n.id)
            d.byInode.erase(it);
        n.device = status.device;
        n.inode = status.inode;
    }
    d.byInode[{n.device, n.inode}] = n.id;
}

void Store::readAttributes(Domain& d, Node& n, const Folder& holder) {
    if (auto status = holder.status(n.name)) readAttributes(d, n, *status);
}

// ---- Ids kept across restarts ----
//
// Host/Ids/<domain> in the container, one line per record, the last record of an id counting:
//   i ID PARENT KIND DEVICE INODE BIRTH VERSION REVISION SIZE MODIFIED NAME   an item as it is
//   x ID                                                                     an item deleted
//   n NUMBER                                      no id below "i" NUMBER is ever given again
//   c NUMBER                                      change numbers up to NUMBER may have been used
// KIND is "d" or "f", REVISION and MODIFIED "-" when absent, NAME in hex (a name may hold any
// character but "/"). A line cut short by a host killed while writing it has no line feed and is
// left out. The overlay flags (pinned, taken in, conflict) are not kept: a restarted host starts
// them over from what the drive holds.

namespace {

// When the entry `name` of the open folder was made, in nanoseconds; 0 where the file system
// does not say.
std::int64_t birthOf(int folderFd, const std::string& name) {
    struct statx st {};
    if (::statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &st) !=
            0 ||
        !(st.stx_mask & STATX_BTIME)) {
        return 0;
    }
    return std::int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
}

// Whether what is now at `parentId`/`name`, found by its device and inode number, is the item
// that had them: a file system gives a freed inode number to the next file made, so the number
// alone could pass a new file for one deleted. Where the file system keeps creation times they
// tell; elsewhere a rename keeps the folder, a move keeps the name, and a file moved and renamed
// at once keeps its size and time.
bool sameItem(const std::string& wasParent, const std::string& wasName, std::int64_t wasSize,
              const std::optional<std::int64_t>& wasModified, std::int64_t wasBirth,
              const std::string& parentId, const std::string& name, const EntryStatus& status,
              std::int64_t birth) {
    if (wasBirth != 0 && birth != 0) return wasBirth == birth;
    if (wasParent == parentId || wasName == name) return true;
    return wasModified == status.modifiedMs && (status.isFolder() || wasSize == status.size);
}

}  // namespace

std::int64_t Store::nextVersion() {
    if (++counter_ > reserved_) {
        // Written down before it is used: a revision is never given twice, so a cached copy of
        // an earlier run can never pass for newer contents.
        reserved_ = counter_ + reservedChanges;
        for (auto& d : domains_)
            appendIds(*d, "c " + std::to_string(reserved_) + "\n");
    }
    return counter_;
}

std::unordered_map<std::string, Store::Record> Store::loadIds(Domain& d) {
    std::unordered_map<std::string, Record> records;
    Folder ids = container_.open({"Host", "Ids"});
    const int fd = ids.valid() ? ids.openFile(d.id) : -1;
    if (fd < 0) return records;
    const auto text = readAll(fd);
    posix::closeFd(fd);
    if (!text) {
        log_.error("cannot read the ids of %{public}s", d.id);
        return records;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // cut short: never finished
        const auto f = fields(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (f.empty()) continue;
        std::int64_t value = 0;
        if (f[0] == "n" && f.size() == 2 && number(f[1], value)) {
            nextId_ = std::max(nextId_, value);
        } else if (f[0] == "c" && f.size() == 2 && number(f[1], value)) {
            counter_ = std::max(counter_, value);
        } else if (f[0] == "x" && f.size() == 2) {
            if (auto n = idNumber(f[1])) nextId_ = std::max(nextId_, *n + 1);
            records.erase(std::string(f[1]));
        } else if (f[0] == "i" && f.size() == 12) {
            auto n = idNumber(f[1]);
            Record r;
            std::int64_t modified = 0;
            auto name = unhex(f[11]);
            if (!n || (f[3] != "d" && f[3] != "f") || !number(f[4], r.device) ||
                !number(f[5], r.inode) || !number(f[6], r.birth) || !number(f[7], r.version) ||
                !number(f[9], r.size) || !name || !validItemName(*name)) {
                continue;
            }
            if (f[10] != "-") {
                if (!number(f[10], modified)) continue;
                r.modifiedMs = modified;
            }
            nextId_ = std::max(nextId_, *n + 1);
            r.parentId = std::string(f[2]);
            r.folder = f[3] == "d";
            if (f[8] != "-") r.revision = std::string(f[8]);
            r.name = std::move(*name);
            records[std::string(f[1])] = std::move(r);
        }
    }
    return records;
}

void Store::record(Domain& d, const Node& n) {
    if (n.parentId.empty() || d.idsFd < 0) return;
    appendIds(d, recordLine(n.id, n.parentId, n.folder, n.device, n.inode, n.birth, n.version,
                            n.revision, n.size, n.modifiedMs, n.name));
}

void Store::recordGone(Domain& d, const std::vector<std::string>& ids) {
    std::string lines;
    for (const auto& id : ids)
        lines += "x " + id + "\n";
    if (!lines.empty()) appendIds(d, lines, ids.size());
}

void Store::appendIds(Domain& d, const std::string& lines, std::size_t count) {
    if (d.idsFd < 0) return;
    if (!writeAll(d.idsFd, lines)) {
        log_.error("cannot write the ids of %{public}s; they are written anew", d.id);
        rewriteIds(d);
        return;
    }
    // Records of the same items pile up: once they are mostly outdated the file is made anew.
    d.idsLines += count;
    if (d.idsLines > 2 * d.items.size() + 10000) rewriteIds(d);
}

// Everything the domain's ids file must hold, written under a new name, flushed, and renamed over
// the old one: a host killed meanwhile leaves the old file, which still holds every mapping.
void Store::rewriteIds(Domain& d) {
    if (d.idsFd >= 0) posix::closeFd(d.idsFd);
    d.idsFd = -1;
    Folder ids = container_.make({"Host", "Ids"}, privateFolderMode);
    if (!ids.valid()) {
        log_.error("the folder Host/Ids of the container is not a plain folder; ids are not kept");
        return;
    }
    const std::string temporary = posix::uniqueName(".ids");
    const int fd = ids.createFile(temporary, 0600);
    if (fd < 0) {
        log_.error("cannot write the ids of %{public}s", d.id);
        return;
    }
    std::string all = "n " + std::to_string(nextId_) + "\nc " + std::to_string(reserved_) + "\n";
    for (const auto& [id, n] : d.items) {
        if (n.parentId.empty()) continue;
        all += recordLine(n.id, n.parentId, n.folder, n.device, n.inode, n.birth, n.version,
                          n.revision, n.size, n.modifiedMs, n.name);
    }
    if (!writeAll(fd, all) || ::fsync(fd) != 0 || !posix::rename(ids, temporary, ids, d.id, true)) {
        log_.error("cannot write the ids of %{public}s", d.id);
        posix::closeFd(fd);
        ids.removeFile(temporary);
        return;
    }
    d.idsFd = fd;
    d.idsLines = d.items.size() + 2;
}

// Walks the domain folder by descriptor: any depth, and no link is followed. Each entry is matched
// with what was known of the domain (the ids file at a start, the index at a reload): first by
// device and inode, so what was renamed or moved keeps its id, then, for what is left, by its
// folder and name, so a file saved by replacing it, or a drive restored from a copy, keeps them
// too. An item unchanged on disk keeps its version and revision.
void Store::scan(Domain& d, const std::unordered_map<std::string, Record>& known) {
    for (auto& [id, n] : d.items)
        unwatch(n);
    d.items.clear();
    d.workingSet.clear();
    d.byInode.clear();
    Node root;
    root.id = std::string(providerkit::rootWire);
    root.name = d.id;
    root.folder = true;
    root.version = nextVersion();
    Folder top = drive_.open({d.id});
    if (auto status = top.status()) readAttributes(d, root, *status);
    Node& r = d.items.emplace(root.id, std::move(root)).first->second;
    if (!top.valid()) {
        log_.error("cannot read the domain folder %{public}s", d.folder.string());
        return;
    }
    watch(d, r, top.fd(), {});
    struct Entry {
        std::size_t parent;  // index of its folder's entry; npos for the domain folder
        std::string name;
        EntryStatus status;
        std::string id;
        const Record* was = nullptr;
        std::int64_t birth = 0;
    };
    constexpr std::size_t atRoot = std::size_t(-1);
    std::vector<Entry> entries;
    std::vector<std::size_t> path{atRoot};  // the folders on the way down
    std::vector<int> watches;               // of folder entries, by entry, -1 for none
    const bool complete = posix::walkTree(top, [&](const Folder& holder, const std::string& name,
                                                   const EntryStatus& status, int depth) {
        if (!validItemName(name) || (!status.isFolder() && !status.isFile())) return false;
        path.resize(std::size_t(depth));
        entries.push_back({path.back(), name, status, {}, nullptr, birthOf(holder.fd(), name)});
        // Watched before it is read, so nothing made in it meanwhile goes unseen.
        watches.push_back(status.isFolder() ? addWatch(holder.fd(), name) : -1);
        if (status.isFolder()) path.push_back(entries.size() - 1);
        return status.isFolder();
    });
    if (!complete) log_.error("could not read all of %{public}s", d.folder.string());

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> knownByInode;
    std::map<std::pair<std::string, std::string>, std::string> knownByPlace;
    for (const auto& [id, rec] : known) {
        knownByInode[{rec.device, rec.inode}] = id;
        knownByPlace[{rec.parentId, rec.name}] = id;
    }
    std::set<std::string> claimed;
    auto claim = [&](Entry& e, const std::string& id) {
        const Record& rec = known.at(id);
        if (rec.folder != e.status.isFolder() || claimed.count(id)) return false;
        claimed.insert(id);
        e.id = id;
        e.was = &rec;
        return true;
    };
    // By inode first, for every entry, then by place for what is left. The parent an entry is
    // compared with is its folder's earlier id where its folder was known by inode, else none yet.
    for (auto& e : entries) {
        auto it = knownByInode.find({e.status.device, e.status.inode});
        if (it == knownByInode.end()) continue;
        const Record& rec = known.at(it->second);
        const std::string parentId = e.parent == atRoot ? r.id : entries[e.parent].id;
        if (sameItem(rec.parentId, rec.name, rec.size, rec.modifiedMs, rec.birth, parentId, e.name,
                     e.status, e.birth))
            claim(e, it->second);
    }
    for (auto& e : entries) {
        if (!e.id.empty()) continue;
        const std::string& parentId = e.parent == atRoot ? r.id : entries[e.parent].id;
        if (auto it = knownByPlace.find({parentId, e.name}); it != knownByPlace.end()) {
            if (claim(e, it->second)) continue;
        }
        e.id = "i" + std::to_string(nextId_++);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        Node& parent = e.parent == atRoot ? r : d.items.at(entries[e.parent].id);
        Node n;
        n.id = e.id;
        n.parentId = parent.id;
        n.name = e.name;
        n.folder = e.status.isFolder();
        readAttributes(d, n, e.status);
        n.birth = e.birth;
        const Record* was = e.was;
        if (was) {
            n.pinned = was->pinned;
            n.included = was->included;
        }
        const bool sameInode = was && was->device == e.status.device &&
                               was->inode == e.status.inode && was->birth == e.birth;
        const bool sameContents =
            sameInode && (n.folder || (was->size == n.size && was->modifiedMs == n.modifiedMs &&
                                       !was->revision.empty()));
        if (sameContents && was->parentId == n.parentId && was->name == n.name &&
            was->version > 0) {
            n.version = was->version;
        } else {
            n.version = nextVersion();
        }
        if (!n.folder) n.revision = sameContents ? was->revision : "r" + std::to_string(n.version);
        if (watches[i] >= 0) {
            n.watch = watches[i];
            watches_[watches[i]] = {&d, n.id};
        }
        parent.children.emplace(n.name, n.id);
        d.workingSet.insert(n.id);
        d.items.emplace(n.id, std::move(n));
    }
}

void Store::reload(const std::function<void()>& reloaded) {
    std::lock_guard lock(mutex_);
    epoch_ = randomEpoch();
    for (auto& d : domains_) {
        std::unordered_map<std::string, Record> known;
        for (const auto& [id, n] : d->items) {
            if (n.parentId.empty()) continue;
            // The flags are kept across a reload, as before; a conflict is not.
            known[id] =
                Record{n.parentId, n.name, n.folder,     n.device, n.inode, n.birth,   n.version,
                       n.revision, n.size, n.modifiedMs, n.pinned, false,   n.included};
        }
        scan(*d, known);
        rewriteIds(*d);
        d->journal.clear();
        d->dropped = 0;
    }
    log_.info("reloaded the drive");
    if (reloaded) reloaded();
}

// ---- Changes made beside the host ----

// A watch on the folder `name` in the open folder (the open folder itself when `name` is empty),
// reached through the descriptor: a link put at the name is not followed.
int Store::addWatch(int folderFd, std::string_view name) {
    if (!watcher_ || watcher_->fd < 0) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                         IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (!name.empty()) {
        path += "/";
        path += name;
        mask |= IN_DONT_FOLLOW;
    }
    const int wd = ::inotify_add_watch(watcher_->fd, path.c_str(), mask);
    if (wd < 0 && (errno == ENOSPC || errno == ENOMEM) && !watchesFull_) {
        watchesFull_ = true;
        log_.error(
            "cannot watch every folder of the drive (fs.inotify.max_user_watches); changes in "
            "the others are seen at the next reload");
    }
    return wd;
}

void Store::watch(Domain& d, Node& folder, int folderFd, std::string_view name) {
    unwatch(folder);
    const int wd = addWatch(folderFd, name);
    if (wd < 0) return;
    // The same folder reached again (a hard-linked name is not possible for folders, but a watch
    // found anew after a reload is): the newest holder of the watch has it.
    folder.watch = wd;
    watches_[wd] = {&d, folder.id};
}

void Store::unwatch(Node& folder) {
    if (folder.watch < 0) return;
    if (auto it = watches_.find(folder.watch); it != watches_.end()) {
        if (it->second.second == folder.id) {
            watches_.erase(it);
            if (watcher_ && watcher_->fd >= 0) ::inotify_rm_watch(watcher_->fd, folder.watch);
        }
    }
    folder.watch = -1;
}

void Store::noticed(const std::vector<int>& wds, bool overflow) {
    std::lock_guard lock(mutex_);
    for (auto& d : domains_) {
        std::set<std::string> folders;
        if (overflow) {
            log_.info("too many changes at once; reading all of %{public}s again", d->id);
            for (const auto& [id, n] : d->items) {
                if (n.folder) folders.insert(id);
            }
        } else {
            for (int wd : wds) {
                if (auto it = watches_.find(wd);
                    it != watches_.end() && it->second.first == d.get())
                    folders.insert(it->second.second);
            }
        }
        if (!folders.empty()) rescan(*d, folders);
    }
}

// Reads the folders again and makes what changed in them into changes: items that came, went,
// moved (known again by device and inode) or got other contents. Folders are read shallowest
// first, so a folder's place is settled before what it holds is read; each must still be the
// folder the host knows (the same inode), else it is left for the pass that finds it. What left
// a folder is deleted only once every folder was read, since it may have gone to one read later.
void Store::rescan(Domain& d, const std::set<std::string>& folders) {
    StateList before, after;
    std::set<std::string> leaving;    // no longer where they were; deleted unless found elsewhere
    std::set<std::string> arrived;    // new, moved or replaced: their states are sent
    std::set<std::string> rewritten;  // other contents, same place
    auto depthOf = [&](const Node& n) { return chain(d, n).size(); };
    auto underLeaving = [&](const Node& n) {
        for (const Node* at = &n; !at->parentId.empty(); at = &d.items.at(at->parentId)) {
            if (leaving.count(at->id)) return true;
        }
        return false;
    };
    auto newContents = [&](Node& n) {
        n.version = nextVersion();
        journal(d, n.id);
        if (!n.folder) n.revision = "r" + std::to_string(n.version);
        record(d, n);
    };
    // Puts the entry `name` of `holder` (the folder of `parent`) in the index: the item that was
    // there or elsewhere, else a new one. True for a new folder, whose contents are then read.
    auto place = [&](Node& parent, const Folder& holder, const std::string& name,
                     const EntryStatus& status) -> std::pair<Node*, bool> {
        const std::int64_t birth = birthOf(holder.fd(), name);
        Node* x = nullptr;
        // A file put in place of another of that name that went (as editors save, renaming a
        // new file over the old one): the same item, whatever the new file was before.
        if (status.isFile()) {
            if (auto it = parent.children.find(name); it != parent.children.end()) {
                Node* y = find(d, it->second);
                if (y && !y->folder && leaving.count(y->id)) x = y;
            }
        }
        if (!x) {
            if (auto it = d.byInode.find({status.device, status.inode}); it != d.byInode.end()) {
                x = find(d, it->second);
                if (x && (x->parentId.empty() || x->folder != status.isFolder() ||
                          !sameItem(x->parentId, x->name, x->size, x->modifiedMs, x->birth,
                                    parent.id, name, status, birth))) {
                    x = nullptr;
                }
            }
            if (x && !leaving.count(x->id)) {
                // Still where it was too (a second link to a file): this is another item.
                if (Folder old = folderOnDisk(d, d.items.at(x->parentId)); old.valid()) {
                    auto st = old.status(x->name);
                    if (st && st->device == status.device && st->inode == status.inode) x = nullptr;
                }
                if (x) collectStates(d, *x, before);
            }
            if (x) {
                // Out of the folder it was in, if it is still listed there.
                auto& siblings = d.items.at(x->parentId).children;
                if (auto it = siblings.find(x->name); it != siblings.end() && it->second == x->id)
                    siblings.erase(it);
            }
        }
        if (x) {
            if (auto it = parent.children.find(name);
                it != parent.children.end() && it->second != x->id) {
                leaving.insert(x->id);  // the name is another's: gone from where it was
                return {nullptr, false};
            }
            leaving.erase(x->id);
            const bool moved = x->parentId != parent.id || x->name != name;
            const auto size = x->size;
            const auto modified = x->modifiedMs;
            const auto inode = x->inode;
            x->parentId = parent.id;
            x->name = name;
            parent.children[name] = x->id;
            readAttributes(d, *x, status);
            x->birth = birth;
            if (!x->folder && (x->size != size || x->modifiedMs != modified || x->inode != inode)) {
                newContents(*x);
                rewritten.insert(x->id);
            } else if (moved) {
                touched(d, *x);
            }
            arrived.insert(x->id);
            return {x, false};
        }
        if (parent.children.count(name)) return {nullptr, false};
        Node n;
        n.id = "i" + std::to_string(nextId_++);
        n.parentId = parent.id;
        n.name = name;
        n.folder = status.isFolder();
        readAttributes(d, n, status);
        n.birth = birth;
        n.version = nextVersion();
        if (!n.folder) n.revision = "r" + std::to_string(n.version);
        parent.children.emplace(name, n.id);
        d.workingSet.insert(n.id);
        Node& added = d.items.emplace(n.id, std::move(n)).first->second;
        journal(d, added.id);
        record(d, added);
        if (added.folder) watch(d, added, holder.fd(), name);
        arrived.insert(added.id);
        return {&added, added.folder};
    };

    std::vector<std::pair<std::size_t, std::string>> order;
    for (const auto& id : folders) {
        if (const Node* n = find(d, id); n && n->folder) order.emplace_back(depthOf(*n), id);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [depth, id] : order) {
        Node* f = find(d, id);
        if (!f || !f->folder || underLeaving(*f)) continue;
        Folder here = f->parentId.empty() ? drive_.open({d.id}) : folderOnDisk(d, *f);
        const auto self = here.status();
        if (!self || self->device != f->device || self->inode != f->inode) continue;
        auto listed = here.entries();
        if (!listed) continue;
        std::map<std::string, EntryStatus> onDisk;
        for (auto& [name, status] : *listed) {
            if (validItemName(name) && (status.isFolder() || status.isFile()))
                onDisk.emplace(std::move(name), status);
        }
        std::vector<std::string> gone;
        for (const auto& [name, childId] : f->children) {
            Node& c = d.items.at(childId);
            auto it = onDisk.find(name);
            if (it == onDisk.end() || it->second.isFolder() != c.folder ||
                it->second.inode != c.inode || it->second.device != c.device) {
                gone.push_back(name);
                continue;
            }
            if (!c.folder && (it->second.size != c.size || it->second.modifiedMs != c.modifiedMs)) {
                readAttributes(d, c, it->second);
                newContents(c);
                rewritten.insert(c.id);
            } else if (it->second.modifiedMs != c.modifiedMs) {
                c.modifiedMs = it->second.modifiedMs;  // a folder's time: nobody is told
            }
        }
        // Kept among the folder's children until the arrivals are placed, so a file saved by
        // replacing it is known by its name.
        for (const auto& name : gone) {
            Node& c = d.items.at(f->children.at(name));
            collectStates(d, c, before);
            leaving.insert(c.id);
        }
        for (const auto& [name, status] : onDisk) {
            if (auto it = f->children.find(name);
                it != f->children.end() && !leaving.count(it->second))
                continue;
            // What left under this name goes first: the name is free for what came.
            if (auto it = f->children.find(name); it != f->children.end()) {
                Node* y = find(d, it->second);
                const bool replacedFile = y && !y->folder && status.isFile();
                if (!replacedFile) f->children.erase(it);
            }
            auto [n, descend] = place(*f, here, name, status);
            if (!descend) continue;
            Folder sub = here.open({name});
            const auto subStatus = sub.status();
            if (!subStatus || subStatus->inode != status.inode) continue;
            std::vector<std::string> path{n->id};
            posix::walkTree(sub, [&](const Folder& holder, const std::string& entry,
                                     const EntryStatus& st, int level) {
                if (!validItemName(entry) || (!st.isFolder() && !st.isFile())) return false;
                path.resize(std::size_t(level));
                Node* parent = find(d, path.back());
                if (!parent) return false;
                auto [m, deeper] = place(*parent, holder, entry, st);
                if (deeper) path.push_back(m->id);
                return deeper;
            });
        }
        // Names that went and came back as something else were freed above; the rest go now.
        for (const auto& name : gone) {
            auto it = f->children.find(name);
            if (it != f->children.end() && leaving.count(it->second)) f->children.erase(it);
        }
    }
    // Deepest first, while every folder above them is still in the index.
    std::vector<std::pair<std::size_t, std::string>> deleting;
    for (const auto& id : leaving) {
        if (const Node* n = find(d, id)) deleting.emplace_back(depthOf(*n), id);
    }
    std::sort(deleting.rbegin(), deleting.rend());
    for (const auto& [depth, id] : deleting) {
        if (Node* n = find(d, id)) {
            if (Node* p = find(d, n->parentId); p) {
                if (auto it = p->children.find(n->name);
                    it != p->children.end() && it->second == id)
                    p->children.erase(it);
            }
            StateList gone;
            removeSubtree(d, *n, gone);
        }
    }
    for (const auto& id : arrived) {
        if (const Node* n = find(d, id)) collectStates(d, *n, after);
    }
    StateList changes = diff(before, after);
    for (const auto& id : rewritten) {
        if (const Node* n = find(d, id)) changes[pathOf(d, *n).string()] = stateOf(d, *n);
    }
    if (!leaving.empty() || !arrived.empty() || !rewritten.empty()) {
        log_.info("%{public}zu items changed beside the host in %{public}s",
                  leaving.size() + arrived.size() + rewritten.size(), d.id);
    }
    emit(changes);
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
    record(d, n);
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
    // The staged copy is private; in the drive it gets the mode a file the user made would get.
    // Set on the file as opened and checked, in the host's own folder.
    if (const int fd = incoming.openFile(held); fd >= 0) {
        const auto opened = posix::statusOf(fd);
        if (opened && opened->inode == status->inode && opened->device == status->device)
            ::fchmod(fd, fileMode_);
        posix::closeFd(fd);
    }
    if (posix::rename(incoming, held, dest, name, replace)) return Taken::taken;
    bool copied = false;
    if (errno == EXDEV) {
        // Another file system: copied under a temporary name and renamed into place there, from
        // the file as opened (checked again, as the name may have changed hands meanwhile).
        const int fd = incoming.openFile(held);
        if (fd >= 0) {
            if (plain(posix::statusOf(fd))) {
                copied = posix::copyInto(fd, dest, name, replace, fileMode_);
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

std::optional<ProviderReply> Store::handle(const ProviderRequest& r, Completion done) {
    Later later;
    ProviderReply reply;
    {
        std::lock_guard lock(mutex_);
        reply = dispatch(r, later);
    }
    reply.id = r.id;
    if (!later) return reply;
    // On the least busy worker: a long copy holds up only what is behind it there.
    Worker* w = workers_.front().get();
    for (const auto& candidate : workers_) {
        if (candidate->busy < w->busy) w = candidate.get();
    }
    ++w->busy;
    w->queue.async(
        [w, later = std::move(later), reply = std::move(reply), done = std::move(done)]() mutable {
            later(reply);
            --w->busy;
            done(std::move(reply));
        });
    return std::nullopt;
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
    // This revision copied before, and its copy still the file that was made: handed out again.
    if (auto it = d.cache.find(n->id); it != d.cache.end() && it->second.name == name) {
        auto status = cache->status(name);
        if (status && status->isFile() && status->links == 1 && status->inode == it->second.inode &&
            status->modifiedMs == it->second.modifiedMs && status->size == n->size) {
            sweepRetired(d, *cache);
            return reply;
        }
    }
    // A revision other than the current one is answered with the current contents: the host keeps
    // no history, and the item in the reply tells the framework which revision it got.
    Folder holder = holderOnDisk(d, *n);
    const int source = holder.valid() ? holder.openFile(n->name) : -1;
    if (source < 0) return failure(ProviderFailure::failed);
    auto file = std::make_shared<OpenFile>(source);
    // The copy is taken from the file opened now: what it holds matches the item in the reply,
    // whatever changes come while it runs.
    later = [this, &d, file, cache, name, id = n->id, revision = n->revision](ProviderReply& done) {
        if (!posix::copyInto(file->fd, *cache, name, true, 0600)) {
            log_.error("cannot copy %{public}s to the cache", id);
            done = failure(ProviderFailure::failed);
            return;
        }
        fetched(d, id, revision, name);
    };
    return reply;
}

namespace {

std::int64_t revisionNumber(std::string_view revision) {
    std::int64_t value = 0;
    if (revision.size() < 2 || !number(revision.substr(1), value)) return 0;
    return value;
}

}  // namespace

// A copy was made and is about to be handed out: it is the item's copy from now on if it is the
// newest, and the one it follows is retired. A retired copy is removed once `cacheGrace` has passed
// since it was last handed out, as its asker may not have opened it yet (a reader that has it
// open keeps its bytes). One older than what was handed out meanwhile is retired at once.
void Store::fetched(Domain& d, const std::string& id, const std::string& revision,
                    const std::string& name) {
    std::lock_guard lock(mutex_);
    Folder cache = container_.open({"Host", "Cache", d.id});
    auto status = cache.valid() ? cache.status(name) : std::nullopt;
    if (!status) return;
    const auto now = std::chrono::steady_clock::now();
    auto it = d.cache.find(id);
    if (!find(d, id)) {
        d.retired.emplace_back(name, now);  // deleted meanwhile
    } else if (it == d.cache.end()) {
        d.cache[id] = {revision, name, status->inode, status->modifiedMs};
    } else if (Domain::Cached& c = it->second; c.name == name) {
        c.inode = status->inode;
        c.modifiedMs = status->modifiedMs;
    } else if (revisionNumber(revision) > revisionNumber(c.revision)) {
        d.retired.emplace_back(c.name, now);
        c = {revision, name, status->inode, status->modifiedMs};
    } else {
        d.retired.emplace_back(name, now);
    }
    sweepRetired(d, cache);
}

void Store::sweepRetired(Domain& d, const Folder& cache) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(d.retired, [&](const auto& entry) {
        if (now - entry.second < config_.cacheGrace) return false;
        cache.removeFile(entry.first);
        return true;
    });
}

void Store::forgetCached(Domain& d, const std::string& id) {
    auto it = d.cache.find(id);
    if (it == d.cache.end()) return;
    d.retired.emplace_back(it->second.name, std::chrono::steady_clock::now());
    d.cache.erase(it);
    if (Folder cache = container_.open({"Host", "Cache", d.id}); cache.valid())
        sweepRetired(d, cache);
}

// What an earlier run left in the cache: a copy of an item's current revision is kept (and handed
// out again), everything else goes.
void Store::sweepCache(Domain& d) {
    Folder cache = container_.open({"Host", "Cache", d.id});
    if (!cache.valid()) return;
    auto entries = cache.entries();
    if (!entries) return;
    for (const auto& [name, status] : *entries) {
        const auto dash = name.find('-');
        const Node* n = dash == std::string::npos ? nullptr : find(d, name.substr(0, dash));
        if (n && !n->folder && name == n->id + "-" + n->revision && status.isFile() &&
            status.links == 1 && status.size == n->size && !d.cache.count(n->id)) {
            d.cache[n->id] = {n->revision, name, status.inode, status.modifiedMs};
            continue;
        }
        if (status.isFolder()) {
            cache.removeTree(name);
        } else {
            cache.removeFile(name);
        }
    }
}

void Store::holdWatching(bool held) {
    if (watcher_) watcher_->hold(held);
}

std::size_t Store::cachedCopies(std::string_view domainId) {
    std::lock_guard lock(mutex_);
    Folder cache = container_.open({"Host", "Cache", domainId});
    auto entries = cache.valid() ? cache.entries() : std::nullopt;
    if (!entries) return 0;
    return std::size_t(std::count_if(entries->begin(), entries->end(),
                                     [](const auto& e) { return !e.second.isFolder(); }));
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
    readAttributes(d, n, dest);
    n.birth = birthOf(dest.fd(), n.name);
    parent->children.emplace(n.name, n.id);
    d.workingSet.insert(n.id);
    Node& added = d.items.emplace(n.id, std::move(n)).first->second;
    journal(d, added.id);
    record(d, added);
    if (added.folder) watch(d, added, dest.fd(), added.name);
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
        readAttributes(d, *n, at);
        n->birth = birthOf(at.fd(), n->name);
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
    if (staged) {
        n->revision = "r" + std::to_string(n->version);
        record(d, *n);
    }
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
        Node& gone = d.items.at(*it);
        unwatch(gone);
        if (auto at = d.byInode.find({gone.device, gone.inode});
            at != d.byInode.end() && at->second == gone.id) {
            d.byInode.erase(at);
        }
        forgetCached(d, gone.id);
        d.items.erase(*it);
        d.workingSet.erase(*it);
        nextVersion();
        journal(d, *it);
    }
    recordGone(d, ids);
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
    // An item whose contents came to this machine or left it is told as changed (its state is
    // the same), so Finder, and a file manager playing it, looks again at what is downloaded.
    const std::unordered_set<std::string> before(d.materialized.begin(), d.materialized.end());
    const std::unordered_set<std::string> after(r.ids->begin(), r.ids->end());
    StateList changes;
    for (const auto* from : {&before, &after}) {
        const auto& other = from == &before ? after : before;
        for (const auto& id : *from) {
            if (other.contains(id)) continue;
            if (const Node* n = find(d, id)) changes[pathOf(d, *n).string()] = stateOf(d, *n);
        }
    }
    d.materialized = *r.ids;
    emit(changes);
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
        // The drive's top folder holds the domains and is no item of any, but a user opens it
        // like any folder of the drive: in sync, so its menu is there as below it.
        if (paths[i] == config_.drive.native()) {
            out[paths[i]] = PathState::synced;
            continue;
        }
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
