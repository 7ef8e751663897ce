#pragma once

// Stand-ins for Foundation's file URLs and the file-manager operations the file provider uses:
// copy, create directories and remove. Failures come back as errors of the Cocoa domain:
//
//   reading the source:  no such file 260, no permission 257, anything else 256
//   writing:             no such file 4, no permission 513, exists 516, out of space 640,
//                        read-only volume 642, anything else 512
//
// with an empty user info, as everything handed to the framework carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/url.h"

namespace platform {

inline constexpr std::int64_t fileNoSuchFileError = 4;
inline constexpr std::int64_t fileReadUnknownError = 256;
inline constexpr std::int64_t fileReadNoPermissionError = 257;
inline constexpr std::int64_t fileReadNoSuchFileError = 260;
inline constexpr std::int64_t fileWriteUnknownError = 512;
// fileWriteNoPermissionError (513) lives in error.h: the error mapping uses it as well.
inline constexpr std::int64_t fileWriteFileExistsError = 516;
inline constexpr std::int64_t fileWriteOutOfSpaceError = 640;
inline constexpr std::int64_t fileWriteVolumeReadOnlyError = 642;

// The Cocoa file error for a system error met while reading (`reading`) or writing.
Error cocoaFileError(std::error_code code, bool reading);

namespace files {

// Copies the file or folder at `from` to `to`, which must not exist yet. `from` is followed when
// it is a link; links inside a folder are copied as links. What goes wrong reading the source is
// a read error, anything else a write error. On failure nothing is left at `to`.
std::optional<Error> copyItem(const URL& from, const URL& to);
// Makes the directory, with its missing parents when `withIntermediateDirectories`; a directory
// that already exists is no error then.
std::optional<Error> createDirectory(const URL& url, bool withIntermediateDirectories);
// Moves (renames) the file or folder at `from` to `to`, which must not exist yet and must be on
// the same volume: the name changes at once, so nothing is ever seen half-moved at `to`.
std::optional<Error> moveItem(const URL& from, const URL& to);
// Removes the file, or the folder with everything in it.
std::optional<Error> removeItem(const URL& url);
// The paths of the files directly in `folder` that this process holds open at this moment (a copy
// being written into it, say); other processes' files are never among them.
std::vector<std::string> filesOpenIn(const URL& folder);

}  // namespace files

}  // namespace platform
