#pragma once

// File operations that never follow a symbolic link in the last component, for a host that
// writes into folders its clients can also write to.

#include <string>
#include <vector>

namespace platform::posix {

// Copies the regular file `source` to `dest`, which must not exist yet: `dest` is created afresh
// (never opened through a link planted there) and `source` is refused when it is a link or not a
// regular file. On failure nothing is left at `dest`.
bool copyToNewFile(const std::string& source, const std::string& dest);

// Moves the entry `name` of the folder base/folders[0]/folders[1]/... to `dest` (same file
// system). Each folder after `base` is opened without following a link, and the move is made from
// the opened folder, so swapping a folder on the way for a link between checks and move cannot
// redirect it. False when a folder is missing or a link, or the move fails.
bool moveOutOf(const std::string& base, const std::vector<std::string>& folders,
               const std::string& name, const std::string& dest);

}  // namespace platform::posix
