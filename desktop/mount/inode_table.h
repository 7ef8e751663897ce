#pragma once

// The inode table: inode numbers for the framework's item identifiers (inode 1 is the root
// container), each node's place (parent and name) and the kernel's lookup count. A node also
// carries one record per concern, each read and written only by the file named beside it.
//
// Threads: every thread of the mount reaches it, always under the file system's table lock (the
// table is GUARDED_BY it in file_system.h, so the compiler checks); it has no lock of its own.

#include <fuse_lowlevel.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "held.h"
#include "in_flight.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "status.h"

namespace qeldrive::mount {

inline constexpr fuse_ino_t rootIno = FUSE_ROOT_ID;

struct Handle;

// directory_cache.cpp: a folder's children as last listed, and its listing in flight.
struct Folder {
    bool listed = false;
    std::map<std::string, fuse_ino_t> children;
    InFlight<Done> listing;
    std::uint64_t listingSince = 0;              // the deletions counted when the listing began
    platform::fileprovider::Items laterUpdated;  // changes heard of while being listed
    std::vector<platform::fileprovider::ItemIdentifier> laterDeleted;
    std::uint64_t childrenChanged = 1, kernelListing = 0;
};

// contents.cpp: the bytes held and the fetch in flight.
struct Contents {
    std::shared_ptr<Held> held;
    std::uint64_t kernelTag = 0;  // the tag of the bytes the kernel's page cache holds
    bool stale = false;           // a newer version exists: the next open fetches it
    InFlight<Done> fetch;
};

// handles.cpp: the kernel's opens of the file.
struct Opens {
    int count = 0, writers = 0;
    int opening = 0;  // opens waiting for the bytes (fetched, or copied for writing)
    std::set<Handle*> handles;
};

// write_back.cpp: the working copy's state and its upload in flight.
struct Writes {
    std::int64_t size = 0;  // of a working copy
    timespec mtime{};       // of a working copy
    bool dirty = false;
    // The waiters are fsync calls: for the upload on its way, or (written since) the next one.
    InFlight<Done> upload;
    // The version the working copy was made from: what the host is told its changes are on top
    // of, however newer the item the mount has heard of since.
    std::optional<platform::fileprovider::ItemVersion> base;
    // What a new file was created as, to follow a rename made while it was being created.
    std::string sentName;
    std::optional<platform::fileprovider::ItemIdentifier> sentParent;
    // The folder of a new file, by identifier: it is sent there even when the kernel has let go
    // of the folder's node meanwhile.
    std::optional<platform::fileprovider::ItemIdentifier> parentId;
    // A creation was sent and its answer lost (failed, or a mount before this one was killed):
    // the host may have made it, so its folder is asked before it is sent again.
    bool mayExist = false;
    std::int64_t sentSize = 0;
    // A digest of the bytes that creation sent, when known (nothing was written between its send
    // and its failure): what the host's file is compared with, however often it is written since.
    std::optional<std::uint64_t> sentDigest;
    // Created on the host where it was sent, and moved since: the host is being told (its
    // listings and changes still show it there until then; the mount shows it where it is).
    bool following = false;
    std::uint64_t journalKey = 0;  // its entry in the journal, while one is pending
    // A modification time the user set (utimensat), and the content version it is shown for
    // (empty: the working copy's, until it is sent); the host keeps its own time.
    std::optional<timespec> setMtime;
    std::string setMtimeFor;
    std::int64_t pendingSince = 0;  // when the entry was first recorded (seconds since the epoch)
    std::string recordedPath;       // where the entry says it is, until its folder is known
};

struct Node {
    fuse_ino_t ino = 0;
    std::optional<platform::fileprovider::ItemIdentifier> id;  // none: not created on the host yet
    platform::fileprovider::ItemPointer item;  // the extension's latest item; null for a new file
    fuse_ino_t parent = 0;                     // 0: in no folder the mount knows
    std::string name;
    bool folder = false;
    std::uint64_t lookups = 0;  // the kernel's references
    bool removed = false;       // deleted, still open
    bool deleting = false;      // the mount itself is deleting it
    std::uint64_t updates = 0;  // how often the item changed, to tell a fetch's item is old

    Folder dir;
    Contents data;
    Opens opens;
    Writes writes;

    bool working() const { return data.held && data.held->working; }
};

// What outlives a node the kernel let go of, by item: its bytes held (the same version: checked
// against the item when the node is made again) and a time the user set on them.
struct Kept {
    std::shared_ptr<Held> held;
    std::string name;  // for the materialized set
    std::uint64_t kernelTag = 0;
    std::optional<timespec> setMtime;
    std::string setMtimeFor;
};

class InodeTable {
  public:
    InodeTable();

    Node* find(fuse_ino_t ino);
    Node& at(fuse_ino_t ino) { return nodes_.at(ino); }
    Node* find(const platform::fileprovider::ItemIdentifier& id);
    // A new node, with a new number (or the one `id` had before); `id` indexed when given.
    Node& make(std::optional<platform::fileprovider::ItemIdentifier> id);
    // `n` is known by `id` from now on (a new file created on the host).
    void index(Node& n, const platform::fileprovider::ItemIdentifier& id);
    // `n` is no longer known by its identifier (deleted); the node stays.
    void unindex(Node& n);
    // Lets go of the node; an item keeps its number, and what `kept` says (bytes, a time).
    void erase(fuse_ino_t ino, std::unique_ptr<Kept> kept = nullptr);
    // The bytes kept for an item whose node is gone, if any; `drop` lets go of them.
    Kept* kept(const platform::fileprovider::ItemIdentifier& id);
    void dropKept(const platform::fileprovider::ItemIdentifier& id);
    template <class F>
    void eachKept(F f) const {
        for (const auto& [id, r] : retired_)
            if (r.kept && r.kept->held) f(id, *r.kept);
    }
    void clear();

    std::unordered_map<fuse_ino_t, Node>& nodes() { return nodes_; }

  private:
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::unordered_map<platform::fileprovider::ItemIdentifier, fuse_ino_t> byId_;
    // The numbers of items whose nodes were let go of: an item keeps its inode number for the
    // mount's life (`git status` compares them), at one identifier, number and pointer per item
    // ever seen; what else is kept (held bytes, a time set) is bounded by the budget of held
    // bytes, which evicts it.
    struct Retired {
        fuse_ino_t ino = 0;
        std::unique_ptr<Kept> kept;
    };
    std::unordered_map<platform::fileprovider::ItemIdentifier, Retired> retired_;
    fuse_ino_t nextIno_ = rootIno + 1;
};

}  // namespace qeldrive::mount
