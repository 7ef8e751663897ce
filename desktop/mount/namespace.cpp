// The namespace: the inode table's upkeep as items come and go (adopt, attach, detach, erase),
// and the requests that change names: lookup, forget, mkdir, unlink, rmdir, rename; custom
// actions. Requests run on FUSE workers and finish on the mount's queue; the table lock is taken
// here and never held across a call of the extension or a callback.

#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>

#include "actions.h"
#include "file_system.h"
#include "items.h"
#include "names.h"
#include "platform/fileprovider/errors.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::ItemPointer;
using platform::Error;

void FileSystem::answer(const std::vector<Done>& waiters, Status status) {
    for (const Done& done : waiters)
        done(status);
}

Node& FileSystem::adopt(const ItemPointer& item, fuse_ino_t parent, std::vector<Note>* notes) {
    const ItemIdentifier id = item->itemIdentifier();
    Node* n = table_.find(id);
    if (!n) n = &table_.make(id);
    const std::string name = shownName(item->filename());
    if (n->ino != rootIno && (n->parent != parent || !shownAs(n->name, name, id.rawValue()))) {
        detach(*n, notes);
        n->parent = parent;
        n->name = name;
    }
    update(*n, item, notes);
    return *n;
}

void FileSystem::detach(Node& n, std::vector<Note>* notes) {
    if (!n.parent) return;
    if (Node* p = node(n.parent); p && p->dir.listed) {
        auto it = p->dir.children.find(n.name);
        if (it != p->dir.children.end() && it->second == n.ino) {
            p->dir.children.erase(it);
            ++p->dir.childrenChanged;
            if (notes) {
                notes->push_back({p->ino, n.name, false});
                notes->push_back({p->ino, {}, true});
            }
        }
    }
    n.parent = 0;
}

void FileSystem::update(Node& n, const ItemPointer& item, std::vector<Note>* notes) {
    const bool known = n.item != nullptr;
    const bool sameMetadata = known && n.item->itemVersion() == item->itemVersion() &&
                              n.item->filename() == item->filename();
    const bool newContents = known && contentVersionOf(n.item) != contentVersionOf(item);
    n.folder = isFolder(*item);
    n.item = item;
    ++n.updates;
    // Bytes kept from before the kernel let go of the node are of the version they were then.
    if (!known && n.data.held && !n.working() &&
        (!n.data.held->version || n.data.held->version->contentVersion != contentVersionOf(item))) {
        evict(n);
    }
    if (!known || sameMetadata) return;
    // Bytes of an older version go, unless they hold changes not yet sent (those win, and the
    // host sees them as a conflict when they arrive on top of its newer revision). While the file
    // is open they stay for its handles; the next open fetches the new version.
    if (newContents && n.data.held && !n.writes.dirty && !n.writes.upload.running()) {
        if (n.opens.count > 0 || n.opens.opening > 0) {
            n.data.stale = true;
        } else {
            evict(n);
        }
    }
    if (notes) notes->push_back({n.ino, {}, newContents && !n.writes.dirty});
}

void FileSystem::attach(Node& n, Node& folder, std::vector<Note>* notes) {
    n.parent = folder.ino;
    if (!folder.dir.listed) return;
    n.name = freeName(folder, n);
    folder.dir.children.insert_or_assign(n.name, n.ino);
    ++folder.dir.childrenChanged;
    if (notes) {
        notes->push_back({folder.ino, n.name, false});
        notes->push_back({folder.ino, {}, true});
    }
}

// The name `n` is shown under in `folder`: its own, unless another item of the host's is shown so
// there already (two items alike): then one with a distinguishing suffix.
bool FileSystem::nameTaken(const Node& folder, const std::string& name, fuse_ino_t ino) {
    auto it = folder.dir.children.find(name);
    if (it == folder.dir.children.end() || it->second == ino) return false;
    const Node* other = table_.find(it->second);
    return other && other->id && !other->removed;
}

std::string FileSystem::freeName(const Node& folder, const Node& n) {
    if (!n.id) return n.name;
    // The plain name whenever it is free: a suffix lasts only as long as the other item there.
    const std::string plain = n.item ? shownName(n.item->filename()) : n.name;
    if (!nameTaken(folder, plain, n.ino)) return plain;
    if (n.name != plain && shownAs(n.name, plain, n.id->rawValue()) &&
        !nameTaken(folder, n.name, n.ino))
        return n.name;
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = distinctName(plain, n.id->rawValue(), attempt);
        if (!nameTaken(folder, name, n.ino)) return name;
    }
}

// Lets go of a node nothing needs any more: the kernel holds no reference, no file is open,
// nothing waits to be sent, and no listing the mount keeps names it.
void FileSystem::maybeErase(fuse_ino_t ino) {
    Node* n = node(ino);
    if (!n || ino == rootIno) return;
    if (n->lookups > 0 || n->opens.count > 0 || n->opens.opening > 0 || n->writes.dirty ||
        n->writes.upload.running() || !n->data.fetch.idle() || !n->dir.listing.idle()) {
        return;
    }
    if (n->parent) {
        if (Node* p = node(n->parent); p && p->dir.listed) {
            auto it = p->dir.children.find(n->name);
            if (it != p->dir.children.end() && it->second == ino) return;
        }
    }
    dropListing(*n);
    if (n->data.held && n->id) materializedChanged_ = true;
    table_.erase(ino, keptOf(*n));
}

// The item is gone: out of its folder and the identifier index; what was written to it and not
// sent goes with it. It lives on while the kernel holds it open. The fsync calls waiting for it
// are handed back to be answered (not while an upload is on its way: that answers them).
std::vector<Done> FileSystem::markRemoved(Node& n, std::vector<Note>* notes) {
    detach(n, notes);
    n.removed = true;
    if (n.data.held && n.id) materializedChanged_ = true;
    if (n.id) {
        // A listing read before the deletion must not bring it back.
        if (!listing_.empty()) deletedAt_[*n.id] = ++deletions_;
        recency_.drop(*n.id);
        table_.unindex(n);
    }
    n.writes.dirty = false;
    record(n);
    std::vector<Done> syncs;
    if (!n.writes.upload.running()) syncs = n.writes.upload.takeAll();
    maybeErase(n.ino);
    return syncs;
}

void FileSystem::lookup(fuse_ino_t parent, std::string name, Waiting waiting, Entry then) {
    if (tooLong(name)) return then(ENAMETOOLONG, {});
    {
        MutexLock lock(mutex_);
        Node* p = node(parent);
        if (!p || !p->folder) {
            lock.unlock();
            then(p ? ENOTDIR : ENOENT, {});
            return;
        }
        if (p->dir.listed) {
            auto it = p->dir.children.find(name);
            fuse_entry_param e =
                it == p->dir.children.end() ? negativeEntry() : entry(table_.at(it->second));
            lock.unlock();
            then({}, e);
            return;
        }
    }
    waiting();
    auto self = shared_from_this();
    withListing(parent, [self, parent, name, then](Status status) {
        if (status.failed()) return then(status, {});
        fuse_entry_param e = self->negativeEntry();
        {
            MutexLock lock(self->mutex_);
            if (Node* p = self->node(parent); p && p->dir.listed) {
                auto it = p->dir.children.find(name);
                if (it != p->dir.children.end()) e = self->entry(self->table_.at(it->second));
            }
        }
        then({}, e);
    });
}

void FileSystem::forget(fuse_ino_t ino, std::uint64_t count) {
    MutexLock lock(mutex_);
    Node* n = node(ino);
    if (!n || ino == rootIno) return;
    n->lookups -= std::min(n->lookups, count);
    if (n->lookups == 0) {
        // What the kernel let go of: its listing goes; held bytes stay (kept by item once the node
        // goes, until the budget evicts them), so its next use reads them without a fetch.
        dropListing(*n);
        maybeErase(ino);
    }
}

bool FileSystem::isTopTrash(fuse_ino_t parent, const std::string& name) {
    if (parent != rootIno || name.rfind(".Trash", 0) != 0) return false;
    if (name.size() == 6) return true;
    return name.size() > 7 && name[6] == '-' &&
           std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void FileSystem::mkdir(fuse_ino_t parent, std::string name, Waiting waiting, Entry then) {
    if (tooLong(name)) return then(ENAMETOOLONG, {});
    // No trash folder at the top: the desktop's Trash then deletes for good, after asking.
    if (isTopTrash(parent, name)) return then(EPERM, {});
    std::optional<ItemIdentifier> parentId;
    {
        MutexLock lock(mutex_);
        Node* p = node(parent);
        int error = !p ? ENOENT : !p->folder ? ENOTDIR : 0;
        if (!error) error = refuse(*p, fp::ItemCapabilities::allowsAddingSubItems);
        if (!error && p->dir.listed && p->dir.children.count(name)) error = EEXIST;
        if (!error && !hostName(name)) error = EINVAL;  // a form only the mount gives
        if (error) {
            lock.unlock();
            then(error, {});
            return;
        }
        parentId = p->id;
    }
    waiting();
    auto self = shared_from_this();
    const TemplateItem folder(ItemIdentifier(""), *parentId, hostName(name).value_or(name),
                              platform::UTType::folder());
    extension_.createItem(
        folder, fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier, std::nullopt,
        fp::CreateItemOptions::none, fp::Request{},
        hop([self, parent, name, then](ItemPointer item, fp::ItemFields, bool,
                                       std::optional<Error> error) {
            if (error || !item) return then(error ? Status::of(*error) : EIO, {});
            if (shownName(item->filename()) != name) {
                // The host had the name taken and made another: nothing is left half done.
                self->extension_.deleteItem(
                    item->itemIdentifier(), item->itemVersion().value_or(fp::ItemVersion{}),
                    fp::DeleteItemOptions::none, fp::Request{}, [](std::optional<Error>) {});
                return then(EEXIST, {});
            }
            fuse_entry_param e{};
            {
                MutexLock lock(self->mutex_);
                Node& n = self->adopt(item, parent, nullptr);
                n.dir.listed = true;  // new, so empty
                if (Node* p = self->node(parent)) self->attach(n, *p, nullptr);
                self->answeredWhileListing(item);
                e = self->entry(n);
            }
            then({}, e);
        }));
}

// Both sides of a deletion: the extension's answer applied to the table.
void FileSystem::deleteNode(fuse_ino_t ino, Done then) {
    std::optional<ItemIdentifier> id;
    fp::ItemVersion version;
    bool gone = false;
    std::vector<Done> syncs;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n) {
            gone = true;
        } else if (!n->id) {
            // Not on the host yet: an upload in progress deletes what it created.
            syncs = markRemoved(*n, nullptr);
        } else {
            id = n->id;
            version =
                n->item ? n->item->itemVersion().value_or(fp::ItemVersion{}) : fp::ItemVersion{};
            n->deleting = true;
            ++deleting_[*id];
        }
    }
    answer(syncs, {});
    if (gone || !id) return then(gone ? ENOENT : 0);
    auto self = shared_from_this();
    extension_.deleteItem(*id, version, fp::DeleteItemOptions::none, fp::Request{},
                          hop([self, ino, id, then](std::optional<Error> error) {
                              std::vector<Done> syncs;
                              {
                                  MutexLock lock(self->mutex_);
                                  if (--self->deleting_[*id] <= 0) self->deleting_.erase(*id);
                                  Node* n = self->node(ino);
                                  if (error) {
                                      if (n) n->deleting = false;
                                  } else if (n && n->id == id) {
                                      syncs = self->markRemoved(*n, nullptr);
                                  }
                              }
                              if (error) return then(Status::of(*error));
                              answer(syncs, {});
                              then({});
                          }));
}

void FileSystem::remove(fuse_ino_t parent, std::string name, bool folder, Waiting waiting,
                        Done then) {
    if (tooLong(name)) return then(ENAMETOOLONG);
    waiting();
    auto r = std::make_shared<Removal>(Removal{parent, std::move(name), folder, std::move(then)});
    auto self = shared_from_this();
    withListing(parent, [self, r](Status s) { self->removeStep(r, s); });
}

// Runs once the parent (and, for a folder, the folder itself) is listed.
void FileSystem::removeStep(const std::shared_ptr<Removal>& r, Status status) {
    if (status.failed()) return r->then(status);
    fuse_ino_t child = 0;
    Status refused;
    {
        MutexLock lock(mutex_);
        Node* p = node(r->parent);
        Node* c = nullptr;
        if (p && p->dir.listed) {
            auto it = p->dir.children.find(r->name);
            if (it != p->dir.children.end()) {
                child = it->second;
                c = &table_.at(child);
            }
        }
        if (!c) {
            refused = ENOENT;
        } else if (r->folder && !c->folder) {
            refused = ENOTDIR;
        } else if (!r->folder && c->folder) {
            refused = EISDIR;
        } else if (int e = refuse(*c, fp::ItemCapabilities::allowsDeleting)) {
            refused = e;
        } else if (r->folder && r->fresh && !c->dir.children.empty()) {
            // The host deletes a folder with everything in it: whether it is empty is asked of
            // the host now, not taken from what the mount last heard.
            refused = ENOTEMPTY;
        }
    }
    if (refused.failed()) return r->then(refused);
    if (r->folder && !r->fresh) {
        r->fresh = true;
        // Listed first, to know whether it is empty; then tried again.
        auto self = shared_from_this();
        withFreshListing(child, [self, r](Status s) { self->removeStep(r, s); });
        return;
    }
    deleteNode(child, r->then);
}

void FileSystem::rename(fuse_ino_t parent, std::string name, fuse_ino_t newparent,
                        std::string newname, unsigned int flags, Waiting waiting, Done then) {
    if (flags & RENAME_EXCHANGE) return then(EINVAL);
    if (tooLong(name) || tooLong(newname)) return then(ENAMETOOLONG);
    if (isTopTrash(newparent, newname)) return then(EPERM);
    waiting();
    auto r = std::make_shared<Rename>(
        Rename{parent, std::move(name), newparent, std::move(newname), flags, std::move(then)});
    auto self = shared_from_this();
    withListing(parent, [self, r](Status s) { self->renameStep(r, s); });
}

// What a rename does next, decided from the table: the first reason to refuse it, in the order
// rename(2) checks them, or what must be listed, deleted and moved.
FileSystem::RenamePlan FileSystem::planRename(const Rename& r) {
    RenamePlan plan;
    Node* p = node(r.parent);
    Node* np = node(r.newparent);
    if (!p || !np || !p->dir.listed) return {ENOENT};
    if (!np->folder) return {ENOTDIR};
    auto it = p->dir.children.find(r.name);
    if (it == p->dir.children.end()) return {ENOENT};
    plan.src = it->second;
    Node& s = table_.at(plan.src);
    if (r.parent != r.newparent) {
        if (int e = refuse(s, fp::ItemCapabilities::allowsReparenting)) return {e};
        if (int e = refuse(*np, fp::ItemCapabilities::allowsAddingSubItems)) return {e};
    }
    if (r.name != r.newname) {
        if (int e = refuse(s, fp::ItemCapabilities::allowsRenaming)) return {e};
    }
    // A shortened or distinguished name stands for the host's own; it cannot be given anew.
    if (r.newname != s.name && !hostName(r.newname)) return {EINVAL};
    if (!np->dir.listed) {
        plan.listFirst = r.newparent;
        return plan;
    }
    auto existing = np->dir.children.find(r.newname);
    if (existing == np->dir.children.end()) return plan;
    plan.target = existing->second;
    if (plan.target == plan.src) {
        plan.itself = true;  // onto itself: nothing to do
        return plan;
    }
    if (r.flags & RENAME_NOREPLACE) return {EEXIST};
    Node& tn = table_.at(plan.target);
    if (s.folder && !tn.folder) return {ENOTDIR};
    if (!s.folder && tn.folder) return {EISDIR};
    if (int e = refuse(tn, fp::ItemCapabilities::allowsDeleting)) return {e};
    // A folder replaced by the rename goes with everything in it on the host: it must be empty
    // there now.
    if (tn.folder && !r.freshTarget) {
        plan.freshFirst = plan.target;
    } else if (tn.folder && !tn.dir.children.empty()) {
        return {ENOTEMPTY};
    }
    return plan;
}

void FileSystem::renameStep(const std::shared_ptr<Rename>& r, Status status) {
    if (status.failed()) return r->then(status);
    RenamePlan plan;
    {
        MutexLock lock(mutex_);
        plan = planRename(*r);
    }
    if (plan.refused.failed() || plan.itself) return r->then(plan.refused);
    auto self = shared_from_this();
    if (plan.freshFirst) {
        r->freshTarget = true;
        withFreshListing(plan.freshFirst, [self, r](Status s) { self->renameStep(r, s); });
        return;
    }
    if (plan.listFirst) {
        withListing(plan.listFirst, [self, r](Status s) { self->renameStep(r, s); });
        return;
    }
    if (!plan.target) return moveNode(r, plan.src);
    // rename(2) replaces the target: it goes first.
    deleteNode(plan.target, [self, r, src = plan.src](Status s) {
        if (s.failed()) return r->then(s);
        self->moveNode(r, src);
    });
}

// The move itself, once any target is gone.
void FileSystem::moveNode(const std::shared_ptr<Rename>& r, fuse_ino_t src) {
    ItemPointer item;
    std::optional<ItemIdentifier> newParentId;
    bool nameChanged = false, parentChanged = false;
    {
        MutexLock lock(mutex_);
        Node* s = node(src);
        Node* np = node(r->newparent);
        if (!s || !np) {
            lock.unlock();
            return r->then(ENOENT);
        }
        if (!s->id) {
            // A new file not created on the host yet moves in the table only.
            detach(*s, nullptr);
            s->name = r->newname;
            attach(*s, *np, nullptr);
            s->writes.parentId = np->id;
            if (np->id) newFiles_.emplace(*np->id, s->ino);
            record(*s);
            lock.unlock();
            return r->then({});
        }
        // A new file being created as the name it takes (one this rename replaced, or put there
        // since) is answered first: sent meanwhile, the host would find the name taken.
        if (np->id && creationAhead(*np->id, r->newname, src)) {
            std::weak_ptr<FileSystem> weak = weak_from_this();
            renamesAfterCreating_.emplace(std::pair{np->id->rawValue(), r->newname},
                                          [weak, r, src] {
                                              if (auto fs = weak.lock()) fs->moveNode(r, src);
                                          });
            return;
        }
        item = s->item;
        nameChanged = s->name != r->newname;
        parentChanged = s->parent != r->newparent;
        if (parentChanged) newParentId = np->id;
    }
    if (!item) return r->then(EIO);
    fp::ItemFields fields = fp::ItemFields::none;
    if (nameChanged) fields = fields | fp::ItemFields::filename;
    if (parentChanged) fields = fields | fp::ItemFields::parentItemIdentifier;
    const ChangedItem changed(
        item, nameChanged ? std::optional(hostName(r->newname).value_or(r->newname)) : std::nullopt,
        newParentId);
    auto self = shared_from_this();
    extension_.modifyItem(
        changed, item->itemVersion().value_or(fp::ItemVersion{}), fields, std::nullopt,
        fp::ModifyItemOptions::none, fp::Request{},
        hop([self, r, src](ItemPointer moved, fp::ItemFields, bool, std::optional<Error> error) {
            if (error || !moved) return r->then(error ? Status::of(*error) : EIO);
            {
                MutexLock lock(self->mutex_);
                if (Node* s = self->node(src)) {
                    self->detach(*s, nullptr);
                    s->name = shownName(moved->filename());
                    self->update(*s, moved, nullptr);
                    if (Node* np = self->node(r->newparent)) self->attach(*s, *np, nullptr);
                    self->answeredWhileListing(moved);
                }
            }
            // The host chose another name (this one was taken there): the kernel follows.
            if (shownName(moved->filename()) != r->newname) {
                self->invalidator_.queue(
                    {{r->newparent, r->newname, false}, {r->newparent, {}, true}});
            }
            r->then({});
        }));
}

void FileSystem::setxattr(fuse_ino_t ino, std::string name, std::string value, Waiting waiting,
                          Done then) {
    if (name != "user.qeldrive.action") return then(ENOTSUP);
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n'))
        value.pop_back();
    // An action's name, or its whole identifier.
    const std::optional<std::string> identifier = actionIdentifier(value);
    if (!identifier) return then(EINVAL);
    std::optional<ItemIdentifier> id;
    {
        MutexLock lock(mutex_);
        if (Node* n = node(ino)) id = n->id;
    }
    fp::CustomAction* actions = framework_.actions;
    if (!id || !actions) return then(!actions ? ENOTSUP : EAGAIN);
    waiting();
    auto self = shared_from_this();
    const bool evicts = removesDownload(*identifier);
    actions->performAction(
        *identifier, {*id}, hop([self, then, ino, id, evicts](std::optional<Error> error) {
            if (error) return then(Status::of(*error));
            // What the action changed shows in the item: read again before answering.
            self->extension_.item(
                *id, fp::Request{},
                self->hop([self, then, ino, id, evicts](ItemPointer item, std::optional<Error>) {
                    std::vector<Note> notes;
                    {
                        MutexLock lock(self->mutex_);
                        Node* n = self->node(ino);
                        if (n && n->id == id) {
                            if (item) self->update(*n, item, &notes);
                            if (evicts && n->data.held && !n->working() && n->opens.count == 0)
                                self->evict(*n);
                        }
                    }
                    self->invalidator_.queue(std::move(notes));
                    then({});
                }));
        }));
}

}  // namespace qeldrive::mount
