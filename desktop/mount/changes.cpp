// The change poller: a thread of its own asks the working set for changes from the current
// anchor every `poll`, applies updated and deleted items to the table (on the mount's queue, in
// order with the extension's other answers), retries failed uploads and reports the materialized
// set. An expired anchor, or none at all, lists every folder the mount keeps again. The kernel
// hears of what changed through the invalidator. The poller waits (bounded) for the extension on
// its own thread; its stop flag is under `pollMutex_`, the table under the table lock.

#include "awaited.h"
#include "file_system.h"
#include "names.h"
#include "platform/fileprovider/errors.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using platform::Error;

bool FileSystem::stopRequested() {
    MutexLock lock(pollMutex_);
    return stopping_;
}

void FileSystem::pollLoop() {
    std::optional<fp::SyncAnchor> anchor = currentAnchor();
    for (;;) {
        {
            const auto nextPoll = Clock::now() + options_.poll;
            MutexLock lock(pollMutex_);
            while (!stopping_ && pollWake_.waitUntil(pollMutex_, nextPoll)) {
            }
            if (stopping_) return;
        }
        // At most one report a poll: each carries the whole set.
        reportMaterialized();
        if (!anchor) {
            // Changes since the last anchor are unknown (the host was away when it expired, or
            // at the start): what the mount keeps is listed again.
            anchor = currentAnchor();
            if (anchor) relistAll();
        } else {
            anchor = pollChanges(*anchor);
        }
        retryUploads();
    }
}

std::optional<fp::SyncAnchor> FileSystem::currentAnchor() {
    auto made = extension_.enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    if (!made) return std::nullopt;
    auto enumerator = std::move(made.value());
    auto answer = std::make_shared<Awaited<std::optional<fp::SyncAnchor>>>();
    enumerator->currentSyncAnchor(
        [answer](std::optional<fp::SyncAnchor> a) { answer->set(std::move(a)); });
    auto got = answer->waitFor(options_.timeout);
    enumerator->invalidate();
    return got ? *got : std::nullopt;
}

// Reads the working set's changes since `from` and applies them; the anchor reached. An expired
// anchor has the folders the kernel holds listed again from a fresh one.
std::optional<fp::SyncAnchor> FileSystem::pollChanges(fp::SyncAnchor from) {
    auto made = extension_.enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    if (!made) return from;
    auto enumerator = std::move(made.value());
    for (std::size_t batches = 0; batches < changeBatchesPerPoll && !stopRequested(); ++batches) {
        // Applied on the mount's queue, where every answer of the extension is handled in the
        // order it came (a deletion's among them), so a change read before an item was deleted
        // cannot bring it back.
        auto answer = std::make_shared<Awaited<platform::Result<ChangeBatch>>>();
        std::weak_ptr<FileSystem> weak = weak_from_this();
        enumerator->enumerateChanges(std::make_shared<BatchObserver>(
                                         hop([weak, answer](platform::Result<ChangeBatch> batch) {
                                             if (auto fs = weak.lock(); fs && batch)
                                                 fs->applyChanges(batch.value());
                                             answer->set(std::move(batch));
                                         }),
                                         suggestedPageSize),
                                     from);
        auto got = answer->waitFor(options_.timeout);
        if (!got) break;
        if (!*got) {
            const Error& e = got->error();
            if (e.domain == fp::fileProviderErrorDomain &&
                e.code == static_cast<std::int64_t>(fp::FileProviderErrorCode::syncAnchorExpired)) {
                enumerator->invalidate();
                auto fresh = currentAnchor();
                if (fresh) relistAll();
                return fresh;
            }
            break;  // the host is away: asked again at the next poll
        }
        ChangeBatch& batch = got->value();  // applied already, as it came
        const bool moved = !(batch.anchor == from);
        from = std::move(batch.anchor);
        if (!askAgainThisPoll(batch, moved)) break;
    }
    enumerator->invalidate();
    return from;
}

void FileSystem::applyChanges(const ChangeBatch& batch) {
    std::vector<Note> notes;
    std::vector<Done> syncs;
    {
        MutexLock lock(mutex_);
        // A folder being listed gets them again once its listing is in: the listing may have
        // been read before them. Only what concerns the folder: its items, and deletions. A
        // listing that has gone on past the time-out is given up on (the next lookup starts
        // another).
        for (auto it = listing_.begin(); it != listing_.end();) {
            Node* f = node(*it);
            if (!f || !f->id || !f->dir.listing.runningWithin(Clock::now(), options_.timeout)) {
                if (f) {
                    f->dir.laterUpdated.clear();
                    f->dir.laterDeleted.clear();
                }
                it = listing_.erase(it);
                continue;
            }
            for (const auto& item : batch.updated)
                if (item && item->parentItemIdentifier() == *f->id)
                    f->dir.laterUpdated.push_back(item);
            f->dir.laterDeleted.insert(f->dir.laterDeleted.end(), batch.deleted.begin(),
                                       batch.deleted.end());
            ++it;
        }
        applyBatch(batch.updated, batch.deleted, notes, syncs);
    }
    invalidator_.queue(std::move(notes));
    answer(syncs, {});
}

// The working set's changes applied to the table.
void FileSystem::applyBatch(const fp::Items& updated,
                            const std::vector<fp::ItemIdentifier>& deleted,
                            std::vector<Note>& notes, std::vector<Done>& syncs) {
    for (const auto& item : updated) {
        if (!item || deleting_.count(item->itemIdentifier())) continue;
        Node* known = table_.find(item->itemIdentifier());
        Node* parent = table_.find(item->parentItemIdentifier());
        if (!known) {
            keptChanged(item->itemIdentifier(), item);
            // New to the mount: only a listing it keeps needs it.
            if (!parent || !parent->dir.listed) continue;
            // (The mount's own new file, its creation's answer on its way: see applyListing.)
            if (parent->id && creationAhead(*parent->id, shownName(item->filename()), 0)) continue;
            Node& n = adopt(item, parent->ino, &notes);
            attach(n, *parent, &notes);
            continue;
        }
        Node& n = *known;
        if (n.writes.following) continue;  // where the mount moved it, until the host follows
        if (n.ino == rootIno) {
            update(n, item, &notes);
            continue;
        }
        const bool moved =
            !shownAs(n.name, shownName(item->filename()), item->itemIdentifier().rawValue()) ||
            !parent || n.parent != parent->ino;
        if (moved) {
            detach(n, &notes);
            n.name = shownName(item->filename());
            update(n, item, &notes);
            if (parent) attach(n, *parent, &notes);
            notes.push_back({n.ino, {}, false});
            maybeErase(n.ino);
        } else {
            update(n, item, &notes);
        }
    }
    for (const auto& id : deleted) {
        Node* known = table_.find(id);
        if (!known) keptChanged(id, nullptr);
        if (!known || known->ino == rootIno) continue;
        // Deleted elsewhere while written to here: what was written becomes a new file there.
        if (!known->deleting && !known->removed && known->working() &&
            (known->writes.dirty || known->writes.upload.running())) {
            becomeNewFile(*known);
            retry_.insert(known->ino);
            continue;
        }
        auto settled = markRemoved(*known, &notes);
        syncs.insert(syncs.end(), settled.begin(), settled.end());
    }
    // An item shown with a suffix because another had its name when it came takes its own
    // name back once that one moved on or went (later in the batch).
    for (const auto& item : updated) {
        Node* n = item ? table_.find(item->itemIdentifier()) : nullptr;
        if (!n || n->ino == rootIno || !n->parent || n->name == shownName(item->filename()))
            continue;
        Node* parent = node(n->parent);
        if (!parent || !parent->dir.listed || freeName(*parent, *n) == n->name) continue;
        detach(*n, &notes);
        attach(*n, *parent, &notes);
    }
}

// Every folder the mount keeps a listing of, listed again, one after the other.
void FileSystem::relistAll() {
    std::vector<fuse_ino_t> folders;
    {
        MutexLock lock(mutex_);
        for (auto& [ino, n] : table_.nodes())
            if (n.dir.listed) folders.push_back(ino);
    }
    for (fuse_ino_t ino : folders) {
        if (stopRequested()) return;
        auto answer = std::make_shared<Awaited<bool>>();
        std::optional<Listing> start;
        {
            MutexLock lock(mutex_);
            Node* n = node(ino);
            if (!n || !n->id) continue;
            n->dir.listing.wait([answer](Status) { answer->set(true); });
            if (!n->dir.listing.runningWithin(Clock::now(), options_.timeout))
                start = beginListing(*n);
        }
        if (start) sendListing(std::move(*start));
        (void)answer->waitFor(options_.timeout);
    }
}

}  // namespace qeldrive::mount
