// Handles: one per open of a file, each with its own descriptor on the bytes it opened (`fi->fh`
// names it). A newer version fetched while the file is open reaches the opens made after it; the
// handles already open read what they opened to the end. Opens come from FUSE workers or, after a
// fetch or a working copy, the mount's queue; reads and writes from FUSE workers. The handle set of
// a node and each handle's file are under the table lock; the descriptor is used without it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_system.h"
#include "host_numbers.h"
#include "items.h"
#include "names.h"
#include "platform/uuid.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;

Status FileSystem::openHandle(Node& n, bool write, Handle*& handle, bool& keepCache) {
    if (!n.data.held) return EIO;
    const std::shared_ptr<Held>& held = n.data.held;
    auto file = std::make_shared<OpenFile>();
    file->fd = openHeld(*held);
    if (file->fd < 0) {
        // The host's copy is gone: fetched again next time.
        if (!held->working) evict(n);
        return EIO;
    }
    file->held = held;
    if (n.id) recency_.use(*n.id);
    ++n.opens.count;
    if (write) ++n.opens.writers;
    keepCache = n.data.kernelTag == held->tag;
    n.data.kernelTag = held->tag;
    handle = new Handle{n.ino, write, std::move(file)};
    if (n.item) {
        const off_t bytes = held->working ? n.writes.size : held->size;
        handle->direct = shownSize(n.item->documentSize()) != bytes;
    }
    n.opens.handles.insert(handle);
    return {};
}

// Opens the handle once the bytes are there; an open with O_TRUNC empties a working copy first.
Status FileSystem::openNow(Node& n, bool write, bool truncate, bool append, Handle*& handle,
                           bool& keepCache) {
    if (truncate && n.working() && n.writes.size != 0) {
        if (::truncate(n.data.held->path.c_str(), 0) != 0) return errno;
        n.writes.size = 0;
        n.writes.mtime = wallClockNow();
        n.writes.dirty = true;
        sized(n);
        record(n);
    }
    Status status = openHandle(n, write, handle, keepCache);
    if (status.ok()) handle->append = append;
    return status;
}

void FileSystem::open(fuse_ino_t ino, int flags, Waiting waiting, Opened then, pid_t requester,
                      int tries) {
    const bool write = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncate = write && (flags & O_TRUNC);
    const bool append = write && (flags & O_APPEND);
    bool downloads = false;
    {
        MutexLock lock(mutex_);
        Node* n = node(ino);
        Status status = !n ? ENOENT : n->folder ? EISDIR : 0;
        if (status.ok() && write) status = refuse(*n, fp::ItemCapabilities::allowsWriting);
        bool answered = status.failed();
        Handle* handle = nullptr;
        bool keep = false;
        if (status.ok() && n->data.held && (n->working() || (!write && !n->data.stale))) {
            status = openNow(*n, write, truncate, append, handle, keep);
            // The host's copy went away (it was let go of): fetched again below.
            answered = !(status.error() == EIO && !n->data.held);
        }
        if (answered) {
            lock.unlock();
            return then(status, handle, keep);
        }
        downloads = !truncate && (!n->data.held || n->data.stale);
        // What it fetches or copies stays until it is open (counted once the policy lets it).
        if (!downloads) ++n->opens.opening;
    }
    if (downloads) {
        // The policy reads /proc, so it is asked outside the table lock.
        if (refusesDownload(requester)) return then(EACCES, nullptr, false);
        MutexLock lock(mutex_);
        if (Node* n = node(ino)) ++n->opens.opening;
    }
    waiting();
    auto self = shared_from_this();
    Done opened = [self, ino, flags, then, write, truncate, append, requester,
                   tries](Status status) {
        Handle* handle = nullptr;
        bool keep = false;
        bool again = false;
        {
            MutexLock lock(self->mutex_);
            Node* n = self->node(ino);
            if (n && n->opens.opening > 0) --n->opens.opening;
            // The bytes made ready may go before this open takes them (evicted for a newer
            // version, or the host's copy removed): a race the user cannot see, so the open
            // starts again rather than failing.
            // A failure of the fetch or copy itself is answered as it is.
            const bool ready = status.ok();
            const bool went = ready && n && (write ? !n->working() : !n->data.held);
            if (ready && !went)
                status =
                    n ? self->openNow(*n, write, truncate, append, handle, keep) : Status(ENOENT);
            again = n && ready && (went || (status.error() == EIO && !n->data.held));
            if (again && tries <= 1) {
                self->log_.error("could not open inode %{public}s: its contents went each time",
                                 std::to_string(ino));
                status = EIO;
                again = false;
            }
            if (n && status.failed() && !again) self->maybeErase(ino);
        }
        if (again)
            return self->open(
                ino, flags, [] {}, then, requester, tries - 1);
        then(status, handle, keep);
    };
    if (write) {
        withWorkingCopy(ino, !truncate, std::move(opened));
    } else {
        withContents(ino, std::move(opened));
    }
}

void FileSystem::create(fuse_ino_t parent, std::string name, Waiting waiting, Created then) {
    if (tooLong(name)) return then(ENAMETOOLONG, {}, nullptr);
    auto self = shared_from_this();
    auto made = [self, parent, name](Handle*& handle, fuse_entry_param& e) -> Status {
        MutexLock lock(self->mutex_);
        Node* p = self->node(parent);
        if (!p || !p->folder) return p ? ENOTDIR : ENOENT;
        if (int e = self->refuse(*p, fp::ItemCapabilities::allowsAddingSubItems)) return e;
        if (p->dir.children.count(name)) return EEXIST;
        if (!hostName(name)) return EINVAL;  // a form only the mount gives
        auto held = std::make_shared<Held>();
        held->working = true;
        held->path = self->options_.workingFolder / platform::UUID().uuidString();
        const int fd = ::open(held->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC ? ENOSPC : EIO;
        ::close(fd);
        held->tag = ++self->nextTag_;
        Node& n = self->table_.make(std::nullopt);
        n.name = name;
        n.data.held = std::move(held);
        n.writes.mtime = wallClockNow();
        n.writes.dirty = true;  // an empty new file is a file too
        self->sized(n);
        self->attach(n, *p, nullptr);
        n.writes.parentId = p->id;
        if (p->id) self->newFiles_.emplace(*p->id, n.ino);
        self->record(n);
        bool keep = false;
        if (Status s = self->openHandle(n, true, handle, keep); s.failed()) return s;
        e = self->entry(n);
        return {};
    };
    bool listed = false;
    {
        MutexLock lock(mutex_);
        Node* p = node(parent);
        listed = p && p->dir.listed;
    }
    auto now = [made, then](Status status) {
        fuse_entry_param e{};
        Handle* handle = nullptr;
        if (status.ok()) status = made(handle, e);
        then(status, e, handle);
    };
    if (listed) return now({});
    waiting();
    withListing(parent, now);
}

std::shared_ptr<OpenFile> FileSystem::reading(Handle* handle) {
    if (!handle) return nullptr;
    MutexLock lock(mutex_);
    return handle->file;
}

Status FileSystem::write(Handle* handle, const char* buf, std::size_t size, off_t off,
                         std::size_t& written) {
    std::shared_ptr<OpenFile> file;
    if (handle && handle->write) {
        MutexLock lock(mutex_);
        if (Node* n = node(handle->ino); n && n->working()) {
            file = handle->file;
            if (handle->append) off = static_cast<off_t>(n->writes.size);
        }
    }
    if (!file || !file->held->working) return EBADF;
    const ssize_t done = ::pwrite(file->fd, buf, size, off);
    if (done < 0) return errno;
    {
        MutexLock lock(mutex_);
        if (Node* n = node(handle->ino)) {
            n->writes.dirty = true;
            if (!n->writes.journalKey) record(*n);
            if (off + done > n->writes.size) {
                n->writes.size = off + done;
                sized(*n);
            }
            n->writes.mtime = wallClockNow();
            n->writes.setMtime.reset();  // new contents: their own time
        }
    }
    written = static_cast<std::size_t>(done);
    return {};
}

// The kernel let go of a handle (or never took it, its reply failed); uploads a changed file
// whose last writer closed.
void FileSystem::release(Handle* released) {
    std::unique_ptr<Handle> handle(released);
    if (!handle) return;
    bool upload = false;
    {
        MutexLock lock(mutex_);
        Node* n = node(handle->ino);
        if (!n) return;
        n->opens.handles.erase(handle.get());
        --n->opens.count;
        if (handle->write) --n->opens.writers;
        upload = n->opens.writers == 0 && n->writes.dirty && !n->writes.upload.running();
        if (n->opens.count == 0 && n->data.stale && !n->writes.dirty &&
            !n->writes.upload.running()) {
            evict(*n);
        }
        if (n->removed && n->opens.count == 0) {
            n->writes.dirty = false;
            upload = false;
        }
        maybeErase(handle->ino);
        handle->file.reset();
    }
    if (upload) scheduleUpload(handle->ino);
}

}  // namespace qeldrive::mount
