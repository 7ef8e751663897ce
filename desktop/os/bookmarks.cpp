/*
 * Edits the GTK bookmarks file by reading it whole, changing the list of lines in memory and
 * putting a new file in its place. Adding and removing build the same line text and share one
 * path: open the folder, read, edit, write. The file and its folder are reached through directory
 * descriptors, so the folder that passed the ownership check is the one then read and written. A
 * failure travels up as text for the user, and an empty optional means success.
 */
#include "bookmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace qeldrive {

namespace fs = std::filesystem;

namespace {

// Owns one file descriptor and closes it on scope exit, so the many early returns below leak
// nothing. Copying is deleted because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Reads errno, so it must run right after the failed call, before anything else can change it.
std::string why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A folder only its owner (this user, or root above it) can change.
std::optional<std::string> checkFolder(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return why("cannot read " + name);
    if (st.st_uid != ::getuid() && st.st_uid != 0)
        return name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Write permission on a folder lets its holder rename or replace the entries in it, whatever
    // the modes of those entries. Mode 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return name + " is writable by other users";
    return std::nullopt;
}

// Reads every line of the bookmarks file (none there: no lines). `mode` gets its permissions.
std::optional<std::string> readLines(int dir, const std::string& name, const std::string& shown,
                                     std::vector<std::string>& lines, mode_t& mode) {
    // O_NOFOLLOW makes a link fail with ELOOP, which gets its own message below. O_NONBLOCK keeps
    // the open from hanging on a FIFO, which the regular-file check then refuses.
    Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return shown + " is a symbolic link: left alone";
        return why("cannot read " + shown);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return why("cannot read " + shown);
    if (!S_ISREG(st.st_mode)) return shown + " is not a regular file: left alone";
    if (st.st_uid != ::getuid()) return shown + " belongs to another user: left alone";
    // Checked before reading, since the whole file is held in memory; exactly 4 MiB still passes.
    if (st.st_size > (4 << 20)) return shown + " is larger than a bookmarks file can be";
    mode = st.st_mode & 07777;
    std::string all;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return why("cannot read " + shown);
        if (got == 0) break;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    // Splits at newlines without inventing an empty last line: "a\n\nb\n" gives "a", "" and "b",
    // and "a\nb" gives "a" and "b" although its last line is unterminated.
    while (start < all.size()) {
        const auto end = all.find('\n', start);
        lines.push_back(all.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Writes the lines to a temporary file in the same folder, since a rename can only replace a file
// within one filesystem. Each line gets a newline, so an unterminated last line gains one.
std::optional<std::string> writeLines(int dir, const std::string& name, const std::string& shown,
                                      const std::vector<std::string>& lines, mode_t mode) {
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    std::random_device random;
    const std::string temporary = "." + name + ".qeldrive-" + std::to_string(random());
    // O_EXCL refuses a name that already exists instead of reusing it, and 0600 keeps the contents
    // private until the final mode is set.
    Descriptor fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return why("cannot write beside " + shown);
    auto fail = [&](const std::string& what) {
        // The message is built before the unlink, which could overwrite errno.
        const std::string text = why(what);
        ::unlinkat(dir, temporary.c_str(), 0);
        return text;
    };
    std::string_view rest = all;
    // write may take only part of the data, so the view shrinks by what was accepted until nothing
    // is left.
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return fail("cannot write " + shown);
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // Mode and contents are settled before the rename makes the file visible under its real name.
    // The old permissions carry over less write access for group and others: 0664 becomes 0644.
    if (::fchmod(fd.get(), mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0 || ::fsync(fd.get()) != 0)
        return fail("cannot write " + shown);
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        return fail("cannot replace " + shown);
    return std::nullopt;
}

// Opens the folder of `file` without following a link planted below the config folder, making
// the gtk-3.0 folder when `make` and it is missing.
std::optional<std::string> openFolder(const fs::path& file, bool make, int& out) {
    // For /home/me/.config/gtk-3.0/bookmarks, gtk is /home/me/.config/gtk-3.0 and config is
    // /home/me/.config.
    const fs::path gtk = file.parent_path();
    const fs::path config = gtk.parent_path();
    // Opened without O_NOFOLLOW, so the config folder itself may be a link; the check below judges
    // the folder it leads to.
    Descriptor top(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        if (errno != ENOENT || !make) return why("cannot open " + config.string());
        std::error_code ec;
        fs::create_directories(config, ec);
        ::chmod(config.c_str(), 0700);
        top.reset(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (top.get() < 0) return why("cannot make " + config.string());
    }
    if (auto refused = checkFolder(top.get(), config.string())) return refused;
    const std::string name = gtk.filename().string();
    int fd = ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        // EEXIST is accepted because another program may have made the folder since the open
        // failed; the second open and the checks after it treat that folder like any other.
        if (::mkdirat(top.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return why("cannot make " + gtk.string());
        fd = ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // An empty reason is a signal to change, which reports it as success.
        if (errno == ENOENT) return std::string();  // nothing to remove from
        if (errno == ELOOP || errno == ENOTDIR)
            return gtk.string() + " is not a folder of its own: left alone";
        return why("cannot open " + gtk.string());
    }
    if (auto refused = checkFolder(fd, gtk.string())) {
        ::close(fd);
        return refused;
    }
    // From here the caller owns the descriptor and must close it; out is untouched on the other
    // returns.
    out = fd;
    return std::nullopt;
}

// The shared body of adding and removing. Removing drops each line equal to the given one,
// duplicates included.
std::optional<std::string> change(const fs::path& file, const std::string& line, bool add) {
    int raw = -1;
    if (auto refused = openFolder(file, add, raw)) {
        if (refused->empty()) return std::nullopt;
        return refused;
    }
    Descriptor dir(raw);
    const std::string name = file.filename().string();
    std::vector<std::string> lines;
    mode_t mode = 0600;
    if (auto refused = readLines(dir.get(), name, file.string(), lines, mode)) return refused;
    std::vector<std::string> kept;
    bool present = false;
    for (const auto& l : lines) {
        if (l == line) {
            present = true;
            if (!add) continue;
        }
        kept.push_back(l);
    }
    // Returns before writing when the file already is as wanted, so its contents and timestamps
    // stay untouched.
    if (add == present) return std::nullopt;  // already there, or already gone
    if (add) kept.push_back(line);
    return writeLines(dir.get(), name, file.string(), kept, mode);
}

// A line break in the label would split the entry in two, so it becomes a space. Removal cleans
// the label the same way, and so finds the line that adding wrote.
std::string lineFor(const fs::path& folder, const std::string& label) {
    std::string clean;
    for (char c : label)
        clean.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return fileUri(folder) + " " + clean;
}

}  // namespace

std::optional<fs::path> bookmarksFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return fs::path(config) / "gtk-3.0" / "bookmarks";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "gtk-3.0" / "bookmarks";
    return std::nullopt;
}

bool sidebarShowsMountAt(const fs::path& folder, const fs::path& home) {
    const std::string path = folder.lexically_normal().string();
    // Matches a hidden component at any depth: /home/me/.cache/drive is refused even though it
    // lies in the home folder.
    if (path.find("/.") != std::string::npos) return false;
    if (path.starts_with("/media/") || path.starts_with("/run/media/")) return true;
    fs::path normal = home.lexically_normal();
    // A home of "/home/me/" normalizes with its trailing slash, and the prefix test below would
    // then look for "/home/me//" and match nothing.
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const std::string top = normal.string();
    // The added slash keeps /home/me2/drive from counting as inside /home/me. An empty home or "/"
    // is too short and gives false.
    return top.size() > 1 && top.starts_with("/") && path.starts_with(top + "/");
}

std::string fileUri(const fs::path& folder) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : folder.string()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    return uri;
}

std::optional<std::string> addBookmark(const fs::path& file, const fs::path& folder,
                                       const std::string& label) {
    return change(file, lineFor(folder, label), true);
}

std::optional<std::string> removeBookmark(const fs::path& file, const fs::path& folder,
                                          const std::string& label) {
    return change(file, lineFor(folder, label), false);
}

}  // namespace qeldrive
