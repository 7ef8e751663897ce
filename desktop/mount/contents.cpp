// Contents: the bytes of a file the mount holds (its own copy of the host's fetched file, checked
// to be a regular file), their version, one fetch at a time per file (concurrent opens share
// it), the budget of held bytes (`--cache-size`: the least recently used clean copies evicted
// first, never one open or unsent), eviction when a newer version exists, what outlives a node
// the kernel let go of, and the materialized set reported to the manager. Opens come from FUSE
// workers; fetches are answered on the mount's queue (where the host's file is opened to check
// it) and copied in on a copy worker; the materialized report is made by the poller's thread.
// All state is under the table lock, never held while the extension is called or a file copied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "awaited.h"
#include "file_system.h"
#include "host_numbers.h"
#include "items.h"
#include "platform/files_posix.h"
#include "platform/uuid.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::ItemPointer;
using platform::Error;

void FileSystem::withContents(fuse_ino_t ino, Done then) {
    std::uint64_t attempt = 0, updates = 0;
    ItemIdentifier id("");
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        Status now;
        if (!n) {
            now = ENOENT;
        } else if (n->data.held && !n->data.stale) {
            now = Status();
        } else if (!n->id) {
            // Deleted (or replaced by a rename) after the kernel found it: nothing to fetch.
            now = ENOENT;
        } else if (const auto size = n->item ? n->item->documentSize() : std::nullopt;
                   size && *size <= maxShownSize && chargeFor(*size) > options_.cacheSize) {
            // It could never be held within the budget: not fetched at all (the host would copy
            // it in vain). A size no file can have is not believed: the bytes fetched tell.
            now = ENOSPC;
        } else {
            n->data.fetch.wait(std::move(then));
            if (n->data.fetch.runningWithin(Clock::now(), options_.timeout)) return;
            attempt = n->data.fetch.begin(Clock::now());
            updates = n->updates;
            id = *n->id;
        }
        if (!attempt) {
            lock.unlock();
            return then(now);
        }
    }
    std::weak_ptr<FileSystem> weak = weak_from_this();
    extension_.fetchContents(
        id, std::nullopt, fp::Request{},
        hop([weak, ino, attempt, updates](std::optional<platform::URL> url, ItemPointer item,
                                          std::optional<Error> error) {
            if (auto fs = weak.lock())
                fs->fetched(ino, attempt, updates, std::move(url), item, error);
        }));
}

void FileSystem::fetched(fuse_ino_t ino, std::uint64_t attempt, std::uint64_t updates,
                         std::optional<platform::URL> url, const ItemPointer& item,
                         const std::optional<Error>& error) {
    Status result;
    platform::posix::PeerFile opened;
    if (error) {
        result = Status::of(*error);
    } else if (!url) {
        result = EIO;
    } else {
        // Only a plain file of this user's beneath the container is read, whatever the host
        // named; the check never waits (a pipe or a device fails at once).
        opened = platform::posix::openPeerFile(options_.container.string(), url->path());
        if (opened.fd < 0) result = EIO;
    }
    if (opened.fd < 0 && !opened.refused.empty()) {
        // Each path refused is said once (of a bounded number).
        bool first = false;
        {
            MutexLock lock(mutex_);
            first = refusedPaths_.size() < 1024 && refusedPaths_.insert(url->path()).second;
        }
        if (first)
            log_.error("refused the host's file %{public}s: %{public}s", url->path(),
                       opened.refused);
    }
    if (opened.fd < 0) return settleFetch(ino, attempt, updates, result, nullptr, item);
    // The bytes are copied into the mount's own folder (on a copy worker: it may take a while):
    // the host's file stays the host's, and what the mount keeps is its own to count and evict.
    std::weak_ptr<FileSystem> weak = weak_from_this();
    auto source = std::make_shared<OpenFile>();  // closed with the task, run or not
    source->fd = opened.fd;
    copies_.post([weak, ino, attempt, updates, item, source] {
        auto fs = weak.lock();
        if (!fs) return;
        std::shared_ptr<Held> held;
        const Status copied = fs->copyFetched(ino, attempt, source->fd, held);
        fs->settleFetch(ino, attempt, updates, copied, std::move(held), item);
    });
}

// On a copy worker: room made for the host's file (least recently used clean copies evicted),
// then it is copied in. ENOSPC when it cannot fit the budget.
Status FileSystem::copyFetched(fuse_ino_t ino, std::uint64_t attempt, int fd,
                               std::shared_ptr<Held>& held) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return EIO;
    auto copy = std::make_shared<Held>();
    const std::string name = platform::UUID().uuidString();
    copy->path = heldFolder_ / name;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->data.fetch.isCurrent(attempt)) return ECANCELED;
        if (!makeRoom(chargeFor(st.st_size))) {
            log_.error("%{public}s (%{public}lld bytes) does not fit the cache size", n->name,
                       static_cast<long long>(st.st_size));
            return ENOSPC;
        }
        // Counted before it is written, so copies made at once do not overrun the budget.
        copy->charge(space_, st.st_size);
    }
    const platform::posix::Folder folder = platform::posix::Folder::openPath(heldFolder_.string());
    if (!folder.valid() || !platform::posix::copyInto(fd, folder, name, false, 0600)) {
        const int e = errno;
        log_.error("could not keep the host's copy: errno %{public}ld", static_cast<long>(e));
        return e == ENOSPC || e == EDQUOT ? ENOSPC : EIO;
    }
    copy->owned = true;
    struct stat made {};
    if (::stat(copy->path.c_str(), &made) != 0) return EIO;
    copy->size = made.st_size;
    {
        MutexLock lock(mutex_);
        copy->charge(space_, made.st_size);
    }
    held = std::move(copy);
    return {};
}

// The fetch answered: the bytes (when there are) become the node's, and its waiters are told.
void FileSystem::settleFetch(fuse_ino_t ino, std::uint64_t attempt, std::uint64_t updates,
                             Status result, std::shared_ptr<Held> held, const ItemPointer& item) {
    std::vector<Done> waiting;
    std::vector<Note> notes;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->data.fetch.isCurrent(attempt)) return;
        waiting = n->data.fetch.finish();
        if (result.ok()) {
            // The item of the reply (the bytes' own), unless a change came since the fetch began:
            // that one is newer.
            if (item && item->itemIdentifier() == n->id && n->updates == updates)
                update(*n, item, &notes);
            if (!n->data.held || (n->data.stale && !n->data.held->working)) {
                held->tag = ++nextTag_;
                held->version = item ? item->itemVersion() : std::nullopt;
                n->data.held = std::move(held);
                n->data.stale = false;
                if (n->id) recency_.use(*n->id);
                materializedChanged_ = true;
                // Its blocks are now on this machine, and reads go by the bytes, whatever size
                // the kernel had from the item.
                notes.push_back(Note{ino, {}, false});
            }
        }
        maybeErase(ino);
    }
    invalidator_.queue(std::move(notes));
    answer(waiting, result);
}

// Whether the bytes held for `n` may go now: nobody has them open or is opening them, and they
// hold nothing the host has not accepted.
bool FileSystem::evictable(const Node& n) const {
    const Held* held = n.data.held.get();
    return held && !held->keep && n.opens.count == 0 && n.opens.opening == 0 && !n.writes.dirty &&
           !n.writes.upload.running() && !n.writes.journalKey;
}

// Evicts the least recently used clean copies until `bytes` more fit the budget; false when
// they cannot (what stays is open or unsent).
bool FileSystem::makeRoom(std::int64_t bytes) {
    const std::int64_t limit = options_.cacheSize;
    if (bytes > limit) return false;
    auto fits = [&] { return space_->used.load() <= limit - bytes; };
    if (fits()) return true;
    std::vector<ItemIdentifier> gone;
    for (const ItemIdentifier& id : recency_.order()) {
        if (fits()) break;
        if (Node* n = table_.find(id)) {
            if (!n->data.held) {
                gone.push_back(id);
            } else if (evictable(*n)) {
                gone.push_back(id);
                n->data.held.reset();  // evict(), without touching the order being walked
                n->data.stale = false;
                materializedChanged_ = true;
            }
        } else {
            gone.push_back(id);
            if (table_.kept(id)) materializedChanged_ = true;
            table_.dropKept(id);
        }
    }
    for (const ItemIdentifier& id : gone)
        recency_.drop(id);
    return fits();
}

// What of `n` outlives its node: clean bytes of the version it has (a sent working copy becomes
// a plain copy of that version) and a time the user set.
std::unique_ptr<Kept> FileSystem::keptOf(Node& n) {
    if (!n.id || n.removed) return nullptr;
    auto kept = std::make_unique<Kept>();
    kept->name = n.name;
    kept->setMtime = n.writes.setMtime;
    kept->setMtimeFor = n.writes.setMtimeFor;
    const bool clean = n.data.held && !n.data.stale && evictable(n);
    if (clean && !n.working()) {
        kept->held = n.data.held;
        kept->kernelTag = n.data.kernelTag;
    } else if (clean && n.item) {
        auto plain = std::make_shared<Held>();
        plain->path = n.data.held->path;
        plain->owned = true;
        plain->tag = n.data.held->tag;
        plain->size = static_cast<off_t>(n.writes.size);
        plain->version = n.item->itemVersion();
        n.data.held->handOver(*plain);
        kept->held = std::move(plain);
        kept->kernelTag = n.data.kernelTag;
    } else if (n.data.held) {
        recency_.drop(*n.id);
    }
    if (!kept->held && !kept->setMtime) return nullptr;
    return kept;
}

// An item with no node changed (`item`) or went (null): bytes kept of another version go now,
// rather than wait for the budget.
void FileSystem::keptChanged(const ItemIdentifier& id, const ItemPointer& item) {
    const Kept* kept = table_.kept(id);
    if (!kept || !kept->held) return;
    const auto& version = kept->held->version;
    if (item && version && version->contentVersion == contentVersionOf(item)) return;
    table_.dropKept(id);
    recency_.drop(id);
    materializedChanged_ = true;
}

bool FileSystem::contentsHeld(fuse_ino_t ino) {
    MutexLock lock(mutex_);
    Node* n = node(ino);
    return n && n->data.held && !n->data.stale;
}

std::int64_t FileSystem::heldBytes() const {
    return space_->used.load();
}

// A new descriptor on bytes held: a copy of the mount's own (a working copy, or one of a fetched
// file), or a file of the host's checked again as when it was fetched (still beneath the
// container, a plain file of this user's: one swapped for a pipe or a link since is refused,
// without waiting).
int FileSystem::openHeld(const Held& held) const {
    if (held.working) return ::open(held.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (held.owned) return ::open(held.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return platform::posix::openPeerFile(options_.container.string(), held.path.string()).fd;
}

// The bytes held go (the open handles keep theirs until they close).
void FileSystem::evict(Node& n) {
    if (!n.data.held) return;
    if (n.id) recency_.drop(*n.id);
    n.data.held.reset();
    n.data.stale = false;
    materializedChanged_ = true;
}

// At most one report a poll: each carries the whole set.
void FileSystem::reportMaterialized() {
    fp::Items set;
    {
        MutexLock lock(mutex_);
        if (!materializedChanged_) return;
        materializedChanged_ = false;
        for (auto& [ino, n] : table_.nodes()) {
            if (n.data.held && n.id && !n.removed) {
                set.push_back(std::make_shared<const TemplateItem>(
                    *n.id, fp::ItemIdentifier::rootContainer(), n.name));
            }
        }
        table_.eachKept([&](const ItemIdentifier& id, const Kept& kept) {
            set.push_back(std::make_shared<const TemplateItem>(
                id, fp::ItemIdentifier::rootContainer(), kept.name));
        });
    }
    framework_.manager.setMaterializedItems(std::move(set));
    auto answer = std::make_shared<Awaited<bool>>();
    extension_.materializedItemsDidChange([answer] { answer->set(true); });
    (void)answer->waitFor(options_.timeout);
}

}  // namespace qeldrive::mount
