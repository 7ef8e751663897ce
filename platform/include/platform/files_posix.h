#pragma once

// File access for a host that works in folders its clients can also write to: everything is
// reached beneath a folder it holds open, one component at a time as the kernel resolves it, never
// through a symbolic link and never above that folder. A folder swapped for a link between a check
// and a use therefore cannot lead anywhere else: the swap makes the use fail, or the use acts on
// the folder that was opened.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

// What a directory entry is, read without following a link.
struct EntryStatus {
    enum class Kind { folder, file, link, other };
    Kind kind = Kind::other;
    std::int64_t size = 0;
    std::int64_t modifiedMs = 0;
    std::uint64_t links = 0;  // hard links
    mode_t mode = 0;          // permission bits
    std::uint64_t device = 0, inode = 0;
    bool isFolder() const { return kind == Kind::folder; }
    bool isFile() const { return kind == Kind::file; }
};

class Folder {
  public:
    Folder() = default;
    explicit Folder(int fd) : fd_(fd) {}  // takes the descriptor over
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // A folder named by the host's own configuration (links on the way followed: the user chose
    // the path). Invalid on failure, errno set.
    static Folder openPath(const std::string& path);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The folder at `names` beneath this one, each a single component ("." and ".." refused), none
    // a link. Any depth: the walk is cut into pieces the kernel takes. Invalid on failure, errno
    // set (ELOOP or ENOTDIR when a component is a link or not a folder).
    Folder open(const std::vector<std::string_view>& names) const;
    // The same, making missing folders on the way. With `exactMode`, every folder on the way gets
    // exactly that mode whatever the process's umask (for the host's private folders); without, new
    // folders get the usual 0777 less the umask.
    Folder make(const std::vector<std::string_view>& names,
                std::optional<mode_t> exactMode = std::nullopt) const;

    // This folder's own status.
    std::optional<EntryStatus> status() const;
    // The entry `name` (one component) as it is, a link not followed; none when missing.
    std::optional<EntryStatus> status(std::string_view name) const;
    // The entries of this folder, "." and ".." left out, each with its status (read without
    // following links; an entry gone meanwhile is left out). Names in directory order.
    std::optional<std::vector<std::pair<std::string, EntryStatus>>> entries() const;

    // An existing regular file opened for reading (-1 when it is a link or anything else).
    int openFile(std::string_view name) const;
    // A new file opened for writing with `mode` set exactly (-1 when the name exists, even as a
    // dangling link).
    int createFile(std::string_view name, mode_t mode) const;
    // A new folder (the usual 0777 less the umask); false when the name exists.
    bool makeFolder(std::string_view name) const;
    // Removes the entry `name` if it is not a folder (a link goes, not what it points to).
    bool removeFile(std::string_view name) const;
    // Removes the entry `name` and, for a folder, everything in it, walking by descriptor (no link
    // followed, any depth, a bounded number of descriptors). True when nothing is left of it.
    bool removeTree(std::string_view name) const;
    // Removes everything inside this folder, keeping it.
    bool empty() const;

  private:
    int fd_ = -1;
};

// Renames from/fromName to to/toName; with `replace` false the rename fails when toName exists
// (anything, a link included). Fails with errno EXDEV across file systems.
bool rename(const Folder& from, std::string_view fromName, const Folder& to,
            std::string_view toName, bool replace);

// Copies the open regular file `source` into `folder` as `name`: written under a fresh temporary
// name with `mode` and renamed into place (replacing what is there when `replace`), so a failure
// part-way leaves `name` as it was and no temporary file behind. Shares blocks with the source
// where the file system can (reflink), else copies in the kernel.
bool copyInto(int source, const Folder& folder, std::string_view name, bool replace, mode_t mode);

// A name no one else will pick: `prefix`, ".", and 16 random hex digits.
std::string uniqueName(std::string_view prefix);

// A file time as milliseconds since 1970, saturated at the ends of the 64-bit range instead of
// overflowing (`nanoseconds` from 0 to 999,999,999).
std::int64_t saturatedMilliseconds(std::int64_t seconds, std::int64_t nanoseconds);

// The status of an open file.
std::optional<EntryStatus> statusOf(int fd);

// At most `limit` bytes of the regular file at `path`, opened without following a link in its
// last component and without waiting (a pipe, a device or a link gives none): for files whose
// path comes from a peer that may name anything.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit);
// At most `limit` bytes read from `fd` from where it stands to its end; none on a read error.
std::optional<std::string> readUpTo(int fd, std::size_t limit);

// A file a peer named by path, opened for reading only when it can be trusted to hold plain
// bytes: it lies beneath `container` (resolved beneath the container's open descriptor, no
// symbolic link and no other mount on the way), it is a regular file (opened without waiting, so
// a pipe, a device or a socket fails at once), it is on a disk file system (not procfs, sysfs, a
// FUSE mount or another pseudo file system), it belongs to this user (or root) and neither group
// nor others may write it. `container` itself is the user's choice: links on its own path are
// followed. On refusal `fd` is -1 and `refused` says why (for a log line).
struct PeerFile {
    int fd = -1;
    std::string refused;
};
PeerFile openPeerFile(const std::string& container, const std::string& path);

// Walks the tree beneath `root` depth first, in directory order. `visit` gets each entry with the
// folder holding it and its depth (1 for the entries of `root`), and says whether to go into a
// folder; `leave` gets a folder entry again after its contents. Links are never followed and at
// most a few dozen descriptors are open at any depth: deeper, the walk climbs back through ".."
// and checks it arrives where it came from. A folder that cannot be read, or that was swapped
// since it was looked at, is left out (visited, its contents not) and the walk goes on; a
// folder on the way back up that was moved meanwhile ends the walk. False when anything was left
// out or the walk ended early.
using WalkVisit = std::function<bool(const Folder& parent, const std::string& name,
                                     const EntryStatus&, int depth)>;
using WalkLeave = std::function<void(const Folder& parent, const std::string& name, int depth)>;
bool walkTree(const Folder& root, const WalkVisit& visit, const WalkLeave& leave = {});

}  // namespace platform::posix
