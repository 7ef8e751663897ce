// What is pending, on disk: each node with changes the host has not accepted keeps one entry in
// the journal (journal.h), recorded under the table lock before the request that made the change
// is answered, and dropped once the host has it or the file is gone. What the journal held at
// the start is put back into the table: shown in its folder once that is listed, and sent.

#include <sys/stat.h>

#include <ctime>

#include "file_system.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::ItemPointer;
using platform::Error;

void FileSystem::record(Node& n) {
    if (!journal_) return;
    const bool pending = (n.writes.dirty || n.writes.upload.running()) && n.working() && !n.removed;
    if (!pending) {
        if (n.writes.journalKey) journal_->drop(std::exchange(n.writes.journalKey, 0));
        return;
    }
    if (!n.writes.journalKey) {
        n.writes.journalKey = journal_->next();
        n.writes.pendingSince = static_cast<std::int64_t>(std::time(nullptr));
    }
    JournalEntry e;
    e.key = n.writes.journalKey;
    e.created = !n.id;
    if (n.id) e.item = n.id->rawValue();
    // Its folder, for new contents too: should the item be gone from the host when they are
    // sent, they become a new file there.
    std::optional<ItemIdentifier> parent = n.writes.parentId;
    if (n.id) {
        if (const Node* p = n.parent ? node(n.parent) : nullptr; p && p->id) {
            parent = p->id;
        } else if (n.item) {
            parent = n.item->parentItemIdentifier();
        }
    }
    if (parent) e.parent = parent->rawValue();
    e.name = n.name;
    e.path = pathOf(n);
    e.copy = n.data.held->path.filename().string();
    if (n.writes.base) {
        e.hasBase = true;
        e.contentVersion = n.writes.base->contentVersion;
        e.metadataVersion = n.writes.base->metadataVersion;
    }
    e.since = n.writes.pendingSince;
    if (!journal_->put(e))
        log_.error("could not record the change to %{public}s in the journal", e.path);
}

// "/folder/name" from the node's place; what the journal said while its folder is not known.
std::string FileSystem::pathOf(const Node& n) {
    std::string path = "/" + n.name;
    fuse_ino_t at = n.parent;
    for (int depth = 0; at != rootIno; ++depth) {
        const Node* p = at ? node(at) : nullptr;
        if (!p || depth > 4096) return n.writes.recordedPath.empty() ? path : n.writes.recordedPath;
        path = "/" + p->name + path;
        at = p->parent;
    }
    return path;
}

// The new files made in `folder` and not created on the host yet are among its children,
// whatever the kernel forgot since (a name the host has taken meanwhile stays the host's: the
// file is shown under the name the host gives it once sent).
void FileSystem::attachNewFiles(Node& folder, std::vector<Note>* notes) {
    if (!folder.id) return;
    auto [it, end] = newFiles_.equal_range(*folder.id);
    while (it != end) {
        Node* c = node(it->second);
        if (!c || (c->id && !c->writes.following) || c->removed ||
            c->writes.parentId != folder.id) {
            it = newFiles_.erase(it);
            continue;
        }
        if ((c->parent == 0 || c->parent == folder.ino) && !folder.dir.children.count(c->name)) {
            c->parent = folder.ino;
            folder.dir.children.emplace(c->name, c->ino);
            if (notes) notes->push_back({folder.ino, c->name, false});
        }
        ++it;
    }
}

void FileSystem::restore(std::unique_ptr<Journal> journal, std::vector<JournalEntry> entries) {
    MutexLock lock(mutex_);
    journal_ = std::move(journal);
    for (const JournalEntry& e : entries) {
        const auto copy = options_.workingFolder / e.copy;
        struct stat st {};
        const bool usable = !e.copy.empty() && e.copy.find('/') == std::string::npos &&
                            e.copy != "." && e.copy != ".." && ::lstat(copy.c_str(), &st) == 0 &&
                            S_ISREG(st.st_mode) &&
                            (e.created ? !e.parent.empty() : !e.item.empty());
        if (!usable || (!e.created && table_.find(ItemIdentifier(e.item)))) {
            log_.error("the journal's entry for %{public}s cannot be used: dropped", e.path);
            journal_->drop(e.key);
            continue;
        }
        auto held = std::make_shared<Held>();
        held->working = true;
        held->path = copy;
        held->tag = ++nextTag_;
        Node& n = table_.make(e.created ? std::nullopt : std::optional(ItemIdentifier(e.item)));
        n.name = e.name;
        n.data.held = std::move(held);
        n.writes.size = st.st_size;
        n.writes.mtime = st.st_mtim;
        n.writes.dirty = true;
        n.writes.journalKey = e.key;
        n.writes.pendingSince = e.since;
        n.writes.recordedPath = e.path;
        if (e.hasBase) n.writes.base = fp::ItemVersion{e.contentVersion, e.metadataVersion};
        if (!e.parent.empty()) n.writes.parentId = ItemIdentifier(e.parent);
        sized(n);
        if (e.created) {
            // The killed mount may have sent it.
            n.writes.mayExist = true;
            n.writes.sentName = e.name;
            n.writes.sentSize = st.st_size;
            newFiles_.emplace(*n.writes.parentId, n.ino);
            if (Node* p = table_.find(*n.writes.parentId); p && p->folder && p->dir.listed)
                attachNewFiles(*p, nullptr);
        }
        restored_.push_back(n.ino);
    }
}

// Once serving: what the journal held is sent, in the order it was recorded.
void FileSystem::resumeUploads() {
    std::vector<fuse_ino_t> restored;
    {
        MutexLock lock(mutex_);
        restored = std::exchange(restored_, {});
    }
    for (fuse_ino_t ino : restored)
        scheduleUpload(ino);
}

std::vector<std::string> FileSystem::pendingPaths() {
    MutexLock lock(mutex_);
    return unsent_;
}

}  // namespace qeldrive::mount
