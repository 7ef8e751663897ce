/*
 * Works on folders and files through open descriptors, so a name below an open folder that has
 * become a symbolic link is refused or handled as the link itself, not followed. A Folder owns one
 * descriptor, and its methods take names relative to it. walkTree goes through a tree below a
 * Folder, and Folder::empty and removeTree delete by means of that walk. copyInto fills a
 * temporary file and then renames it into place, while openPeerFile checks a path against a
 * container and hands back a descriptor or the reason for refusing. Opening several components
 * uses openat2 until a shared flag says the kernel lacks it.
 */
#include "platform/files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

namespace platform::posix {

namespace {

// The kernel takes paths of up to PATH_MAX bytes; deeper walks go piece by piece.
constexpr std::size_t maxPiece = 3072;
// Descriptors kept open along a walk's path; deeper folders are reached again through "..".
constexpr std::size_t openLevels = 32;

// Set once openat2 has failed with ENOSYS and not cleared again. Folder::open and openPeerFile
// share it, so after the first such failure both go straight to the walk by single components.
std::atomic<bool> noOpenat2{false};

// One plain component below a folder. A slash or ".." would lead elsewhere than to a direct child,
// and a NUL would cut the name short once it is passed on as a C string. The explicit length 2
// keeps the NUL in the searched set.
bool validName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string nameString(std::string_view name) {
    return std::string(name);
}

}  // namespace

std::int64_t saturatedMilliseconds(std::int64_t seconds, std::int64_t nanoseconds) {
    // A file system may hold any 64-bit time (tmpfs takes 2^63-1 seconds): past what milliseconds
    // can say, the time is the latest (or earliest) one they can.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    // Rounds down to whole milliseconds: 1999999 ns gives 1. The nanoseconds count forward even
    // before 1970, so -1 s with 500000000 ns becomes -1000 + 500 = -500.
    const std::int64_t extra = nanoseconds / 1000000;
    // The 999 leaves room for the milliseconds added below. The last value that passes is
    // 9223372036854774 s, which gives at the utmost 9223372036854774999, still under the limit of
    // 9223372036854775807. One second more already returns the limit, before the multiplication
    // could overflow.
    if (seconds > (most - 999) / 1000) return most;
    if (seconds < (least + 999) / 1000) return least;
    return seconds * 1000 + extra;
}

namespace {

// Sockets, pipes and devices match none of the branches and keep the kind a new EntryStatus starts
// with.
EntryStatus toStatus(const struct stat& st) {
    EntryStatus s;
    if (S_ISDIR(st.st_mode)) {
        s.kind = EntryStatus::Kind::folder;
    } else if (S_ISREG(st.st_mode)) {
        s.kind = EntryStatus::Kind::file;
    } else if (S_ISLNK(st.st_mode)) {
        s.kind = EntryStatus::Kind::link;
    }
    s.size = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size));
    s.modifiedMs = saturatedMilliseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    s.links = st.st_nlink;
    // The permission bits together with set-user-ID, set-group-ID and sticky; the file type is
    // left out, as `kind` carries it.
    s.mode = st.st_mode & 07777;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    return s;
}

// Callers read errno after a failed call, often when a descriptor has been closed in between. The
// close must not replace the error they are about to look at.
int closeKeepingErrno(int fd) {
    const int saved = errno;
    const int rc = ::close(fd);
    errno = saved;
    return rc;
}

// One folder component by component: each opened without following a link.
int openEach(int dir, const std::vector<std::string_view>& names, std::size_t first,
             std::size_t last) {
    // Works on a duplicate, because the loop closes each descriptor once the next is open and
    // `dir` belongs to the caller. With no names to walk, the duplicate itself is the result.
    int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (std::size_t i = first; fd >= 0 && i < last; ++i) {
        const int next = ::openat(fd, nameString(names[i]).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        closeKeepingErrno(fd);
        fd = next;
    }
    return fd;
}

// A piece of the walk in one call: the kernel refuses any link and anything outside `dir`.
int openBeneath(int dir, const std::string& path) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // The kernel answers EAGAIN when a rename or mount elsewhere races with the lookup. It is
    // asked nine times at the utmost; after that the caller sees EAGAIN.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN || attempt == 8) return static_cast<int>(fd);
    }
}

// The mode given when creating something is reduced by the umask; fchmod is not, so the result is
// exactly `mode`.
bool exactMode(int fd, mode_t mode) {
    return ::fchmod(fd, mode) == 0;
}

// One generator per thread, so no lock is needed. Two 32-bit draws make up its 64-bit seed.
std::uint64_t randomValue() {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) | device();
    }());
    return engine();
}

// Reads by explicit offset from the start, so the position of `from` neither matters nor moves.
// `to` is written at its own position, and the inner loop carries on after short writes.
bool copyByReading(int from, int to) {
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        offset += n;
    }
}

// Reflink where the file system shares blocks, else a copy inside the kernel, else reads and
// writes.
bool copyData(int from, int to) {
    if (::ioctl(to, FICLONE, from) == 0) return true;
    // With an offset of its own the kernel leaves the position of `from` alone, while the position
    // of `to` advances with each call.
    loff_t in = 0;
    for (bool first = true;; first = false) {
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // Only a refusal of the first call may fall back, since `to` is then still empty.
        // copyByReading starts at offset 0, so after some progress it would append the beginning
        // of the file a second time.
        if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF || errno == EPERM)) {
            return copyByReading(from, to);
        }
        return false;
    }
}

}  // namespace

// Folders are often destroyed on the way out of a failed call, so closing keeps errno for the
// caller.
Folder::~Folder() {
    if (fd_ >= 0) closeKeepingErrno(fd_);
}

// Exactly one Folder owns a descriptor. The source is left with -1, which its destructor skips.
Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) closeKeepingErrno(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// The one way in by a whole path. Links on it are followed, unlike in the methods that take names.
Folder Folder::openPath(const std::string& path) {
    return Folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Checks all names before opening the first, so an invalid one further down fails with EINVAL and
// nothing has been opened. An empty list gives a duplicate of this folder, which shares its
// directory position. On failure the result is an invalid Folder, with the reason in errno.
Folder Folder::open(const std::vector<std::string_view>& names) const {
    if (fd_ < 0) {
        errno = EBADF;
        return Folder();
    }
    for (auto name : names) {
        if (!validName(name)) {
            errno = EINVAL;
            return Folder();
        }
    }
    if (names.empty()) return Folder(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (noOpenat2) return Folder(openEach(fd_, names, 0, names.size()));
    Folder at;
    int base = fd_;
    for (std::size_t i = 0; i < names.size();) {
        std::string piece(names[i++]);
        // Joins as many names as fit into one call. With names of 255 bytes, twelve make 12 * 255
        // + 11 = 3071 bytes and fit; a thirteenth would make 3327 and starts the next piece.
        while (i < names.size() && piece.size() + 1 + names[i].size() <= maxPiece) {
            piece += '/';
            piece += names[i++];
        }
        int next = openBeneath(base, piece);
        // The fallback starts again from fd_ with all the names, so it does not depend on how far
        // the pieces had come.
        if (next < 0 && errno == ENOSYS) {
            // A kernel without openat2: the same walk, one component per call.
            noOpenat2 = true;
            return Folder(openEach(fd_, names, 0, names.size()));
        }
        // The assignment closes the folder of the previous piece, which was needed only as the
        // starting point for this one.
        at = Folder(next);
        if (!at.valid()) return Folder();
        base = at.fd_;
    }
    return at;
}

// Makes whatever is missing along `names` and opens the last folder. Folders that exist already
// are accepted, but a given `mode` is set on them as well, at every level. Without a mode, new
// folders get 0777 less the umask. What was made before a failure stays.
Folder Folder::make(const std::vector<std::string_view>& names, std::optional<mode_t> mode) const {
    if (fd_ < 0) {
        errno = EBADF;
        return Folder();
    }
    Folder at;
    const Folder* base = this;
    for (auto name : names) {
        if (!validName(name)) {
            errno = EINVAL;
            return Folder();
        }
        const std::string n(name);
        // Made with no more than the final mode, so it is never open to others meanwhile.
        if (::mkdirat(base->fd_, n.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST) {
            return Folder();
        }
        // EEXIST says only that the name is taken. This open settles that it is a real folder, as
        // a link or a file fails here.
        Folder next(
            ::openat(base->fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return Folder();
        if (mode && !exactMode(next.fd_, *mode)) return Folder();
        at = std::move(next);
        base = &at;
    }
    if (names.empty()) return open(names);
    return at;
}

std::optional<EntryStatus> Folder::status() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return toStatus(st);
}

// Describes the entry itself: for a link, the link and not its target.
std::optional<EntryStatus> Folder::status(std::string_view name) const {
    if (!validName(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat st {};
    if (fd_ < 0 || ::fstatat(fd_, nameString(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return toStatus(st);
}

// Lists the folder with the status of each entry, without "." and "..". If reading breaks off, the
// result is none instead of a partial list, so a caller cannot take half a folder for the whole.
std::optional<std::vector<std::pair<std::string, EntryStatus>>> Folder::entries() const {
    if (fd_ < 0) return std::nullopt;
    // A stream of its own: the descriptor's offset is shared with the duplicate.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        closeKeepingErrno(fd);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, EntryStatus>> out;
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, and
        // it is not reset at the end, so it has to be cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that has gone between the listing and this call is left out and does not fail
        // the whole list.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.emplace_back(std::string(name), toStatus(st));
    }
    ::closedir(dir);
    if (!ok) return std::nullopt;
    return out;
}

int Folder::openFile(std::string_view name) const {
    if (fd_ < 0 || !validName(name)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so a fifo put in a file's place cannot hold the open.
    const int fd = ::openat(fd_, nameString(name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Checked on the open descriptor and not on the name, so the answer holds for the very file
    // that is returned. The caller closes it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeKeepingErrno(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Creates a new file and fails if the name is taken, even by a dangling link. The caller owns the
// write-only descriptor.
int Folder::createFile(std::string_view name, mode_t mode) const {
    if (fd_ < 0 || !validName(name)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::openat(fd_, nameString(name).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // The umask may have taken bits away at the creation. If the mode cannot be set, the new file
    // is removed again, and errno still tells of the failed fchmod.
    if (!exactMode(fd, mode)) {
        const int saved = errno;
        ::close(fd);
        ::unlinkat(fd_, nameString(name).c_str(), 0);
        errno = saved;
        return -1;
    }
    return fd;
}

// Unlike make, fails when the name exists already, and leaves the mode to the umask.
bool Folder::makeFolder(std::string_view name) const {
    if (fd_ < 0 || !validName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::mkdirat(fd_, nameString(name).c_str(), 0777) == 0;
}

bool Folder::removeFile(std::string_view name) const {
    if (fd_ < 0 || !validName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(fd_, nameString(name).c_str(), 0) == 0;
}

// Removes the entry and all below it; one that is not there at the start counts as removed. Links
// are unlinked, not entered. A folder is emptied through its own descriptor first, because the
// kernel removes only empty ones.
bool Folder::removeTree(std::string_view name) const {
    auto st = status(name);
    if (!st) return errno == ENOENT;
    const std::string n(name);
    if (!st->isFolder()) return ::unlinkat(fd_, n.c_str(), 0) == 0 || errno == ENOENT;
    Folder inside = open({name});
    if (!inside.valid()) {
        // Swapped for a link or a file meanwhile: that entry goes, nothing it points to.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(fd_, n.c_str(), 0) == 0;
        return false;
    }
    const bool emptied = inside.empty();
    return emptied && ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0;
}

// Deletes the contents; it does not ask whether there are any. Files and links go when they are
// visited, folders when the walk leaves them and their contents are gone. One failed removal does
// not stop the rest but makes the result false, as does a folder the walk had to leave out.
bool Folder::empty() const {
    bool ok = true;
    const bool walked = walkTree(
        *this,
        [&](const Folder& parent, const std::string& name, const EntryStatus& st, int) {
            // True sends the walk into the folder; its removal waits for the second callback.
            if (st.isFolder()) return true;
            if (::unlinkat(parent.fd_, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
            return false;
        },
        [&](const Folder& parent, const std::string& name, int) {
            if (::unlinkat(parent.fd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                ok = false;
            }
        });
    return walked && ok;
}

// Without `replace`, the kernel refuses a taken name with EEXIST in the same step as the move, so
// nothing can slip in between a check and the rename.
bool rename(const Folder& from, std::string_view fromName, const Folder& to,
            std::string_view toName, bool replace) {
    if (!from.valid() || !to.valid() || !validName(fromName) || !validName(toName)) {
        errno = EINVAL;
        return false;
    }
    return ::renameat2(from.fd(), nameString(fromName).c_str(), to.fd(), nameString(toName).c_str(),
                       replace ? 0 : RENAME_NOREPLACE) == 0;
}

// Copies the whole of `source`, whatever its position, and leaves it open. The data goes to a
// temporary name in the same folder first, so `name` never shows a half-written file and the
// rename stays within one folder.
bool copyInto(int source, const Folder& folder, std::string_view name, bool replace, mode_t mode) {
    if (!validName(name)) {
        errno = EINVAL;
        return false;
    }
    const std::string temporary = uniqueName(".copy");
    const int to = folder.createFile(temporary, mode);
    if (to < 0) return false;
    bool ok = copyData(source, to);
    // Some file systems report a failed write only at the close, so this comes before the rename:
    // a bad copy must not replace a good file.
    if (::close(to) != 0) ok = false;
    if (ok) ok = rename(folder, temporary, folder, name, replace);
    if (!ok) {
        const int saved = errno;
        folder.removeFile(temporary);
        errno = saved;
    }
    return ok;
}

// Sixteen hexadecimal digits and the closing NUL fill the 17 bytes. The value 255 with the prefix
// ".copy" gives ".copy.00000000000000ff". Nothing checks whether the name is free; createFile does
// that by refusing a taken one.
std::string uniqueName(std::string_view prefix) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(randomValue()));
    return std::string(prefix) + "." + digits;
}

// Walks depth first with a stack of its own, so deep trees do not use up the call stack. `visit`
// sees each entry before its contents and decides whether a folder is entered; `leave` comes after
// the contents, with the same parent, name and depth. Depth is 1 for entries directly in the root,
// and the root itself is reported to neither. The Folder passed to a callback is good only during
// that call. False means part of the tree was not walked.
bool walkTree(const Folder& root, const WalkVisit& visit, const WalkLeave& leave) {
    struct Level {
        Folder own;        // empty for the root and for levels closed to save descriptors
        std::string name;  // in the level above
        std::uint64_t device = 0, inode = 0;
        std::vector<std::pair<std::string, EntryStatus>> entries;
        std::size_t next = 0;
    };
    auto rootStatus = root.status();
    auto rootEntries = root.entries();
    if (!rootStatus || !rootEntries) return false;
    std::vector<Level> levels;
    levels.push_back({Folder(), std::string(), rootStatus->device, rootStatus->inode,
                      std::move(*rootEntries), 0});
    bool complete = true;
    auto folderOf = [&](std::size_t i) -> const Folder& { return i == 0 ? root : levels[i].own; };
    while (!levels.empty()) {
        Level& at = levels.back();
        const std::size_t depth = levels.size();
        if (at.next < at.entries.size()) {
            // Advances before the callback, so the `continue` paths below move on to the next
            // entry. Each level works from the list read on entering it, which lets callbacks
            // delete entries meanwhile.
            const auto& [name, st] = at.entries[at.next++];
            const Folder& here = folderOf(depth - 1);
            if (!visit(here, name, st, static_cast<int>(depth)) || !st.isFolder()) continue;
            // A folder that cannot be read, or was swapped for a link or another folder since it
            // was looked at, is left out; the rest of the tree is still walked.
            Folder inside = here.open({name});
            auto insideStatus = inside.status();
            auto insideEntries = inside.valid() ? inside.entries() : std::nullopt;
            if (!insideStatus || !insideEntries || insideStatus->device != st.device ||
                insideStatus->inode != st.inode) {
                if (!inside.valid() && errno == ENOENT) continue;  // gone meanwhile
                complete = false;
                continue;
            }
            Level level{std::move(inside), name, st.device, st.inode, std::move(*insideEntries), 0};
            // Levels 1 to 32 stay open. Going from level 33 into 34 closes 33, and so on, so
            // however deep the tree is, only those and the current level hold descriptors.
            if (depth - 1 > openLevels) levels[depth - 1].own = Folder();
            levels.push_back(std::move(level));
            continue;
        }
        // This level is done: back to the one above, then the folder is left.
        if (depth == 1) break;
        if (!folderOf(depth - 2).valid()) {
            Level& up = levels[depth - 2];
            Folder parent(::openat(at.own.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            auto st = parent.status();
            // If the folder was moved during the walk, ".." leads to some other parent. Going on
            // there would hand the callbacks, and so the deletion in Folder::empty, the wrong
            // folder; the walk ends instead.
            if (!st || st->device != up.device || st->inode != up.inode) return false;
            up.own = std::move(parent);
        }
        // The name lives in the level that pop_back destroys, so it is taken out first. Popping
        // also closes the folder before `leave` is called.
        const std::string name = std::move(at.name);
        levels.pop_back();
        if (leave) leave(folderOf(levels.size() - 1), name, static_cast<int>(levels.size()));
    }
    return complete;
}

std::optional<EntryStatus> statusOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return toStatus(st);
}

// Reads from the current position to the end or to `limit` bytes, whichever comes first; the
// result does not say which. With a limit of 70000 and full reads, the calls fetch 65536 and then
// 4464 bytes. An error discards what was read so far.
std::optional<std::string> readUpTo(int fd, std::size_t limit) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < limit) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Only the last component may not be a link; links earlier in the path are followed. Opening
// without blocking keeps a fifo from holding the call until its type is checked. An empty file
// gives an empty string, a failure gives none.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes = readUpTo(fd, limit);
    ::close(fd);
    return bytes;
}

}  // namespace platform::posix

namespace platform::posix {

namespace {

// File systems whose "files" are not bytes on a disk: their contents are made up as they are read
// (and may block, or say things about this process), or another program answers for them.
bool pseudoFileSystem(std::int64_t type) {
    // Compared with the type fstatfs reports for the opened file. A type that is not in this list
    // passes.
    constexpr std::int64_t refused[] = {
        0x9fa0,      // procfs
        0x62656572,  // sysfs
        0x65735546,  // FUSE (this mount included)
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0x1cd1,      // devpts
        0xcafe4a11,  // bpf
        0x50495045,  // pipefs
        0x534f434b,  // sockfs
        0xde5e81e4,  // efivarfs
        0x6165676c,  // pstore
        0x42494e4d,  // binfmt_misc
        0x67596969,  // rpc_pipefs
        0x6e736673,  // nsfs
        0x444d4142,  // dma-buf
        0x09041934,  // anon inodes
        0x15013346,  // configfs
    };
    for (std::int64_t r : refused)
        if (type == r) return true;
    return false;
}

// Takes over `fd` and closes it, so each check in openPeerFile can refuse in a single return. The
// default of -1 is for refusals before anything is open.
PeerFile refuse(std::string why, int fd = -1) {
    if (fd >= 0) ::close(fd);
    PeerFile f;
    f.refused = std::move(why);
    return f;
}

// The file at `relative` beneath `dir`, one component at a time, no link and no other mount on
// the way: for kernels without openat2.
int openBeneathByWalk(int dir, const std::filesystem::path& relative, int flags) {
    // The device of the starting folder. Each component must be on the same one, which stands in
    // for RESOLVE_NO_XDEV.
    struct stat top {};
    if (::fstat(dir, &top) != 0) return -1;
    std::vector<std::string> names;
    for (const auto& part : relative)
        names.push_back(part.string());
    int at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (std::size_t i = 0; at >= 0 && i < names.size(); ++i) {
        // Only the last component is opened with the caller's flags. The folders before it serve
        // as steps, for which O_PATH is enough and needs no read permission on them.
        const bool last = i + 1 == names.size();
        const std::string& name = names[i];
        if (!validName(name)) {
            ::close(at);
            errno = EXDEV;
            return -1;
        }
        const int next = ::openat(at, name.c_str(),
                                  last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ::close(at);
        at = next;
        struct stat st {};
        if (at >= 0 && (::fstat(at, &st) != 0 || st.st_dev != top.st_dev)) {
            ::close(at);
            // The error openat2 also gives for leaving the tree or the mount, so openPeerFile
            // reports the same reason either way.
            errno = EXDEV;
            return -1;
        }
    }
    return at;
}

}  // namespace

// Decides by the text of the path first, then by how it resolves, and last by the opened file
// itself. On success the caller owns the descriptor in the result; otherwise `refused` says why
// and nothing stays open.
PeerFile openPeerFile(const std::string& container, const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path given(path);
    const fs::path base = fs::path(container).lexically_normal();
    if (!given.is_absolute()) return refuse("not an absolute path");
    // Purely textual, without a look at the disk. With the container "/group", "/group/a/../b.txt"
    // becomes "b.txt" and goes on, "/group/../other" becomes "../other" and is refused, and
    // "/group" itself becomes ".".
    const fs::path relative = given.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return refuse("not inside the group container");
    const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return refuse("the group container cannot be opened");
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve =
            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        for (int attempt = 0;; ++attempt) {
            fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
            if (fd >= 0 || errno != EAGAIN || attempt == 8) break;
        }
        // Relaxed order is enough: the flag guards no other data, and a thread that misses it
        // merely makes one more futile call.
        if (fd < 0 && errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
    }
    // Without openat2, or when renames elsewhere keep making it ask again (EAGAIN): the same
    // rules one component at a time.
    if (noOpenat2.load(std::memory_order_relaxed) || (fd < 0 && errno == EAGAIN))
        fd = openBeneathByWalk(dir, relative, flags);
    // Saved because closing `dir` may change errno, which chooses the message below.
    const int error = errno;
    ::close(dir);
    if (fd < 0) {
        if (error == ELOOP) return refuse("a symbolic link on the way");
        if (error == EXDEV) return refuse("outside the group container's file system");
        return refuse(std::string("cannot be opened (") + std::strerror(error) + ")");
    }
    struct stat st {};
    // From here on the questions go to the descriptor, so a file put under the same name later
    // cannot change the answers.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file", fd);
    // Files of the superuser are accepted besides the user's own.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse("belongs to another user", fd);
    // Only write permission counts: mode 0644 passes, 0664 is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("writable by other users", fd);
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0 || pseudoFileSystem(static_cast<std::int64_t>(sf.f_type)))
        return refuse("not on a disk file system", fd);
    // Reads go through the descriptor from here; waiting for them is right for a disk file.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    PeerFile f;
    f.fd = fd;
    return f;
}

}  // namespace platform::posix
