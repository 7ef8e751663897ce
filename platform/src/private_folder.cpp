// Private folders: the group container and the folders made in it are the user's alone, whatever
// the umask, and one another user could have reached is refused rather than used.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "platform/foundation.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// The kernel's own bound on links followed in one lookup.
constexpr int maxLinks = 40;

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why another user could change what lies beneath the folder, or empty when no one can. A folder
// of root's with the sticky bit (as /tmp) passes above the last one: there only an entry's owner
// may rename or remove it, and what lies beneath is looked at in turn.
std::string untrusted(const struct stat& st, bool last) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    if (!last && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return {};
    return "is writable by other users (mode " + octal(st.st_mode) + ")";
}

std::deque<std::string> componentsOf(const fs::path& path) {
    std::deque<std::string> out;
    for (const auto& part : path.relative_path()) {
        const std::string p = part.string();
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

// What this system keeps directly in a group container: the host's sockets (and the folders they
// are made in before being moved into place), the extensions' staging, the host's own folders, the
// mount's working copies, and the drive when it has no home folder to go to.
bool containerEntry(std::string_view name) {
    static constexpr std::string_view names[] = {
        ".", "..", "provider.sock", "overlay.sock", "Provider", "Host", "Mount", "Drive"};
    for (auto n : names) {
        if (name == n) return true;
    }
    return name.starts_with(".qelsock-");
}

// Whether the folder open at `fd` holds nothing but a group container's own entries (or nothing):
// a folder only this system uses, whose mode is this system's to set.
bool holdsOnlyContainerEntries(int fd) {
    // A description of its own, so the walk leaves `fd` as it is.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    bool only = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!containerEntry(entry->d_name)) {
            only = false;
            break;
        }
    }
    if (errno != 0) only = false;
    ::closedir(dir);
    return only;
}

enum class Existing { tighten, tightenWhenContainer };

std::optional<std::string> prepare(const fs::path& given, Existing existing) {
    if (given.empty()) {
        return std::string(
            "no private place for the group container: none of XDG_DATA_HOME, HOME and "
            "XDG_RUNTIME_DIR is set");
    }
    std::error_code ec;
    const fs::path path = fs::absolute(given, ec).lexically_normal();
    if (ec) return "cannot tell where " + given.string() + " is: " + ec.message();
    const std::string name = path.string();
    auto refuse = [&](const std::string& at, const std::string& why) {
        return "refusing " + name + ": " + (at == name ? std::string() : at + " ") + why;
    };

    // Walked from the root one component at a time, each opened without following a link, so what
    // is checked is what is used; a link is followed only when its owner is the user or root.
    Descriptor dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return refuse("/", std::string("cannot be opened: ") + std::strerror(errno));
    std::string at = "/";
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return refuse("/", "cannot be looked at");
    std::deque<std::string> pending = componentsOf(path);
    if (pending.empty()) return refuse("/", "is no folder of the user's");
    if (auto why = untrusted(st, false); !why.empty()) return refuse("/", why);
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        const std::string next = at == "/" ? "/" + part : at + "/" + part;
        if (part == ".") continue;
        bool made = false;
        if (part != "..") {
            if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    return refuse(next,
                                  std::string("cannot be looked at: ") + std::strerror(errno));
                }
                // Made with no more than its final mode, so it is never open to others meanwhile;
                // then given that mode exactly, whatever the umask took.
                made = ::mkdirat(dir.get(), part.c_str(), 0700) == 0;
                if (!made && errno != EEXIST) {
                    return refuse(next, std::string("cannot be made: ") + std::strerror(errno));
                }
                if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return refuse(next, "vanished as it was made");
                }
            }
            if (S_ISLNK(st.st_mode)) {
                if (st.st_uid != ::geteuid() && st.st_uid != 0) {
                    return refuse(next, "is a symbolic link of another user's (uid " +
                                            std::to_string(st.st_uid) + ")");
                }
                if (++links > maxLinks) return refuse(next, "leads through too many links");
                char target[4096];
                const ssize_t n = ::readlinkat(dir.get(), part.c_str(), target, sizeof target);
                if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
                    return refuse(next, "is a link that cannot be read");
                }
                const fs::path to(std::string(target, static_cast<std::size_t>(n)));
                auto parts = componentsOf(to);
                for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                    pending.push_front(*it);
                if (to.is_absolute()) {
                    dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    at = "/";
                    if (dir.get() < 0) return refuse("/", "cannot be opened");
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) return refuse(next, "is not a folder");
        }
        Descriptor inside(
            ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inside.get() < 0) {
            return refuse(next, std::string("cannot be opened: ") + std::strerror(errno));
        }
        if (made && ::fchmod(inside.get(), 0700) != 0) {
            return refuse(next, std::string("cannot be made private: ") + std::strerror(errno));
        }
        if (::fstat(inside.get(), &st) != 0) return refuse(next, "cannot be looked at");
        if (auto why = untrusted(st, last); !why.empty()) return refuse(next, why);
        // The folder itself, when it is the user's, is for nobody else to read or enter either;
        // as a container, only when it holds nothing but a container's entries: a folder of other
        // things named as the container (the home folder, say) keeps the mode its user gave it.
        if (last && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
            (made || existing == Existing::tighten || holdsOnlyContainerEntries(inside.get())) &&
            ::fchmod(inside.get(), st.st_mode & 0700) != 0) {
            return refuse(next, std::string("cannot be made private: ") + std::strerror(errno));
        }
        dir = std::move(inside);
        at = part == ".." ? fs::path(at).parent_path().string() : next;
        if (at.empty()) at = "/";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> preparePrivateFolder(const fs::path& path) {
    return prepare(path, Existing::tighten);
}

std::optional<std::string> prepareContainerFolder(const fs::path& path) {
    return prepare(path, Existing::tightenWhenContainer);
}

std::optional<std::string> makeMissingFolders(const fs::path& given, unsigned mode) {
    std::error_code ec;
    const fs::path path = fs::absolute(given, ec).lexically_normal();
    if (ec || given.empty()) return "cannot tell where " + given.string() + " is";
    fs::path at = "/";
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        at /= part;
        if (::mkdir(at.c_str(), static_cast<mode_t>(mode)) == 0) {
            // Opened without following a link, so the mode goes to the folder just made.
            const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool set = fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
            if (fd >= 0) ::close(fd);
            if (!set) return "cannot set the mode of " + at.string();
        } else if (errno != EEXIST) {
            return "cannot make " + at.string() + ": " + std::strerror(errno);
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return path.string() + " is not a folder";
    }
    return std::nullopt;
}

}  // namespace platform
