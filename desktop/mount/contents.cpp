// Contents: the bytes of a file the mount holds (the host's fetched copy, checked to be a regular
// file), their version, one fetch at a time per file (concurrent opens share it), eviction when
// nobody needs them or a newer version exists, and the materialized set reported to the manager.
// Opens come from FUSE workers; fetches are answered on the mount's queue (where the host's file
// is opened to check it); the materialized report is made by the poller's thread. All state is
// under the table lock, never held while the extension is called.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "awaited.h"
#include "file_system.h"
#include "host_numbers.h"
#include "platform/files_posix.h"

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
    std::vector<Done> waiting;
    std::vector<Note> notes;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->data.fetch.isCurrent(attempt)) {
            if (opened.fd >= 0) ::close(opened.fd);
            return;
        }
        waiting = n->data.fetch.finish();
        if (result.ok()) {
            // The item of the reply (the bytes' own), unless a change came since the fetch began:
            // that one is newer.
            if (item && item->itemIdentifier() == n->id && n->updates == updates)
                update(*n, item, &notes);
            if (!n->data.held || (n->data.stale && !n->data.held->working)) {
                auto held = std::make_shared<Held>();
                held->path = url->path();
                struct stat st {};
                if (::fstat(opened.fd, &st) == 0) {
                    held->size = st.st_size;
                }
                held->tag = ++nextTag_;
                held->version = item ? item->itemVersion() : std::nullopt;
                n->data.held = std::move(held);
                n->data.stale = false;
                materializedChanged_ = true;
                // Its blocks are now on this machine, and reads go by the bytes, whatever size
                // the kernel had from the item.
                notes.push_back(Note{ino, {}, false});
            }
        }
        maybeErase(ino);
    }
    if (opened.fd >= 0) ::close(opened.fd);
    invalidator_.queue(std::move(notes));
    answer(waiting, result);
}

// A new descriptor on bytes held: a working copy of the mount's own, or the host's copy checked
// again as when it was fetched (still beneath the container, a plain file of this user's: one
// swapped for a pipe or a link since is refused, without waiting).
int FileSystem::openHeld(const Held& held) const {
    if (held.working) return ::open(held.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    return platform::posix::openPeerFile(options_.container.string(), held.path.string()).fd;
}

// The bytes held go (the open handles keep theirs until they close).
void FileSystem::evict(Node& n) {
    if (!n.data.held) return;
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
    }
    framework_.manager.setMaterializedItems(std::move(set));
    auto answer = std::make_shared<Awaited<bool>>();
    extension_.materializedItemsDidChange([answer] { answer->set(true); });
    (void)answer->waitFor(options_.timeout);
}

}  // namespace qeldrive::mount
