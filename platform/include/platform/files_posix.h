#pragma once

// File operations that never follow a symbolic link in the last component, for a host that
// writes into folders its clients can also write to.

#include <string>

namespace platform::posix {

// Copies the regular file `source` to `dest`, which must not exist yet: `dest` is created afresh
// (never opened through a link planted there) and `source` is refused when it is a link or not a
// regular file. On failure nothing is left at `dest`.
bool copyToNewFile(const std::string& source, const std::string& dest);

}  // namespace platform::posix
