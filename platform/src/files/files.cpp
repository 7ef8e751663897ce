#include "platform/files.h"
#include "platform/foundation.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

Error cocoaFileError(std::error_code ec, bool reading) {
    auto is = [&](std::errc e) { return ec == std::make_error_condition(e); };
    std::int64_t code;
    if (reading) {
        if (is(std::errc::no_such_file_or_directory) || is(std::errc::not_a_directory)) {
            code = fileReadNoSuchFileError;
        } else if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted)) {
            code = fileReadNoPermissionError;
        } else {
            code = fileReadUnknownError;
        }
    } else if (is(std::errc::no_such_file_or_directory)) {
        code = fileNoSuchFileError;
    } else if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted)) {
        code = fileWriteNoPermissionError;
    } else if (is(std::errc::file_exists)) {
        code = fileWriteFileExistsError;
    } else if (is(std::errc::no_space_on_device) ||
               (ec.category() == std::system_category() && ec.value() == EDQUOT)) {
        code = fileWriteOutOfSpaceError;
    } else if (is(std::errc::read_only_file_system)) {
        code = fileWriteVolumeReadOnlyError;
    } else {
        code = fileWriteUnknownError;
    }
    return Error{std::string(cocoaErrorDomain), code, {}};
}

namespace {

// Where a copy went wrong: the system's error, and whether it came from reading the source.
struct CopyFailure {
    std::error_code code;
    bool reading;
};

// The error opening `path` for reading gives, or none when it opens.
std::error_code openForReading(const fs::path& path) {
    // Non-blocking, in case something other than a regular file has taken the name meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::system_category());
    ::close(fd);
    return {};
}

// The folders copied so far with the permissions of their sources. They get them once everything
// is in: a read-only folder could be neither filled nor, after a failure, emptied.
using FolderPermissions = std::vector<std::pair<fs::path, fs::perms>>;

// Copies `from`, of the given kind, to the new name `to`. Links inside folders are copied as
// links, as Foundation copies them, so nothing outside the source is read. `made` is set once
// something at `to` is this copy's own.
std::optional<CopyFailure> copyEntry(const fs::path& from, const fs::path& to, fs::file_status kind,
                                     bool& made, FolderPermissions& folders) {
    std::error_code ec;
    if (fs::is_symlink(kind)) {
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return CopyFailure{ec, true};
        fs::create_symlink(target, to, ec);
        if (ec) return CopyFailure{ec, false};
        made = true;
        return std::nullopt;
    }
    if (fs::is_directory(kind)) {
        fs::directory_iterator entry(from, ec);
        if (ec) return CopyFailure{ec, true};
        if (!fs::create_directory(to, ec)) {
            return CopyFailure{ec ? ec : std::make_error_code(std::errc::file_exists), false};
        }
        made = true;
        folders.emplace_back(to, kind.permissions());
        for (; entry != fs::directory_iterator(); entry.increment(ec)) {
            const fs::file_status status = entry->symlink_status(ec);
            if (ec) return CopyFailure{ec, true};
            bool inner = false;
            if (auto failure =
                    copyEntry(entry->path(), to / entry->path().filename(), status, inner, folders))
                return failure;
        }
        if (ec) return CopyFailure{ec, true};
        return std::nullopt;
    }
    if (fs::is_regular_file(kind)) {
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (!ec) {
            made = true;
            return std::nullopt;
        }
        // Something that took the name meanwhile is not ours; anything else may have left a
        // truncated file.
        made = ec != std::errc::file_exists;
        // The copy's error does not say which side failed: a source that cannot be opened is a
        // failure to read it.
        if (std::error_code unreadable = openForReading(from)) return CopyFailure{unreadable, true};
        return CopyFailure{ec, false};
    }
    // Sockets, pipes and devices have no contents to copy.
    return CopyFailure{std::make_error_code(std::errc::not_supported), true};
}

// Nothing may throw across the platform boundary. The operations here ask for error codes, but
// the library can still throw from inside them (a recursive copy iterating a folder has), so
// what it throws becomes an error like any other.
template <class F>
std::optional<Error> writing(F&& operation) {
    try {
        std::error_code ec = operation();
        if (ec) return cocoaFileError(ec, false);
        return std::nullopt;
    } catch (const fs::filesystem_error& e) {
        return cocoaFileError(e.code(), false);
    }
}

}  // namespace

namespace files {

std::optional<Error> copyItem(const URL& from, const URL& to) {
    std::error_code ec;
    bool made = false;
    std::optional<CopyFailure> failure;
    try {
        // The source itself is followed when it is a link: it is the file handed over.
        const fs::file_status source = fs::status(from.path(), ec);
        if (ec) return cocoaFileError(ec, true);
        // symlink_status: a dangling link at the destination is something in the way as well.
        const fs::file_status target = fs::symlink_status(to.path(), ec);
        if (fs::exists(target))
            return cocoaFileError(std::make_error_code(std::errc::file_exists), false);
        if (ec && ec != std::errc::no_such_file_or_directory) return cocoaFileError(ec, false);
        FolderPermissions folders;
        failure = copyEntry(from.path(), to.path(), source, made, folders);
        // Innermost first: a parent that can no longer be passed through would hide the rest.
        for (auto folder = folders.rbegin(); !failure && folder != folders.rend(); ++folder) {
            fs::permissions(folder->first, folder->second, fs::perm_options::replace, ec);
            if (ec) failure = CopyFailure{ec, false};
        }
    } catch (const fs::filesystem_error& e) {
        failure = CopyFailure{e.code(), false};
    }
    if (!failure) return std::nullopt;
    if (made) {
        // The copy writes under the final name, so a failure part-way would leave a partial copy
        // there.
        std::error_code ignored;
        try {
            fs::remove_all(to.path(), ignored);
        } catch (const fs::filesystem_error&) {
        }
    }
    return cocoaFileError(failure->code, failure->reading);
}

std::optional<Error> createDirectory(const URL& url, bool withIntermediateDirectories) {
    return writing([&] {
        std::error_code ec;
        // A group container is the user's alone, and so is every folder made in it, whatever the
        // umask; one another user could reach is not used.
        if (withIntermediateDirectories && insideGroupContainer(url.path())) {
            if (preparePrivateFolder(url.path()))
                return std::make_error_code(std::errc::permission_denied);
            return ec;
        }
        if (withIntermediateDirectories) {
            fs::create_directories(url.path(), ec);
        } else if (!fs::create_directory(url.path(), ec) && !ec) {
            ec = std::make_error_code(std::errc::file_exists);
        }
        return ec;
    });
}

std::optional<Error> moveItem(const URL& from, const URL& to) {
    return writing([&] {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from.path(), ec)))
            return std::make_error_code(std::errc::no_such_file_or_directory);
        // A plain rename would replace what is at `to`, also what appears there after a check;
        // refuse instead, as the file manager does, in the same step as the move.
        if (::renameat2(AT_FDCWD, from.path().c_str(), AT_FDCWD, to.path().c_str(),
                        RENAME_NOREPLACE) != 0)
            return std::error_code(errno, std::generic_category());
        return std::error_code();
    });
}

std::optional<Error> removeItem(const URL& url) {
    return writing([&] {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(url.path(), ec);
        if (ec) return ec;
        if (!fs::exists(status)) return std::make_error_code(std::errc::no_such_file_or_directory);
        fs::remove_all(url.path(), ec);
        return ec;
    });
}

std::vector<std::string> filesOpenIn(const URL& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path wanted = fs::canonical(folder.path(), ec);
    if (ec) return out;
    if (!wanted.has_filename()) wanted = wanted.parent_path();  // a trailing slash
    // Each descriptor of this process is a link to what it has open.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(it->path(), linkError);
        if (!linkError && target.is_absolute() && target.parent_path() == wanted)
            out.push_back(target.string());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace files

}  // namespace platform
