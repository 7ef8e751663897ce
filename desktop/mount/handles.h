#pragma once

// One open of a file by the kernel (`fi->fh`): its own descriptor on the bytes it opened, so an
// open reads one version from open to close, however newer the bytes the mount holds since. Only
// a working copy made while the file is open moves the handles reading the bytes it was copied
// from onto it, so every reader sees what is written (as on a local disk).
//
// Threads: made by an open (a FUSE worker, or the mount's queue after a fetch), used by reads and
// writes on FUSE workers, let go of by release. `file` is guarded by the mount's table lock (a
// working copy may swap it); `ino` and `write` never change.

#include <fuse_lowlevel.h>

#include <memory>

#include "held.h"

namespace qeldrive::mount {

struct Handle {
    fuse_ino_t ino = 0;
    bool write = false;
    std::shared_ptr<OpenFile> file;  // under the table lock
    // The kernel may hold a size the item gave, not the bytes': reads go past it to the bytes
    // (direct I/O), and an O_APPEND write goes to the end of the bytes, whatever offset the
    // kernel computed from its size.
    bool direct = false;
    bool append = false;
};

// A folder's entries as they were when it was opened, served by offset.
struct DirHandle {
    struct Entry {
        std::string name;
        fuse_ino_t ino;
        mode_t mode;
    };
    std::vector<Entry> entries;
};

}  // namespace qeldrive::mount
