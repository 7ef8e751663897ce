#include "platform/files.h"

#include <cerrno>
#include <filesystem>

namespace platform {

namespace fs = std::filesystem;

URL URL::appendingPathComponent(std::string_view component) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    return URL(std::move(path));
}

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

namespace files {

std::optional<Error> copyItem(const URL& from, const URL& to) {
    std::error_code ec;
    const fs::file_status source = fs::status(from.path(), ec);
    if (ec) return cocoaFileError(ec, true);
    // symlink_status: a dangling link at the destination is something in the way as well.
    const fs::file_status target = fs::symlink_status(to.path(), ec);
    if (fs::exists(target))
        return cocoaFileError(std::make_error_code(std::errc::file_exists), false);
    if (ec && ec != std::errc::no_such_file_or_directory) return cocoaFileError(ec, false);
    ec.clear();
    if (fs::is_directory(source)) {
        fs::copy(from.path(), to.path(), fs::copy_options::recursive, ec);
    } else {
        fs::copy_file(from.path(), to.path(), fs::copy_options::none, ec);
    }
    if (ec) {
        // The copy writes under the final name, so a failure part-way would leave a truncated
        // file there. Something that appeared at the name meanwhile is not ours to remove.
        if (ec != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove_all(to.path(), ignored);
        }
        return cocoaFileError(ec, false);
    }
    return std::nullopt;
}

std::optional<Error> createDirectory(const URL& url, bool withIntermediateDirectories) {
    std::error_code ec;
    if (withIntermediateDirectories) {
        fs::create_directories(url.path(), ec);
    } else if (!fs::create_directory(url.path(), ec) && !ec) {
        ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return cocoaFileError(ec, false);
    return std::nullopt;
}

std::optional<Error> removeItem(const URL& url) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(url.path(), ec);
    if (ec) return cocoaFileError(ec, false);
    if (!fs::exists(status)) {
        return cocoaFileError(std::make_error_code(std::errc::no_such_file_or_directory), false);
    }
    fs::remove_all(url.path(), ec);
    if (ec) return cocoaFileError(ec, false);
    return std::nullopt;
}

}  // namespace files

}  // namespace platform
