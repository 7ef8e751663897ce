/*
 * Maps inode numbers to nodes and item identifiers to those numbers. Erasing a node that still
 * owns its identifier retires its number with any kept state; making a node for that identifier
 * later takes both back. A node erased without an identifier leaves nothing behind.
 */
#include "inode_table.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;

InodeTable::InodeTable() {
    Node& root = nodes_[rootIno];
    root.ino = rootIno;
    root.id = fp::ItemIdentifier::rootContainer();
    root.folder = true;
    root.lookups = 1;
    byId_.emplace(*root.id, rootIno);
}

Node* InodeTable::find(fuse_ino_t ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

Node* InodeTable::find(const fp::ItemIdentifier& id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : find(it->second);
}

Node& InodeTable::make(std::optional<fp::ItemIdentifier> id) {
    fuse_ino_t ino = 0;
    std::unique_ptr<Kept> kept;
    // With inode 7 retired for this identifier, 7 is used again and `nextIno_` does not move.
    if (auto was = id ? retired_.find(*id) : retired_.end(); was != retired_.end()) {
        ino = was->second.ino;  // its number again: the kernel has let go of the old node
        kept = std::move(was->second.kept);
        retired_.erase(was);
    } else {
        ino = nextIno_++;
    }
    Node& n = nodes_[ino];
    n.ino = ino;
    if (id) index(n, *id);
    if (kept) {
        n.data.held = std::move(kept->held);
        n.data.kernelTag = kept->kernelTag;
        n.writes.setMtime = kept->setMtime;
        n.writes.setMtimeFor = std::move(kept->setMtimeFor);
    }
    return n;
}

// An earlier identifier of `n` keeps its map entry, so unindex comes first when it changes.
void InodeTable::index(Node& n, const fp::ItemIdentifier& id) {
    n.id = id;
    byId_[id] = n.ino;
}

void InodeTable::unindex(Node& n) {
    if (!n.id) return;
    auto it = byId_.find(*n.id);
    // Another node may have been indexed under this identifier since; its entry must survive.
    if (it != byId_.end() && it->second == n.ino) byId_.erase(it);
    n.id.reset();
}

void InodeTable::erase(fuse_ino_t ino, std::unique_ptr<Kept> kept) {
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    if (it->second.id) {
        auto indexed = byId_.find(*it->second.id);
        if (indexed != byId_.end() && indexed->second == ino) {
            byId_.erase(indexed);
            retired_.insert_or_assign(*it->second.id, Retired{ino, std::move(kept)});
        }
    }
    nodes_.erase(it);
}

// Null also when the number was retired without state; the table keeps ownership.
Kept* InodeTable::kept(const fp::ItemIdentifier& id) {
    auto it = retired_.find(id);
    return it == retired_.end() ? nullptr : it->second.kept.get();
}

void InodeTable::dropKept(const fp::ItemIdentifier& id) {
    // The number stays retired, so the item still gets it back.
    if (auto it = retired_.find(id); it != retired_.end()) it->second.kept.reset();
}

// The root goes too, and `nextIno_` is not wound back.
void InodeTable::clear() {
    nodes_.clear();
    byId_.clear();
    retired_.clear();
}

}  // namespace qeldrive::mount
