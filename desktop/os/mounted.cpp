#include "mounted.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/foundation.h"

namespace qeldrive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view suffix = ".mount";
// A record is two short lines; anything longer is not one.
constexpr off_t maxRecordBytes = 8192;

bool isRecordName(std::string_view name) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
    const auto stem = name.substr(0, name.size() - suffix.size());
    return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when whoever wrote the record still holds it: its lock cannot be taken.
bool held(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The record's fields, or none when it is not a well-formed record.
std::optional<MountedDomain> parse(const std::string& text) {
    constexpr std::string_view domainKey = "domain ", folderKey = "folder ";
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string::npos || lineEnd + 1 >= text.size() || !text.ends_with('\n'))
        return std::nullopt;
    const std::string_view first(text.data(), lineEnd);
    const std::string_view second(text.data() + lineEnd + 1, text.size() - lineEnd - 2);
    if (!first.starts_with(domainKey) || !second.starts_with(folderKey)) return std::nullopt;
    MountedDomain m{std::string(first.substr(domainKey.size())),
                    fs::path(std::string(second.substr(folderKey.size())))};
    if (m.domain.empty() || m.domain.find('/') != std::string::npos || m.domain == "." ||
        m.domain == ".." || !m.folder.is_absolute() || m.folder != m.folder.lexically_normal() ||
        m.folder.string().find('\n') != std::string::npos || m.folder == m.folder.root_path())
        return std::nullopt;
    return m;
}

bool readAll(int fd, std::string& out) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > static_cast<std::size_t>(maxRecordBytes)) return false;
    }
}

// Opens the records' folder without following a link; -1 when it is missing or not private.
int openFolder(const fs::path& container) {
    const int fd =
        ::open(mountedFolder(container).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Calls `each(name, fd)` for every record file of this user's in the folder, opened for reading.
template <typename Each>
void forEachRecord(int dirFd, Each each) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (isRecordName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size <= maxRecordBytes)
            each(name, fd, st);
        ::close(fd);
    }
}

}  // namespace

fs::path mountedFolder(const fs::path& container) {
    return container / "Mounted";
}

std::unique_ptr<MountRecord> MountRecord::publish(const fs::path& container,
                                                  const std::string& domain, const fs::path& folder,
                                                  std::string& error) {
    const std::string text = "domain " + domain + "\nfolder " + folder.string() + "\n";
    if (!parse(text)) {
        error = "cannot record " + folder.string() + " as where " + domain + " is shown";
        return nullptr;
    }
    if (auto refused = platform::preparePrivateFolder(mountedFolder(container))) {
        error = *refused;
        return nullptr;
    }
    const int dirFd = openFolder(container);
    if (dirFd < 0) {
        error = "cannot open " + mountedFolder(container).string();
        return nullptr;
    }
    // Records of mounts that are gone: a name is only reused by a process of the same number,
    // which writes its own record under it anyway.
    forEachRecord(dirFd, [&](const std::string& name, int fd, const struct stat& st) {
        if (held(fd)) return;
        struct stat now {};
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            ::unlinkat(dirFd, name.c_str(), 0);
    });
    const std::string name = std::to_string(::getpid()) + std::string(suffix);
    const std::string temporary = "." + name + ".new";
    ::unlinkat(dirFd, temporary.c_str(), 0);
    const int fd = ::openat(dirFd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool good = fd >= 0;
    // Locked before it has its name: nobody ever sees the record of a live mount unlocked.
    good = good && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    good = good && ::fchmod(fd, 0600) == 0;
    good = good && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    good = good && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0;
    if (!good) {
        error = "cannot write " + (mountedFolder(container) / name).string();
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd, temporary.c_str(), 0);
        ::close(dirFd);
        return nullptr;
    }
    ::fsync(dirFd);
    ::close(dirFd);
    return std::unique_ptr<MountRecord>(new MountRecord(mountedFolder(container) / name, fd));
}

MountRecord::~MountRecord() {
    // Only the file this record still is: removed before the lock goes, so no reader finds it
    // unlocked in between.
    struct stat mine {
    }, there{};
    if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
        mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
        ::unlink(path_.c_str());
    ::close(fd_);
}

std::vector<MountedDomain> mountedDomains(const fs::path& container) {
    std::vector<MountedDomain> out;
    const int dirFd = openFolder(container);
    if (dirFd < 0) return out;
    forEachRecord(dirFd, [&](const std::string&, int fd, const struct stat&) {
        if (!held(fd)) return;
        std::string text;
        if (!readAll(fd, text)) return;
        if (auto m = parse(text)) out.push_back(std::move(*m));
    });
    ::close(dirFd);
    return out;
}

}  // namespace qeldrive
