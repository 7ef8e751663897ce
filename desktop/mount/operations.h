#pragma once

// The operation table handed to libfuse: each entry turns a kernel request into a call of the
// file system and its end into the reply. Nothing else lives there.

#include <fuse_lowlevel.h>

namespace qeldrive::mount {

// The table; the session's userdata is the FileSystem.
const fuse_lowlevel_ops& operations();

}  // namespace qeldrive::mount
