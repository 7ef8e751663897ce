// The directory cache: a folder's children as last listed (by name), its one listing in flight
// (page by page through the extension's enumerator), and the changes heard of while it was being
// listed, applied again once it is in. A folder the kernel lets go of loses its listing.
// Requests come from FUSE workers; pages arrive on the mount's queue; all state is under the
// table lock, which is never held while the extension is called.

#include <cerrno>

#include "file_system.h"
#include "names.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::Items;
using platform::Error;

void FileSystem::withListing(fuse_ino_t folder, Done then) {
    std::optional<Listing> start;
    {
        MutexLock lock(mutex_);
        Node* n = node(folder);
        if (!n || !n->id) {
            lock.unlock();
            return then(ENOENT);
        }
        if (n->dir.listed) {
            lock.unlock();
            return then({});
        }
        n->dir.listing.wait(std::move(then));
        if (n->dir.listing.runningWithin(Clock::now(), options_.timeout)) return;
        start = beginListing(*n);
    }
    if (start) sendListing(std::move(*start));
}

void FileSystem::withFreshListing(fuse_ino_t folder, Done then) {
    std::optional<Listing> start;
    {
        MutexLock lock(mutex_);
        Node* n = node(folder);
        if (!n || !n->id || !n->folder) {
            const int error = n ? ENOTDIR : ENOENT;
            lock.unlock();
            return then(error);
        }
        n->dir.listing.wait(std::move(then));
        // Only the newest listing is applied; it answers those waiting for an earlier one too.
        start = beginListing(*n);
    }
    if (start) sendListing(std::move(*start));
}

std::optional<FileSystem::Listing> FileSystem::beginListing(Node& n) {
    if (!n.id) return std::nullopt;
    listing_.insert(n.ino);
    n.dir.listingSince = deletions_;
    return Listing{n.ino, n.dir.listing.begin(Clock::now()), *n.id};
}

namespace {

// One listing through the extension, page by page; every page answered on the mount's queue.
class Pages final : public std::enable_shared_from_this<Pages> {
  public:
    using Finished = std::function<void(Items, std::optional<Error>)>;
    using Hop = std::function<PageObserver::Done(std::function<void(PageAnswer)>)>;

    using Clock = std::chrono::steady_clock;
    // `overBound` runs once a listing grows past the item bound.
    Pages(std::shared_ptr<fp::FileProviderEnumerator> enumerator, Hop hop, Finished finished,
          Clock::time_point giveUp, std::function<void()> overBound)
        : enumerator_(std::move(enumerator)),
          hop_(std::move(hop)),
          finished_(std::move(finished)),
          giveUp_(giveUp),
          overBound_(std::move(overBound)) {}

    void ask() {
        auto self = shared_from_this();
        enumerator_->enumerateItems(
            std::make_shared<PageObserver>(
                hop_([self](PageAnswer answer) { self->answered(std::move(answer)); }),
                suggestedPageSize),
            walk_.page());
    }

  private:
    void answered(PageAnswer answer) {
        items_.insert(items_.end(), std::make_move_iterator(answer.items.begin()),
                      std::make_move_iterator(answer.items.end()));
        if (answer.error) return finish(std::move(answer.error));
        // Memory follows what one folder can hold: a host that pages on past it is refused.
        if (items_.size() > maxListingItems) {
            overBound_();
            return finish(frontEndError(FrontEndErrorCode::tooManyPages));
        }
        // Every request that waited for this listing has been answered (EIO) by now: nobody
        // needs the rest of it.
        if (Clock::now() >= giveUp_) return finish(frontEndError(FrontEndErrorCode::tooManyPages));
        const platform::Result<bool> more = walk_.advance(std::move(answer.next));
        if (!more) return finish(more.error());  // a cursor that does not move or never ends
        if (more.value()) return ask();
        finish(std::nullopt);
    }
    void finish(std::optional<Error> error) {
        enumerator_->invalidate();
        finished_(std::move(items_), std::move(error));
    }

    std::shared_ptr<fp::FileProviderEnumerator> enumerator_;
    Hop hop_;
    Finished finished_;
    Clock::time_point giveUp_;
    std::function<void()> overBound_;
    PageWalk walk_;
    Items items_;
};

}  // namespace

void FileSystem::sendListing(Listing listing) {
    auto made = extension_.enumerator(listing.id, fp::Request{});
    if (!made) {
        queue_->async([self = shared_from_this(), listing, error = made.error()] {
            self->listed(listing.ino, listing.attempt, {}, error);
        });
        return;
    }
    std::weak_ptr<FileSystem> weak = weak_from_this();
    auto hopper = [weak](std::function<void(PageAnswer)> f) -> PageObserver::Done {
        auto fs = weak.lock();
        if (!fs) return [](PageAnswer) {};
        return fs->hop(std::move(f));
    };
    std::make_shared<Pages>(
        std::move(made.value()), hopper,
        [weak, listing](Items items, std::optional<Error> error) {
            if (auto fs = weak.lock())
                fs->listed(listing.ino, listing.attempt, std::move(items), std::move(error));
        },
        Clock::now() + options_.timeout,
        [weak] {
            auto fs = weak.lock();
            if (fs && !fs->listingBoundLogged_.exchange(true))
                fs->log_.error(
                    "a folder's listing went past %{public}ld items "
                    "and was refused",
                    static_cast<long>(maxListingItems));
        })
        ->ask();
}

void FileSystem::listed(fuse_ino_t ino, std::uint64_t attempt, Items items,
                        std::optional<Error> error) {
    std::vector<Done> waiting;
    std::vector<Note> notes;
    std::vector<Done> settledSyncs;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->dir.listing.isCurrent(attempt)) return;
        waiting = n->dir.listing.finish();
        listing_.erase(ino);
        const bool noneListing = listing_.empty();
        Items updated = std::exchange(n->dir.laterUpdated, {});
        std::vector<ItemIdentifier> deleted = std::exchange(n->dir.laterDeleted, {});
        if (!error) {
            applyListing(*n, items, n->dir.listed ? &notes : nullptr);
            // Nor do the changes heard of meanwhile bring back what the mount deleted since.
            Items kept;
            for (auto& item : updated) {
                auto gone = item ? deletedAt_.find(item->itemIdentifier()) : deletedAt_.end();
                if (gone == deletedAt_.end() || gone->second <= n->dir.listingSince)
                    kept.push_back(std::move(item));
            }
            applyBatch(kept, deleted, notes, settledSyncs);
        }
        maybeErase(ino);
        if (noneListing) deletedAt_.clear();
    }
    invalidator_.queue(std::move(notes));
    answer(settledSyncs, {});
    answer(waiting, error ? Status::of(*error) : Status());
}

// The folder holds exactly `items` (and the new files not created on the host yet).
void FileSystem::applyListing(Node& folder, const Items& items, std::vector<Note>* notes) {
    std::map<std::string, fuse_ino_t> before = std::exchange(folder.dir.children, {});
    const bool wasListed = folder.dir.listed;
    folder.dir.listed = true;
    for (const auto& item : items) {
        if (!item || deleting_.count(item->itemIdentifier())) continue;
        if (auto gone = deletedAt_.find(item->itemIdentifier());
            gone != deletedAt_.end() && gone->second > folder.dir.listingSince) {
            continue;
        }
        Node* known = table_.find(item->itemIdentifier());
        // Where the mount moved it, until the host has followed.
        if (known && known->writes.following) continue;
        // Most likely the mount's own new file, made by a creation whose answer is on its way:
        // that answer makes the file this item (a second node for it would be deleted as the
        // other, and the file's writes taken for lost).
        if (!known && folder.id && creationAhead(*folder.id, shownName(item->filename()), 0))
            continue;
        Node& child = adopt(item, folder.ino, notes);
        if (child.ino == rootIno) continue;
        child.name = freeName(folder, child);  // two items alike: both shown
        folder.dir.children[child.name] = child.ino;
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
        auto now = folder.dir.children.find(gone->name);
        if (now != folder.dir.children.end() && now->second == ino) continue;  // renamed here
        if ((!gone->id || gone->writes.following) && !gone->removed &&
            !folder.dir.children.count(name)) {
            folder.dir.children.emplace(name, ino);  // not on the host yet
            continue;
        }
        if (gone->parent == folder.ino) gone->parent = 0;
        if (notes) notes->push_back({folder.ino, name, false});
    }
    attachNewFiles(folder, notes);
    ++folder.dir.childrenChanged;
    if (notes) notes->push_back({folder.ino, {}, true});
    for (auto& [name, ino] : before)
        maybeErase(ino);
}

// The host's answer to one of the mount's own changes (an item created, moved, written), applied
// to the table already: a listing on its way may have read the item before the change, so it is
// applied again after that listing, as a change heard of meanwhile is; else the listing would put
// the item back where it was, or leave out one just made.
void FileSystem::answeredWhileListing(const fp::ItemPointer& item) {
    if (!item) return;
    for (fuse_ino_t ino : listing_)
        if (Node* f = node(ino)) f->dir.laterUpdated.push_back(item);
}

// A folder the kernel let go of keeps no listing: memory follows what the kernel holds.
void FileSystem::dropListing(Node& folder) {
    if (!folder.dir.listed) return;
    folder.dir.listed = false;
    std::map<std::string, fuse_ino_t> children = std::exchange(folder.dir.children, {});
    ++folder.dir.childrenChanged;
    for (auto& [name, c] : children) {
        if (Node* child = node(c); child && child->parent == folder.ino) child->parent = 0;
        maybeErase(c);
    }
}

// The entries as they are now.
Status FileSystem::snapshot(fuse_ino_t ino, DirHandle*& handle, bool& keepCache) {
    Node* n = node(ino);
    if (!n) return ENOENT;
    if (!n->folder) return ENOTDIR;
    if (!n->dir.listed) return EIO;
    auto dir = std::make_unique<DirHandle>();
    dir->entries.reserve(n->dir.children.size() + 2);
    dir->entries.push_back({".", ino, S_IFDIR});
    dir->entries.push_back({"..", n->parent ? n->parent : rootIno, S_IFDIR});
    for (const auto& [name, child] : n->dir.children) {
        const Node& c = table_.at(child);
        dir->entries.push_back({name, child, static_cast<mode_t>(c.folder ? S_IFDIR : S_IFREG)});
    }
    // The kernel keeps the listing while nothing in it changed.
    keepCache = n->dir.kernelListing == n->dir.childrenChanged;
    n->dir.kernelListing = n->dir.childrenChanged;
    handle = dir.release();
    dirs_.insert(handle);
    return {};
}

void FileSystem::releasedir(DirHandle* dir) {
    {
        MutexLock lock(mutex_);
        if (!dirs_.erase(dir)) return;
    }
    delete dir;
}

void FileSystem::opendir(fuse_ino_t ino, Waiting waiting, DirOpened then) {
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->folder || n->dir.listed) {
            DirHandle* dir = nullptr;
            bool keep = false;
            const Status status = snapshot(ino, dir, keep);
            lock.unlock();
            return then(status, dir, keep);
        }
    }
    waiting();
    auto self = shared_from_this();
    withListing(ino, [self, ino, then](Status status) {
        DirHandle* dir = nullptr;
        bool keep = false;
        if (status.ok()) {
            MutexLock lock(self->mutex_);
            status = self->snapshot(ino, dir, keep);
        }
        then(status, dir, keep);
    });
}

}  // namespace qeldrive::mount
