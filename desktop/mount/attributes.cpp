// What the kernel is shown of a node: its capabilities as errors, its attributes, its entry.
// Runs under the table lock, on whichever thread answers the request.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "file_system.h"
#include "items.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;

namespace {
constexpr std::string_view contentsAttribute = "user.qeldrive.contents";
constexpr std::string_view pinnedAttribute = "user.qeldrive.pinned";

double seconds(std::chrono::milliseconds ms) {
    return static_cast<double>(ms.count()) / 1000.0;
}
}  // namespace

std::uint64_t FileSystem::caps(const Node& n) const {
    if (!n.id)
        return fp::rawValue(
            fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting |
            fp::ItemCapabilities::allowsRenaming | fp::ItemCapabilities::allowsReparenting |
            fp::ItemCapabilities::allowsDeleting);
    if (!n.item) return n.ino == rootIno ? 3 : 1;
    return capabilityBits(n.item);
}

int FileSystem::refuse(const Node& n, fp::ItemCapabilities what) const {
    if (caps(n) & fp::rawValue(what)) return 0;
    return readOnly_ ? EROFS : EACCES;
}

struct stat FileSystem::attributes(const Node& n) const {
    struct stat st {};
    st.st_ino = n.ino;
    const bool writable = caps(n) & fp::rawValue(fp::ItemCapabilities::allowsWriting);
    if (n.folder) {
        st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (writable ? 0644 : 0444);
        st.st_nlink = n.removed ? 0 : 1;
    }
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (n.working()) {
        st.st_size = n.writes.size;
        st.st_mtim = n.writes.mtime;
    } else if (n.item) {
        // Once the bytes are here they say how many there are, whatever the item says.
        st.st_size = n.folder      ? 0
                     : n.data.held ? n.data.held->size
                                   : shownSize(n.item->documentSize());
        st.st_mtim = timespecOf(n.item->contentModificationDate());
        if (n.writes.setMtime && !n.writes.setMtimeFor.empty() &&
            n.writes.setMtimeFor == contentVersionOf(n.item))
            st.st_mtim = *n.writes.setMtime;
    }
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    if (n.item && n.item->creationDate() && !n.working()) {
        st.st_ctim = timespecOf(n.item->creationDate());
    }
    st.st_blksize = 4096;
    // Only bytes on this machine take room here: `du` tells what is downloaded.
    st.st_blocks = n.data.held ? blocksFor(st.st_size) : 0;
    return st;
}

fuse_entry_param FileSystem::entry(Node& n) {
    fuse_entry_param e{};
    e.ino = n.ino;
    e.generation = 1;
    e.attr = attributes(n);
    e.attr_timeout = e.entry_timeout = seconds(options_.cacheTimeout);
    ++n.lookups;
    return e;
}

fuse_entry_param FileSystem::negativeEntry() const {
    fuse_entry_param e{};
    e.entry_timeout = seconds(options_.cacheTimeout);
    return e;
}

Status FileSystem::getattr(fuse_ino_t ino, struct stat& st) {
    MutexLock lock(mutex_);
    Node* n = node(ino);
    if (!n) return ENOENT;
    st = attributes(*n);
    return {};
}

std::vector<fuse_ino_t> FileSystem::entriesPlus(
    const DirHandle& dir, std::size_t from,
    const std::function<bool(std::size_t, const fuse_entry_param&)>& add) {
    std::vector<fuse_ino_t> counted;
    MutexLock lock(mutex_);
    for (std::size_t i = from; i < dir.entries.size(); ++i) {
        Node* n = i < 2 ? nullptr : node(dir.entries[i].ino);
        fuse_entry_param e{};
        if (n) {
            e = entry(*n);
        } else {
            e.attr.st_ino = dir.entries[i].ino;
            e.attr.st_mode = dir.entries[i].mode;
        }
        if (!add(i, e)) {
            if (n) --n->lookups;  // not handed over
            break;
        }
        if (n) counted.push_back(n->ino);
    }
    return counted;
}

std::string FileSystem::xattrNames(fuse_ino_t ino) {
    MutexLock lock(mutex_);
    Node* n = node(ino);
    std::string names;
    if (n && n->item) (names += pinnedAttribute) += '\0';
    if (n && !n->folder && (n->item || n->data.held)) (names += contentsAttribute) += '\0';
    return names;
}

Status FileSystem::getxattr(fuse_ino_t ino, const std::string& name, std::string& value) {
    MutexLock lock(mutex_);
    Node* n = node(ino);
    if (!n) return ENOENT;
    if (name == contentsAttribute && !n->folder && (n->item || n->data.held)) {
        // Whether the file's bytes are on this machine (fetched, or a working copy): told from
        // what the mount holds, never by fetching, so a file manager may ask of every file.
        value = n->data.held ? "downloaded" : "cloud";
        return {};
    }
    if (name != pinnedAttribute || !n->item) {
        // Only the mount's own names are kept. Anything else is "not supported", which tells
        // programs such as ls(1) to stop asking for ACLs and security labels on this file
        // system, rather than one round trip per file for each.
        return name.starts_with("user.qeldrive.") ? ENODATA : ENOTSUP;
    }
    bool pinned = false;
    if (auto info = n->item->userInfo()) {
        auto it = info->find("pinned");
        if (it != info->end() && std::holds_alternative<bool>(it->second))
            pinned = std::get<bool>(it->second);
    }
    value = pinned ? "true" : "false";
    return {};
}

}  // namespace qeldrive::mount
