// The `fuse_lowlevel_ops` trampolines: each request becomes a call of the file system, and its
// callback the reply. A call answered at once is replied to on the FUSE worker; one that waits for
// the extension first takes a pending reply (see pending_reply.h), so the reply made from the
// mount's queue, the time-out and an interrupt answer it once between them. A handle or entry
// whose reply the kernel did not take is given back. No state of its own.

#include "operations.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "file_system.h"

namespace qeldrive::mount {

namespace {

// Holds only when the session was created with the FileSystem as its userdata; the cast is
// unchecked.
FileSystem& of(fuse_req_t req) {
    return *static_cast<FileSystem*>(fuse_req_userdata(req));
}

// libfuse takes its time-outs as seconds in a double. Dividing by 1000.0 keeps the fraction: 1500
// ms becomes 1.5, where whole-number division would give 1.
double seconds(std::chrono::milliseconds ms) {
    return static_cast<double>(ms.count()) / 1000.0;
}

// One kernel request's reply: claimed at once when it never waited, else through its ticket.
class Reply {
  public:
    Reply(FileSystem& fs, fuse_req_t req) : fs_(fs), req_(req) {}
    // The file system's Waiting: from now on the request may be answered from another thread.
    Waiting waiting() {
        // The function captures a bare `this`, so the Reply must still exist when it runs;
        // waitingOf sees to that.
        return [this] { ticket_ = fs_.replies().add(req_); };
    }
    // True for the one answer that may go to the kernel.
    bool claim() const { return !ticket_.req || fs_.replies().claim(ticket_); }
    fuse_req_t req() const { return req_; }
    // Also the success reply of operations that return no data: libfuse reads error number 0 as
    // done.
    void error(Status status) const {
        if (claim()) fuse_reply_err(req_, status.error());
    }

  private:
    FileSystem& fs_;
    fuse_req_t req_;
    Ticket ticket_;  // set (before any other thread can answer) by waiting()
};

// Shared because a callback that waits outlives the trampoline that made the Reply.
std::shared_ptr<Reply> replyFor(fuse_req_t req) {
    return std::make_shared<Reply>(of(req), req);
}

// The callback shares the reply; `waiting` keeps it alive too, as it runs during the call.
Waiting waitingOf(const std::shared_ptr<Reply>& r) {
    return [r] { r->waiting()(); };
}

// A successful entry with an inode number carries one lookup count, which the kernel gives back
// later with a forget. If the entry never reaches the kernel, no forget will come, so the count is
// undone here. A zero `ino` has no count to undo. After a lost claim the request may already be
// freed by the other answer, so it is not touched.
void replyEntry(FileSystem& fs, const Reply& r, Status status, const fuse_entry_param& e) {
    if (!r.claim()) {
        if (status.ok() && e.ino) fs.forget(e.ino, 1);  // counted, never handed over
        return;
    }
    if (status.failed()) {
        fuse_reply_err(r.req(), status.error());
    } else if (fuse_reply_entry(r.req(), &e) != 0 && e.ino) {
        fs.forget(e.ino, 1);
    }
}

void opInit(void*, fuse_conn_info* conn) {
    // O_TRUNC comes with the open, so a file opened to be replaced is never fetched first.
    for (unsigned cap : {FUSE_CAP_ATOMIC_O_TRUNC, FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE,
                         FUSE_CAP_READDIRPLUS, FUSE_CAP_PARALLEL_DIROPS}) {
        // Asks only for what the kernel offers, as libfuse rejects a session that wants an
        // unsupported capability.
        if (conn->capable & cap) conn->want |= cap;
    }
    // Cached pages are dropped by the mount itself, when an item's content version changes.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    // Without write-back caching each write reaches opWrite as it is made, and the kernel does not
    // keep its own idea of size and modification time.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // 1 << 20 is 1048576 bytes, the upper bound for one write request.
    conn->max_write = 1 << 20;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    // The callback holds the file system by reference, so the FileSystem must outlive every
    // request still waiting.
    fs.lookup(parent, name, waitingOf(r),
              [&fs, r](Status status, fuse_entry_param e) { replyEntry(fs, *r, status, e); });
}

// A forget gets no answer, but fuse_reply_none is still needed to free the request.
void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    of(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    FileSystem& fs = of(req);
    for (std::size_t i = 0; i < count; ++i)
        fs.forget(forgets[i].ino, forgets[i].nlookup);
    // One request covers the whole batch, so it is freed once, after the loop; `req` is invalid
    // from here on.
    fuse_reply_none(req);
}

// Answered before the call returns, so it needs neither a Reply nor a ticket.
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FileSystem& fs = of(req);
    struct stat st {};
    if (const Status status = fs.getattr(ino, st); status.failed()) {
        fuse_reply_err(req, status.error());
    } else {
        fuse_reply_attr(req, &st, seconds(fs.options().cacheTimeout));
    }
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    fs.setattr(ino, *attr, toSet, waitingOf(r), [&fs, r](Status status, struct stat st) {
        // A lost claim leaves nothing to give back here, as attributes carry no lookup count.
        if (!r->claim()) return;
        if (status.failed()) {
            fuse_reply_err(r->req(), status.error());
        } else {
            fuse_reply_attr(r->req(), &st, seconds(fs.options().cacheTimeout));
        }
    });
}

// The requested mode is not passed on. The new folder's entry counts as a lookup, just as in
// opLookup.
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    fs.mkdir(parent, name, waitingOf(r),
             [&fs, r](Status status, fuse_entry_param e) { replyEntry(fs, *r, status, e); });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto r = replyFor(req);
    // The flag is all that separates this from opRmdir, which passes true.
    of(req).remove(parent, name, false, waitingOf(r), [r](Status s) { r->error(s); });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto r = replyFor(req);
    of(req).remove(parent, name, true, waitingOf(r), [r](Status s) { r->error(s); });
}

// The flags are those of renameat2, such as RENAME_NOREPLACE, and are passed on for the file
// system to judge.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
    auto r = replyFor(req);
    of(req).rename(parent, name, newparent, newname, flags, waitingOf(r),
                   [r](Status s) { r->error(s); });
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    const fuse_ctx* ctx = fuse_req_ctx(req);
    fs.open(
        ino, fi->flags, waitingOf(r),
        [&fs, r, info = *fi](Status status, Handle* handle, bool keepCache) mutable {
            if (!r->claim()) return fs.release(handle);
            if (status.failed()) return (void)fuse_reply_err(r->req(), status.error());
            // The handle's address travels through the kernel as `fh` and comes back in read,
            // write and release, so the handle must stay alive until then.
            info.fh = reinterpret_cast<std::uint64_t>(handle);
            // When true, pages the kernel cached for earlier opens stay; when false, they are
            // dropped at this open.
            info.keep_cache = keepCache;
            info.direct_io = handle && handle->direct;
            // A non-zero result means the open did not reach the kernel, so no release request
            // will follow and the handle is freed here.
            if (fuse_reply_open(r->req(), &info) != 0) fs.release(handle);
        },
        ctx ? ctx->pid : 0);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    fs.create(parent, name, waitingOf(r),
              [&fs, r, info = *fi](Status status, fuse_entry_param e, Handle* handle) mutable {
                  // Success yields two things to undo if the reply is not delivered, the open
                  // handle and the entry's lookup count. The same pair is given back below when
                  // fuse_reply_create fails.
                  if (!r->claim()) {
                      if (status.ok()) {
                          fs.release(handle);
                          fs.forget(e.ino, 1);
                      }
                      return;
                  }
                  if (status.failed()) return (void)fuse_reply_err(r->req(), status.error());
                  info.fh = reinterpret_cast<std::uint64_t>(handle);
                  if (fuse_reply_create(r->req(), &e, &info) != 0) {
                      fs.release(handle);
                      fs.forget(e.ino, 1);
                  }
              });
}

void opRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    // Holding the shared pointer keeps the OpenFile alive until the reply has been sent, whatever
    // happens to the handle meanwhile.
    std::shared_ptr<OpenFile> file = of(req).reading(reinterpret_cast<Handle*>(fi->fh));
    if (!file) {
        fuse_reply_err(req, EBADF);
        return;
    }
    fuse_bufvec buf{};
    buf.count = 1;
    buf.buf[0].size = size;
    // The data comes straight from the descriptor. FUSE_BUF_FD_SEEK makes libfuse read at `pos`
    // instead of the descriptor's own offset, so parallel reads of one file do not disturb each
    // other. A read across the end is short: 4096 bytes asked at 1000 in a 1500-byte file give
    // 500.
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = file->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, std::size_t size, off_t off,
             fuse_file_info* fi) {
    std::size_t written = 0;
    const Status status = of(req).write(reinterpret_cast<Handle*>(fi->fh), buf, size, off, written);
    if (status.failed()) {
        fuse_reply_err(req, status.error());
    } else {
        fuse_reply_write(req, written);
    }
}

// Nothing is sent or waited for at close, so closing a file reports no error from here.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    of(req).release(reinterpret_cast<Handle*>(fi->fh));
    fuse_reply_err(req, 0);
}

// The datasync argument is ignored: fdatasync does the same work as fsync.
void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    auto r = replyFor(req);
    of(req).fsync(ino, waitingOf(r), [r](Status s) { r->error(s); });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FileSystem& fs = of(req);
    auto r = replyFor(req);
    fs.opendir(ino, waitingOf(r),
               [&fs, r, info = *fi](Status status, DirHandle* dir, bool keep) mutable {
                   if (!r->claim()) {
                       fs.releasedir(dir);
                       return;
                   }
                   if (status.failed()) return (void)fuse_reply_err(r->req(), status.error());
                   info.fh = reinterpret_cast<std::uint64_t>(dir);
                   // Lets the kernel cache the listing; `keep` on the next line decides whether
                   // one cached by an earlier open is still used.
                   info.cache_readdir = 1;
                   info.keep_cache = keep;
                   if (fuse_reply_open(r->req(), &info) != 0) fs.releasedir(dir);
               });
}

// Serves both kinds of listing. An offset is the index of the next entry to send: entry 4 is sent
// with offset 5, so the next call starts at entry 5.
void readdir(fuse_req_t req, std::size_t size, off_t off, fuse_file_info* fi, bool plus) {
    FileSystem& fs = of(req);
    auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
    const std::size_t from = static_cast<std::size_t>(std::max<off_t>(off, 0));
    std::vector<char> buf(size);
    std::size_t used = 0;
    std::vector<fuse_ino_t> counted;
    if (plus) {
        // The entries with their attributes as the table has them, their lookups counted: one
        // lock for the whole reply.
        counted = fs.entriesPlus(*dir, from, [&](std::size_t i, const fuse_entry_param& e) {
            // libfuse returns the space an entry needs and writes nothing if it does not fit. With
            // 4000 of 4096 bytes used, an entry needing 120 exceeds the 96 left: returning false
            // stops there, and the next call starts with that entry.
            const std::size_t len =
                fuse_add_direntry_plus(req, buf.data() + used, size - used,
                                       dir->entries[i].name.c_str(), &e, static_cast<off_t>(i + 1));
            if (len > size - used) return false;
            used += len;
            return true;
        });
    } else {
        // A start at or past the end skips the loop, and the empty reply tells the kernel the
        // listing is finished.
        for (std::size_t i = from; i < dir->entries.size(); ++i) {
            const auto& entry = dir->entries[i];
            struct stat st {};
            st.st_ino = entry.ino;
            // A plain listing uses only the inode number and the file type bits, and it counts no
            // lookups.
            st.st_mode = entry.mode;
            const std::size_t len =
                fuse_add_direntry(req, buf.data() + used, size - used, entry.name.c_str(), &st,
                                  static_cast<off_t>(i + 1));
            if (len > size - used) break;
            used += len;
        }
    }
    if (fuse_reply_buf(req, buf.data(), used) != 0) {
        // The kernel did not take the reply, so it will not forget these entries. For a plain
        // listing `counted` is empty.
        for (fuse_ino_t ino : counted)
            fs.forget(ino, 1);
    }
}

void opReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    readdir(req, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    readdir(req, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    of(req).releasedir(reinterpret_cast<DirHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    // Reports the space of the disk that holds the working folder. If that cannot be read, the
    // figures are zero rather than the request failing.
    if (::statvfs(of(req).options().workingFolder.c_str(), &st) != 0) st = {};
    st.f_namemax = nameMax;
    fuse_reply_statfs(req, &st);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                std::size_t size, int) {
    auto r = replyFor(req);
    // The value may hold zero bytes and has no terminator, so it is copied by its length. The
    // create and replace flags are not passed on.
    of(req).setxattr(ino, name, std::string(value, size), waitingOf(r),
                     [r](Status s) { r->error(s); });
}

// Follows the size protocol of getxattr and listxattr. For a 10-byte value, size 0 is answered
// with the length 10, size 4 with ERANGE, and size 10 or more with the bytes themselves.
void replyXattr(fuse_req_t req, const std::string& value, std::size_t size) {
    if (size == 0) {
        fuse_reply_xattr(req, value.size());
    } else if (size < value.size()) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, value.data(), value.size());
    }
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
    std::string value;
    if (const Status status = of(req).getxattr(ino, name, value); status.failed()) {
        fuse_reply_err(req, status.error());
        return;
    }
    replyXattr(req, value, size);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
    // The string is sent as it stands, so xattrNames must already return the names in listxattr's
    // form, each ended by a zero byte.
    replyXattr(req, of(req).xattrNames(ino), size);
}

}  // namespace

const fuse_lowlevel_ops& operations() {
    // Built once, on first use, and kept until the program ends, so the reference stays valid for
    // any session.
    static const fuse_lowlevel_ops ops = [] {
        // Starts with every entry null; libfuse handles operations left unset by itself, so a new
        // trampoline has no effect until it is assigned below.
        fuse_lowlevel_ops o{};
        o.init = opInit;
        o.lookup = opLookup;
        o.forget = opForget;
        o.forget_multi = opForgetMulti;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.mkdir = opMkdir;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.rename = opRename;
        o.open = opOpen;
        o.read = opRead;
        o.write = opWrite;
        o.flush = opFlush;
        o.release = opRelease;
        o.fsync = opFsync;
        o.opendir = opOpendir;
        o.readdir = opReaddir;
        o.readdirplus = opReaddirplus;
        o.releasedir = opReleasedir;
        o.statfs = opStatfs;
        o.setxattr = opSetxattr;
        o.getxattr = opGetxattr;
        o.listxattr = opListxattr;
        o.create = opCreate;
        return o;
    }();
    return ops;
}

}  // namespace qeldrive::mount
