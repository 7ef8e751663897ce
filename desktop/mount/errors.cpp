/*
 * Turns an error's domain and code into an errno: POSIX codes in range pass straight through, and
 * the rest are looked up by domain and code together.
 */
#include "errors.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/fileprovider/errors.h"
#include "platform/files.h"

namespace qeldrive::mount {

namespace {

// `domain` only views its text, so a row needs a string that outlives the table.
struct Row {
    std::string_view domain;
    std::int64_t code;
    int error;
};

constexpr std::string_view fileProvider = platform::fileprovider::fileProviderErrorDomain;
constexpr std::string_view cocoa = platform::cocoaErrorDomain;

// Scanned from the top, so a second row for the same pair would never be reached.
constexpr Row table[] = {
    {fileProvider, -1005, ENOENT},     // no such item
    {fileProvider, -1000, EACCES},     // not authenticated
    {fileProvider, -1004, EHOSTDOWN},  // server unreachable: the host app is not there
    {fileProvider, -1003, EDQUOT},     // insufficient quota
    {fileProvider, -1001, EEXIST},     // filename collision
    {fileProvider, -2010, EPERM},      // excluded from sync
    {cocoa, platform::fileWriteNoPermissionError, EACCES},
    {cocoa, platform::fileReadNoPermissionError, EACCES},
    {cocoa, platform::fileWriteVolumeReadOnlyError, EROFS},
    {cocoa, platform::fileWriteOutOfSpaceError, ENOSPC},
    {cocoa, platform::fileWriteFileExistsError, EEXIST},
    {cocoa, platform::fileNoSuchFileError, ENOENT},
    {cocoa, platform::fileReadNoSuchFileError, ENOENT},
};

}  // namespace

int errnoFor(const platform::Error& error) {
    // The bounds keep 0, which would read as success, and negative codes from being returned, and
    // make the narrowing cast lossless: 13 comes back as 13, while 0 or 4096 goes on to the table.
    if (error.domain == "NSPOSIXErrorDomain" && error.code > 0 && error.code < 4096) {
        return static_cast<int>(error.code);
    }
    for (const Row& row : table) {
        if (row.domain == error.domain && row.code == error.code) return row.error;
    }
    return EIO;
}

}  // namespace qeldrive::mount
