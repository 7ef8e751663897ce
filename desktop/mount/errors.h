#pragma once

// What a file-system call answers for an error the extension handed back: one table, so every
// operation of the mount reports the same failure the same way.

#include "platform/error.h"

namespace qeldrive::mount {

// The errno for `error`; EIO for anything the table does not name.
int errnoFor(const platform::Error& error);

}  // namespace qeldrive::mount
