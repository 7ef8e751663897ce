// Working copies and write-back: an open for writing works on a private copy of the held bytes
// (in the working folder, made on a copy worker, never on the mount's queue); a changed file is
// sent when its last writer closes or on fsync, one upload in flight per file (on an upload
// worker: the extension stages the copy on the calling thread), again when it was written to
// meanwhile, again at each poll when it failed; fsync is answered by an upload that holds
// everything written before it; at the end, what is left is sent or kept on disk. Uploads are
// answered on the mount's queue. All state is under the table lock, never held while the
// extension is called.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_system.h"
#include "items.h"
#include "names.h"
#include "platform/fileprovider/errors.h"
#include "platform/files_posix.h"
#include "platform/uuid.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;
using fp::ItemIdentifier;
using fp::ItemPointer;
using platform::Error;

namespace {
bool isNoSuchItem(const std::optional<Error>& error) {
    return error && error->domain == fp::fileProviderErrorDomain &&
           error->code == static_cast<std::int64_t>(fp::FileProviderErrorCode::noSuchItem);
}
}  // namespace

// Makes the node's working copy, with the held bytes when `keepBytes` (fetching them first when
// needed), empty otherwise.
void FileSystem::withWorkingCopy(fuse_ino_t ino, bool keepBytes, Done then, int tries) {
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || n->working()) {
            const Status now = n ? Status() : Status(ENOENT);
            lock.unlock();
            return then(now);
        }
    }
    if (!keepBytes) return then(makeWorkingCopy(ino, false));
    std::weak_ptr<FileSystem> weak = weak_from_this();
    withContents(ino, [weak, ino, then, tries](Status status) {
        auto fs = weak.lock();
        if (!fs) return;
        if (status.failed()) return then(status);
        fs->copies_.post([weak, ino, then, tries] {
            auto fs = weak.lock();
            if (!fs) return;
            const Status made = fs->makeWorkingCopy(ino, true);
            if (made.error() != ESTALE) return then(made);
            // The bytes fetched went before they were copied: fetched again.
            if (tries > 1) return fs->withWorkingCopy(ino, true, then, tries - 1);
            fs->log_.error("could not copy the contents of inode %{public}s: they went each time",
                           std::to_string(ino));
            then(EIO);
        });
    });
}

Status FileSystem::makeWorkingCopy(fuse_ino_t ino, bool keepBytes) {
    std::shared_ptr<Held> source;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n) return ENOENT;
        if (n->working()) return {};
        source = n->data.held;
        // Evicted or replaced since they were made ready (ESTALE: the caller fetches again).
        if (keepBytes && (!source || n->data.stale)) return ESTALE;
    }
    auto copy = std::make_shared<Held>();
    copy->working = true;
    const std::string name = platform::UUID().uuidString();
    copy->path = options_.workingFolder / name;
    if (keepBytes) {
        // A copy to write to takes room as a fetch does (and holds its source meanwhile).
        MutexLock lock(mutex_);
        const std::int64_t bytes = source->size;
        if (!makeRoom(chargeFor(bytes))) return ENOSPC;
        copy->charge(space_, bytes);
    }
    if (keepBytes) {
        // Written under a temporary name and renamed into place: a failure leaves nothing.
        const int from = openHeld(*source);
        const platform::posix::Folder folder =
            platform::posix::Folder::openPath(options_.workingFolder.string());
        const bool copied = from >= 0 && folder.valid() &&
                            platform::posix::copyInto(from, folder, name, false, 0600);
        const int error = errno;
        if (from >= 0) ::close(from);
        if (!copied) {
            copy->working = false;  // nothing of ours to remove
            if (from < 0 && error == ENOENT) {
                // The host removed its copy: fetched again.
                MutexLock lock(mutex_);
                if (Node* n = node(ino); n && n->data.held == source) evict(*n);
                return ESTALE;
            }
            log_.error("could not copy %{public}s to a working copy: errno %{public}ld",
                       source->path.string(), static_cast<long>(error));
            return error == ENOSPC ? ENOSPC : EIO;
        }
    } else {
        const int to = ::open(copy->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (to < 0) return errno == ENOSPC ? ENOSPC : EIO;
        ::close(to);
    }
    struct stat st {};
    if (::stat(copy->path.c_str(), &st) != 0) return EIO;  // the copy's destructor removes it
    MutexLock lock(mutex_);
    Node* n = node(ino);
    if (!n) return ENOENT;
    if (n->working()) return {};  // made meanwhile: ours goes
    if (keepBytes && (n->data.held != source || n->data.stale)) return ESTALE;  // went meanwhile
    // The same bytes as those held: what the kernel caches stays good.
    copy->tag = source && keepBytes ? source->tag : ++nextTag_;
    if (!keepBytes && n->data.kernelTag == (source ? source->tag : 0))
        n->data.kernelTag = copy->tag;
    const bool materialized = n->data.held != nullptr;
    // What the host is told these changes are on top of: the version of the bytes copied, or,
    // for a file emptied, the item it replaces.
    n->writes.base = keepBytes && source->version
                         ? source->version
                         : (n->item ? n->item->itemVersion() : std::nullopt);
    n->data.held = copy;
    n->data.stale = false;
    n->writes.size = st.st_size;
    sized(*n);
    n->writes.mtime =
        keepBytes ? (n->item ? timespecOf(n->item->contentModificationDate()) : wallClockNow())
                  : wallClockNow();
    if (!keepBytes) {
        n->writes.dirty = true;
        record(*n);
    }
    // The handles reading the bytes copied move to the working copy, so every reader sees what
    // is written; those reading an older version keep it.
    for (Handle* h : n->opens.handles) {
        if (!h->file || h->file->held != source) continue;
        const int fd = ::open(copy->path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        auto file = std::make_shared<OpenFile>();
        file->fd = fd;
        file->held = copy;
        h->file = std::move(file);
    }
    if (!materialized) materializedChanged_ = true;
    return {};
}

void FileSystem::setattr(fuse_ino_t ino, struct stat attr, int toSet, Waiting waiting,
                         Attributes then) {
    const bool size = toSet & FUSE_SET_ATTR_SIZE;
    // Sets the times asked for on a working copy; the host keeps its own for the rest.
    // A time set is shown while the contents stay the version it was set on (that of the working
    // copy once it is sent).
    auto times = [toSet, attr](Node& n) {
        if (!(toSet & (FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_MTIME)) || n.folder) return;
        const timespec t = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? wallClockNow() : attr.st_mtim;
        n.writes.setMtime = t;
        n.writes.setMtimeFor = n.working() || !n.item ? std::string() : contentVersionOf(n.item);
        if (n.working()) n.writes.mtime = t;
    };
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        Status status = !n ? ENOENT : (size && n->folder) ? EISDIR : 0;
        if (status.ok() && size) status = refuse(*n, fp::ItemCapabilities::allowsWriting);
        if (status.failed() || !size) {
            struct stat st {};
            if (status.ok()) {
                times(*n);
                st = attributes(*n);
            }
            lock.unlock();
            return then(status, st);
        }
    }
    waiting();
    auto self = shared_from_this();
    withWorkingCopy(ino, attr.st_size > 0, [self, ino, attr, times, then](Status status) {
        if (status.failed()) return then(status, {});
        bool upload = false;
        struct stat st {};
        {
            MutexLock lock(self->mutex_);
            Node* n = self->node(ino);
            if (!n || !n->working()) {
                status = n ? EIO : ENOENT;
            } else if (::truncate(n->data.held->path.c_str(), attr.st_size) != 0) {
                status = errno;
            } else {
                n->writes.size = attr.st_size;
                n->writes.mtime = wallClockNow();
                n->writes.dirty = true;
                self->sized(*n);
                self->record(*n);
                times(*n);
                // A truncation with nothing open is sent at once; otherwise at the last close.
                upload = n->opens.writers == 0 && !n->writes.upload.running();
                st = self->attributes(*n);
            }
        }
        if (upload) self->scheduleUpload(ino);
        then(status, st);
    });
}

void FileSystem::fsync(fuse_ino_t ino, Waiting waiting, Done then) {
    bool start = false;
    // What is pending is on disk whatever the host answers: the journal and the working copy.
    if (journal_) {
        std::filesystem::path copy;
        {
            MutexLock lock(mutex_);
            if (Node* n = node(ino); n && n->working() && n->writes.journalKey)
                copy = n->data.held->path;
        }
        if (!copy.empty()) {
            if (const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
                ::fdatasync(fd);
                ::close(fd);
            }
            journal_->sync();
        }
    }
    // Nothing to wait for: answered at once.
    auto idle = [this](fuse_ino_t ino) REQUIRES(mutex_) -> std::optional<Status> {
        Node* n = node(ino);
        if (!n || n->removed || (!n->writes.dirty && !n->writes.upload.running()))
            return n ? Status() : Status(ENOENT);
        return std::nullopt;
    };
    {
        MutexLock lock(mutex_);
        if (auto now = idle(ino)) {
            lock.unlock();
            return then(*now);
        }
    }
    waiting();
    {
        MutexLock lock(mutex_);
        if (idle(ino)) {
            lock.unlock();
            return then({});
        }
        Node* n = node(ino);
        // The upload on its way has everything written before this fsync only when nothing was
        // written since it started.
        if (n->writes.upload.running() && !n->writes.dirty) {
            n->writes.upload.wait(std::move(then));
        } else {
            n->writes.upload.waitNext(std::move(then));
        }
        start = n->writes.dirty && !n->writes.upload.running();
    }
    if (start) scheduleUpload(ino);
}

void FileSystem::scheduleUpload(fuse_ino_t ino) {
    std::weak_ptr<FileSystem> weak = weak_from_this();
    uploads_.post([weak, ino] {
        if (auto fs = weak.lock()) fs->upload(ino);
    });
}

// What one upload sends, read under the table lock.
struct FileSystem::Upload {
    std::shared_ptr<Held> held;
    std::optional<ItemIdentifier> id;
    ItemIdentifier parent{""};
    std::string name;
    ItemPointer item;
    fp::ItemVersion base;
    std::uint64_t attempt = 0;
};

// On an upload worker: the extension stages the working copy on this thread.
void FileSystem::upload(fuse_ino_t ino) {
    Upload up;
    std::vector<Done> settled;
    Status result;
    std::optional<ItemIdentifier> needItem;
    fuse_ino_t askFolder = 0;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n) return;
        if (n->writes.upload.runningWithin(Clock::now(), options_.timeout)) return;
        // A creation on its way is never sent twice: its answer settles it, however late.
        if (!n->id && n->writes.upload.running()) return;
        Node* p = n->id ? nullptr : node(n->parent);
        const std::optional<ItemIdentifier> parentId =
            n->id ? std::nullopt : (p && p->id ? p->id : n->writes.parentId);
        const bool orphan = !n->id && !parentId;  // its folder went away
        if (!n->writes.dirty || n->removed || !n->working() || orphan) {
            // Nothing will be sent, so a waiting fsync has its answer now: a deleted file has
            // nothing left to write. A new file whose folder went away cannot be created: what
            // was written stays on disk.
            if (orphan && !n->removed && n->writes.dirty) {
                keepUnsent(*n, "its folder is gone");
                n->writes.dirty = false;
                retry_.erase(ino);
            }
            if (!n->writes.upload.running()) settled = n->writes.upload.takeAll();
            result = orphan && !n->removed ? ENOENT : 0;
        } else if (!n->id && n->writes.mayExist) {
            // The host may have made it already: its folder is listed first. A folder the table
            // does not hold (read back from the journal) gets its node now, kept for the mount's
            // life (its listing is where the file is shown).
            Node* f = p && p->id == parentId ? p : table_.find(*parentId);
            if (!f) {
                f = &table_.make(*parentId);
                f->folder = true;
                f->lookups = 1;
            }
            n->writes.mayExist = false;
            askFolder = f->ino;
        } else if (n->id && !n->item) {
            // Read back from the journal: the item is asked for first, to send the contents on.
            needItem = n->id;
        } else if (!n->id && sendAfterCreation(*n, *parentId)) {
            // Sent once the earlier creation of its name there is answered (uploaded()).
        } else {
            if (!n->id) {
                up.parent = *parentId;
                n->writes.sentName = n->name;
                n->writes.sentParent = parentId;
                n->writes.sentSize = n->writes.size;
                n->writes.sentDigest.reset();
                creating_[{parentId->rawValue(), n->name}] = ino;
            }
            n->writes.dirty = false;
            up.attempt = n->writes.upload.begin(Clock::now());
            up.held = n->data.held;
            up.id = n->id;
            up.name = hostName(n->name).value_or(n->name);
            up.item = n->item;
            if (up.item)
                up.base =
                    n->writes.base.value_or(up.item->itemVersion().value_or(fp::ItemVersion{}));
        }
    }
    writesSettled_.notifyAll();
    answer(settled, result);
    std::weak_ptr<FileSystem> weak = weak_from_this();
    if (askFolder) {
        withFreshListing(askFolder, [weak, ino, askFolder](Status status) {
            if (auto fs = weak.lock()) fs->askedFolder(ino, askFolder, status);
        });
        return;
    }
    if (needItem) {
        extension_.item(*needItem, fp::Request{},
                        hop([weak, ino](ItemPointer item, std::optional<Error> error) {
                            auto fs = weak.lock();
                            if (!fs) return;
                            {
                                MutexLock lock(fs->mutex_);
                                Node* n = fs->node(ino);
                                if (!n || n->removed) return;
                                if (!item && isNoSuchItem(error) && n->id && !n->item) {
                                    // Deleted on the host while the mount was away: what was
                                    // written here becomes a new file where it was.
                                    fs->becomeNewFile(*n);
                                } else if (!item || n->item) {
                                    fs->retry_.insert(ino);
                                    return;
                                } else {
                                    fs->update(*n, item, nullptr);
                                }
                            }
                            fs->scheduleUpload(ino);
                        }));
        return;
    }
    if (!up.held) return;
    auto done = hop([weak, ino, attempt = up.attempt, held = up.held](
                        ItemPointer result, fp::ItemFields, bool, std::optional<Error> error) {
        if (auto fs = weak.lock()) fs->uploaded(ino, attempt, held, result, error);
    });
    const auto url = platform::URL::fileURLWithPath(up.held->path.string());
    if (up.id && up.item) {
        const ChangedItem changed(up.item, std::nullopt, std::nullopt);
        extension_.modifyItem(changed, up.base, fp::ItemFields::contents, url,
                              fp::ModifyItemOptions::none, fp::Request{}, std::move(done));
    } else {
        const TemplateItem itemTemplate(ItemIdentifier(""), up.parent, up.name,
                                        fileTypeFor(up.name));
        extension_.createItem(itemTemplate,
                              fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
                                  fp::ItemFields::contents,
                              url, fp::CreateItemOptions::none, fp::Request{}, std::move(done));
    }
}

// Whether a new file other than `self` is being created as `name` in `parent`: what would take
// that name on the host then waits for its answer (run by uploaded()), else the host would give it
// another name though the one being created was deleted or renamed meanwhile.
bool FileSystem::creationAhead(const ItemIdentifier& parent, const std::string& name,
                               fuse_ino_t self) {
    auto it = creating_.find({parent.rawValue(), name});
    if (it == creating_.end() || it->second == self) return false;
    const Node* ahead = node(it->second);
    if (!ahead || ahead->id || !ahead->writes.upload.running()) {
        creating_.erase(it);
        return false;
    }
    return true;
}

// `n`, a new file, is sent once the creation ahead of it is answered.
bool FileSystem::sendAfterCreation(const Node& n, const ItemIdentifier& parent) {
    if (!creationAhead(parent, n.name, n.ino)) return false;
    const std::pair<std::string, std::string> key{parent.rawValue(), n.name};
    auto [at, end] = afterCreating_.equal_range(key);
    if (std::none_of(at, end, [&](const auto& waiting) { return waiting.second == n.ino; }))
        afterCreating_.emplace(key, n.ino);
    return true;
}

void FileSystem::uploaded(fuse_ino_t ino, std::uint64_t attempt, const std::shared_ptr<Held>& sent,
                          const ItemPointer& item, const std::optional<Error>& error) {
    Uploaded out;
    std::vector<fuse_ino_t> waited;  // new files of the same name, sent after this creation
    std::vector<std::function<void()>> renames;  // renames onto its name, likewise
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || !n->writes.upload.isCurrent(attempt)) return;
        if (!n->id && n->writes.sentParent) {
            const std::pair<std::string, std::string> key{n->writes.sentParent->rawValue(),
                                                          n->writes.sentName};
            if (auto it = creating_.find(key); it != creating_.end() && it->second == ino)
                creating_.erase(it);
            auto [at, end] = afterCreating_.equal_range(key);
            for (auto it = at; it != end; ++it)
                waited.push_back(it->second);
            afterCreating_.erase(at, end);
            auto [from, to] = renamesAfterCreating_.equal_range(key);
            for (auto it = from; it != to; ++it)
                renames.push_back(std::move(it->second));
            renamesAfterCreating_.erase(from, to);
        }
        if (error || !item) {
            uploadFailed(*n, error, out);
        } else {
            uploadSucceeded(*n, sent, item, out);
        }
        if ((n = node(ino))) {
            if (n->removed && n->opens.count == 0) n->writes.dirty = false;
            maybeErase(ino);
        }
    }
    writesSettled_.notifyAll();
    invalidator_.queue(std::move(out.notes));
    answer(out.syncs, error ? Status::of(*error) : (item ? Status() : Status(EIO)));
    // What waited for this creation's name goes once the host has let go of it: after the
    // deletion of what the creation made, or its rename, is answered (the host may take
    // requests on in another order than they were sent).
    std::weak_ptr<FileSystem> weak = weak_from_this();
    std::function<void()> next;
    if (!waited.empty() || !renames.empty()) {
        next = [weak, waited = std::move(waited), renames = std::move(renames)] {
            auto fs = weak.lock();
            if (!fs) return;
            for (fuse_ino_t file : waited)
                fs->scheduleUpload(file);
            for (const auto& rename : renames)
                rename();
        };
    }
    if (out.removeCreated) {
        extension_.deleteItem(*out.removeCreated, item->itemVersion().value_or(fp::ItemVersion{}),
                              fp::DeleteItemOptions::none, fp::Request{},
                              hop([next](std::optional<Error>) {
                                  if (next) next();
                              }));
    } else if (out.follow) {
        followOnHost(ino, item, out.follow->first, out.follow->second, next);
    } else if (next) {
        next();
    }
    if (out.digestSent) {
        copies_.post([weak, ino, tag = out.digestSent] {
            if (auto fs = weak.lock()) fs->digestSent(ino, tag);
        });
    }
    if (out.again) scheduleUpload(ino);
}

void FileSystem::uploadFailed(Node& n, const std::optional<Error>& error, Uploaded& out) {
    const bool gone = isNoSuchItem(error);
    if (gone && n.id && !n.removed && !n.deleting && !deleting_.count(*n.id) && n.working()) {
        // The host deleted the item while these contents were on their way (not the mount's own
        // deletion): they become a new file at the same place, and the fsync waiting for them
        // waits for its creation.
        n.writes.upload.finishAndRequeue();
        becomeNewFile(n);
        out.again = true;
        return;
    }
    if (gone && !n.id && !n.removed && n.working() &&
        n.writes.parentId != ItemIdentifier::rootContainer()) {
        // A new file whose folder was deleted on the host: what was written goes to the top of
        // the drive under its name (the host's other name if it is taken there).
        n.writes.upload.finishAndRequeue();
        toTheTop(n, &out.notes);
        out.again = true;
        return;
    }
    if (n.writes.dirty && !n.removed && !gone) {
        // Written to while it was being sent: the extension's copy may have caught it half
        // changed, so it is sent again at once; a waiting fsync gets the answer of that one.
        // A creation may have been made all the same (its answer lost with the link).
        if (!n.id) n.writes.mayExist = true;
        n.writes.upload.finishAndRequeue();
        out.again = true;
        return;
    }
    out.syncs = n.writes.upload.finish();
    if (gone && !n.removed) {
        // The host no longer has the item (or its folder): trying again cannot help. Most often
        // the deletion is the mount's own, still on its way; what was written goes with the item
        // (and the log says so).
        retry_.erase(n.ino);
        log_.error("could not send %{public}s: the host no longer has it", n.name);
        auto rest = markRemoved(n, &out.notes);  // may let go of the node
        out.syncs.insert(out.syncs.end(), rest.begin(), rest.end());
        return;
    }
    auto rest = n.writes.upload.takeAll();
    out.syncs.insert(out.syncs.end(), rest.begin(), rest.end());
    if (n.removed) return;
    if (!n.id) {
        // Nothing was written since it was sent: the working copy is what the host may have
        // made, and its digest tells that file later, whatever is written meanwhile.
        n.writes.mayExist = true;
        if (n.working()) out.digestSent = n.data.held->tag;
    }
    n.writes.dirty = true;
    retry_.insert(n.ino);
    log_.error("could not send %{public}s: %{public}s %{public}ld", n.name,
               error ? error->domain : std::string("no item"),
               static_cast<long>(error ? error->code : 0));
}

void FileSystem::uploadSucceeded(Node& n, const std::shared_ptr<Held>& sent,
                                 const ItemPointer& item, Uploaded& out) {
    // Answered by this upload: those that rode it; and, for a file deleted meanwhile, every
    // other waiting one too.
    out.syncs = n.writes.upload.finish();
    if (n.removed) {
        auto rest = n.writes.upload.takeAll();
        out.syncs.insert(out.syncs.end(), rest.begin(), rest.end());
    }
    const bool created = !n.id;
    if (created) table_.index(n, item->itemIdentifier());
    n.item = item;
    n.writes.base = item->itemVersion();
    n.folder = false;
    if (created && n.removed) {
        out.removeCreated = n.id;
    } else if (created) {
        // Renamed or moved while it was being created: the host follows.
        Node* p = node(n.parent);
        const auto parentNow = p && p->id ? p->id : n.writes.parentId;
        if (n.name != n.writes.sentName || parentNow != n.writes.sentParent) {
            out.follow.emplace(n.name, parentNow != n.writes.sentParent ? parentNow : std::nullopt);
            n.writes.following = true;
        } else if (shownName(item->filename()) != n.name) {
            // The host gave it another name (one was taken): the mount shows it, beside the
            // other, in its folder (also when a listing meanwhile put it out of it).
            Node* in = n.parent ? node(n.parent)
                                : (n.writes.parentId ? table_.find(*n.writes.parentId) : nullptr);
            detach(n, &out.notes);
            n.name = shownName(item->filename());
            if (in && in->folder) attach(n, *in, &out.notes);
        }
    }
    retry_.erase(n.ino);
    out.again =
        n.writes.dirty && !n.removed && (n.opens.writers == 0 || n.writes.upload.hasWaiters());
    if (n.data.held == sent && !n.writes.dirty) {
        // Accepted: a clean copy from now on, evicted by recency like a fetched one.
        recency_.use(item->itemIdentifier());
        n.writes.mtime = timespecOf(item->contentModificationDate());
        if (n.writes.setMtime && n.writes.setMtimeFor.empty()) {
            n.writes.setMtimeFor = contentVersionOf(item);
            n.writes.mtime = *n.writes.setMtime;
        }
    }
    // (Not a creation the host still has at the name it was sent with: the rename that follows
    // it is what a listing must not undo, and is handed on when answered.)
    if (!n.removed && !out.follow) answeredWhileListing(item);
    materializedChanged_ = true;
    record(n);
    makeRoom(0);
}

// A creation whose answer was lost, its folder just listed: a file there of the name and size it
// was sent with may be the one it made; its bytes are fetched and compared before it is taken
// for it (someone else's file of that name is never written over). Otherwise it is sent.
void FileSystem::askedFolder(fuse_ino_t ino, fuse_ino_t folder, Status status) {
    fuse_ino_t candidate = 0;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || n->id || n->removed) return;
        Node* p = node(folder);
        if (status.error() == ENOENT && n->working() &&
            n->writes.parentId != ItemIdentifier::rootContainer()) {
            // Its folder is gone from the host (with whatever was made in it).
            std::vector<Note> notes;
            toTheTop(*n, &notes);
            lock.unlock();
            invalidator_.queue(std::move(notes));
            return scheduleUpload(ino);
        }
        if (status.failed() || !p || !p->dir.listed) {
            n->writes.mayExist = true;
            retry_.insert(ino);
            return;
        }
        if (Node* made = madeBy(*n, folder)) candidate = made->ino;
    }
    if (!candidate) return scheduleUpload(ino);
    std::weak_ptr<FileSystem> weak = weak_from_this();
    withContents(candidate, [weak, ino, folder, candidate](Status status) {
        auto fs = weak.lock();
        if (!fs) return;
        fs->copies_.post([weak, ino, folder, candidate, status] {
            if (auto fs = weak.lock()) fs->compared(ino, folder, candidate, status);
        });
    });
}

// The file of `n`'s sent name and size in `folder`, other than `n`, if the host has one.
Node* FileSystem::madeBy(Node& n, fuse_ino_t folder) {
    Node* p = node(folder);
    if (!p || !p->dir.listed || n.name != n.writes.sentName ||
        (n.parent != folder && n.parent != 0))
        return nullptr;
    auto it = p->dir.children.find(n.writes.sentName);
    Node* made = it == p->dir.children.end() ? nullptr : node(it->second);
    if (!made || made == &n || !made->id || made->folder || !made->item ||
        made->item->documentSize().value_or(-1) != n.writes.sentSize)
        return nullptr;
    return made;
}

namespace {

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = fa >= 0 && fb >= 0;
    char x[65536], y[65536];
    while (same) {
        const ssize_t nx = ::read(fa, x, sizeof x);
        ssize_t ny = 0;
        while (ny < nx) {
            const ssize_t got = ::read(fb, y + ny, static_cast<std::size_t>(nx - ny));
            if (got <= 0) break;
            ny += got;
        }
        if (nx < 0 || ny != nx || std::memcmp(x, y, static_cast<std::size_t>(nx)) != 0) {
            same = false;
        } else if (nx == 0) {
            same = ::read(fb, y, 1) == 0;
            break;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// A 64-bit digest of a file's bytes (FNV-1a over 8-byte words); none when it cannot be read.
std::optional<std::uint64_t> digestOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::uint64_t h = 14695981039346656037ull;
    std::uint64_t words[8192];
    for (;;) {
        const ssize_t got = ::read(fd, words, sizeof words);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        const std::size_t whole = static_cast<std::size_t>(got) / 8;
        for (std::size_t i = 0; i < whole; ++i)
            h = (h ^ words[i]) * 1099511628211ull;
        const auto* tail = reinterpret_cast<const unsigned char*>(words) + whole * 8;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) % 8; ++i)
            h = (h ^ tail[i]) * 1099511628211ull;
        h = (h ^ static_cast<std::uint64_t>(got)) * 1099511628211ull;  // where reads ended
    }
    ::close(fd);
    return h;
}

}  // namespace

// On a copy worker: the digest of what a lost creation sent, kept if nothing was written since.
void FileSystem::digestSent(fuse_ino_t ino, std::uint64_t tag) {
    std::filesystem::path path;
    timespec written{};
    std::int64_t size = 0;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || n->id || !n->working() || n->data.held->tag != tag) return;
        path = n->data.held->path;
        written = n->writes.mtime;
        size = n->writes.size;
    }
    const std::optional<std::uint64_t> digest = digestOf(path);
    MutexLock lock(mutex_);
    Node* n = node(ino);
    // Written to meanwhile (each write sets the time): then not the bytes sent.
    if (!digest || !n || n->id || !n->working() || n->data.held->tag != tag ||
        !n->writes.mayExist || n->writes.size != size || n->writes.mtime.tv_sec != written.tv_sec ||
        n->writes.mtime.tv_nsec != written.tv_nsec || n->opens.writers > 0)
        return;
    n->writes.sentDigest = digest;
}

// On a copy worker: the candidate's bytes against the working copy's; the same bytes are the
// creation that was made (taken over: the node becomes that item, and what was written since
// follows as a change of it).
void FileSystem::compared(fuse_ino_t ino, fuse_ino_t folder, fuse_ino_t other, Status status) {
    std::filesystem::path ours, theirs;
    std::optional<std::uint64_t> sentDigest;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        Node* made = n && !n->id && !n->removed ? madeBy(*n, folder) : nullptr;
        if (!n || n->id || n->removed) return;
        if (status.ok() && made && made->ino == other && made->data.held && n->working()) {
            ours = n->data.held->path;
            theirs = made->data.held->path;
            sentDigest = n->writes.sentDigest;
        }
    }
    const bool same = !ours.empty() &&
                      ((sentDigest && digestOf(theirs) == sentDigest) || sameBytes(ours, theirs));
    std::vector<Note> notes;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        if (!n || n->id || n->removed) return;
        Node* made = madeBy(*n, folder);
        Node* p = node(folder);
        if (same && made && made->ino == other && p) {
            const ItemPointer item = made->item;
            table_.unindex(*made);
            made->parent = 0;
            table_.index(*n, item->itemIdentifier());
            n->item = item;
            n->writes.base = item->itemVersion();
            p->dir.children[n->name] = n->ino;
            n->parent = folder;
            ++p->dir.childrenChanged;
            notes.push_back({folder, n->name, false});
            maybeErase(other);
            record(*n);
        }
    }
    invalidator_.queue(std::move(notes));
    scheduleUpload(ino);
}

// A file renamed or moved while its creation was on its way: the host is told where it is now.
void FileSystem::followOnHost(fuse_ino_t ino, const ItemPointer& item, const std::string& name,
                              const std::optional<ItemIdentifier>& parent,
                              std::function<void()> then) {
    {
        MutexLock lock(mutex_);
        if (creationAhead(parent.value_or(item->parentItemIdentifier()), name, ino)) {
            std::weak_ptr<FileSystem> weak = weak_from_this();
            renamesAfterCreating_.emplace(
                std::pair{parent.value_or(item->parentItemIdentifier()).rawValue(), name},
                [weak, ino, item, name, parent, then] {
                    if (auto fs = weak.lock()) fs->followOnHost(ino, item, name, parent, then);
                });
            return;
        }
    }
    fp::ItemFields fields = fp::ItemFields::filename;
    if (parent) fields = fields | fp::ItemFields::parentItemIdentifier;
    const ChangedItem changed(item, hostName(name).value_or(name), parent);
    std::weak_ptr<FileSystem> weak = weak_from_this();
    extension_.modifyItem(
        changed, item->itemVersion().value_or(fp::ItemVersion{}), fields, std::nullopt,
        fp::ModifyItemOptions::none, fp::Request{},
        hop([weak, ino, then](ItemPointer moved, fp::ItemFields, bool, std::optional<Error>) {
            auto fs = weak.lock();
            std::vector<Note> notes;
            if (fs && !moved) {
                MutexLock lock(fs->mutex_);
                if (Node* n = fs->node(ino)) n->writes.following = false;
            }
            if (fs && moved) {
                MutexLock lock(fs->mutex_);
                Node* n = fs->node(ino);
                if (n) n->writes.following = false;
                if (n && n->id == moved->itemIdentifier()) {
                    // Where the user put it, also if a change read before this rename put it
                    // back where it was created meanwhile.
                    fs->detach(*n, &notes);
                    n->name = shownName(moved->filename());
                    fs->update(*n, moved, &notes);
                    if (Node* p = fs->table_.find(moved->parentItemIdentifier()); p && p->folder)
                        fs->attach(*n, *p, &notes);
                    fs->answeredWhileListing(moved);
                }
            }
            if (fs) fs->invalidator_.queue(std::move(notes));
            if (then) then();
        }));
}

// A working copy holding what could not be sent is left on disk, and said where.
void FileSystem::keepUnsent(Node& n, const char* why) {
    if (!(n.writes.dirty || n.writes.upload.running()) || !n.working() || n.data.held->keep) return;
    n.data.held->keep = true;
    log_.error("kept what was written to %{public}s in %{public}s: %{public}s", n.name,
               n.data.held->path.string(), why);
}

// The item was deleted on the host while contents written here waited to be sent: they become a
// new file in its folder under its name (nothing written is lost; a name taken meanwhile gets the
// host's other name, as any new file's).
void FileSystem::becomeNewFile(Node& n) {
    std::optional<ItemIdentifier> parent;
    if (Node* p = n.parent ? node(n.parent) : nullptr; p && p->id) {
        parent = p->id;
    } else if (n.item) {
        parent = n.item->parentItemIdentifier();
    } else if (n.writes.parentId) {
        parent = n.writes.parentId;
    } else {
        parent = ItemIdentifier::rootContainer();  // an entry that named no folder
    }
    log_.error("%{public}s was deleted on the host: what was written here is sent as a new file",
               pathOf(n));
    if (n.id) recency_.drop(*n.id);
    table_.unindex(n);
    // A change of the item on its way can only fail now: its answer is not waited for (the fsync
    // calls waiting for it wait for the creation).
    if (n.writes.upload.running()) n.writes.upload.abandon();
    n.item = nullptr;
    n.writes.base.reset();
    n.writes.parentId = parent;
    n.writes.mayExist = false;
    n.writes.dirty = true;
    retry_.erase(n.ino);
    newFiles_.emplace(*parent, n.ino);
    if (Node* f = table_.find(*parent); f && f->folder && f->dir.listed && !n.parent) {
        std::vector<Note> notes;
        attachNewFiles(*f, &notes);
        invalidator_.queue(std::move(notes));
    }
    record(n);
}

// A new file whose folder was deleted on the host: what was written goes to the top of the drive
// under its name (the host's other name if it is taken there), rather than with the folder.
void FileSystem::toTheTop(Node& n, std::vector<Note>* notes) {
    log_.error("the folder of %{public}s is gone from the host: it is sent to the top instead",
               pathOf(n));
    detach(n, notes);
    n.writes.parentId = ItemIdentifier::rootContainer();
    n.writes.mayExist = false;
    n.writes.dirty = true;
    newFiles_.emplace(ItemIdentifier::rootContainer(), n.ino);
    if (Node* top = node(rootIno); top && top->dir.listed) attachNewFiles(*top, notes);
    record(n);
}

// A working copy's size as the budget counts it; clean copies make room for what grows.
void FileSystem::sized(Node& n) {
    if (!n.working()) return;
    n.data.held->charge(space_, n.writes.size);
    makeRoom(0);
}

void FileSystem::retryUploads() {
    std::set<fuse_ino_t> retry;
    {
        MutexLock lock(mutex_);
        const auto at = Clock::now();
        for (auto& [ino, n] : table_.nodes()) {
            // A change the extension never answered is given up on (sent again: the same
            // contents); a creation is not: only its answer tells whether the host made it.
            if (n.id && n.writes.upload.runningLongerThan(at, options_.timeout)) {
                n.writes.upload.abandon();
                n.writes.dirty = !n.removed;
                retry.insert(ino);
            }
        }
        for (fuse_ino_t ino : retry_) {
            Node* n = node(ino);
            if (n && n->writes.dirty && n->opens.writers == 0 && !n->writes.upload.running() &&
                !n->removed)
                retry.insert(ino);
        }
        retry_.clear();
    }
    for (fuse_ino_t ino : retry)
        scheduleUpload(ino);
}

bool FileSystem::writesBusy() {
    for (auto& [ino, n] : table_.nodes()) {
        if (n.writes.upload.running() || (n.writes.dirty && !n.removed && !retry_.count(ino)))
            return true;
    }
    return false;
}

// At the end: what is still to be sent is sent, waiting at most the time-out; a working copy
// that could not be sent stays on disk, so nothing written is lost.
void FileSystem::flushWrites() {
    std::vector<fuse_ino_t> pending;
    {
        MutexLock lock(mutex_);
        for (auto& [ino, n] : table_.nodes()) {
            n.opens.writers = 0;
            if (n.writes.dirty && !n.removed) pending.push_back(ino);
        }
        // Each is tried once more, and waited for: a failure puts it back.
        retry_.clear();
    }
    for (fuse_ino_t ino : pending)
        scheduleUpload(ino);
    const auto deadline = Clock::now() + options_.timeout;
    MutexLock lock(mutex_);
    while (writesBusy()) {
        if (!writesSettled_.waitUntil(mutex_, deadline) && Clock::now() >= deadline) {
            log_.error("gave up waiting for what is still being sent");
            break;
        }
    }
    for (auto& [ino, n] : table_.nodes()) {
        if ((n.writes.dirty || n.writes.upload.running()) && !n.removed && n.working()) {
            n.data.held->keep = true;
            log_.error("kept what was written to %{public}s in %{public}s: it could not be sent",
                       n.name, n.data.held->path.string());
            if (n.writes.journalKey) unsent_.push_back(pathOf(n));
        }
    }
    std::sort(unsent_.begin(), unsent_.end());
    if (journal_) journal_->sync();
}

}  // namespace qeldrive::mount
