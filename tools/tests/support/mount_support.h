#pragma once

// For tests of `qeldrive mount`: whether FUSE can be used here, what is mounted, the programs
// this test started, plain POSIX calls on the mount answering errno values, trees of files to
// compare the drive with the mount, and the mount program started with its standard error in a
// log file.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "process.h"

namespace endtoend {

// Polls `done` until it holds or `within` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = bound,
                      std::chrono::milliseconds interval = 20ms) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string errnoName(int error) {
    if (error == 0) return "success";
    const char* name = strerrordesc_np(error);
    return std::to_string(error) + " (" + (name ? name : "?") + ")";
}

// ---- POSIX calls on the mount, each answering 0 or the errno value ----

inline int writeBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// Opens with `flags`, writes `bytes`, optionally fsyncs, closes: the first error.
inline int writeAll(const fs::path& path, std::string_view bytes,
                    int flags = O_WRONLY | O_CREAT | O_TRUNC, bool sync = false) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = writeBytes(fd, bytes);
    if (error == 0 && sync && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Bytes that are not all alike: every byte value, in an order drawn from `seed`.
inline std::string patterned(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xff);
    return bytes;
}

struct Read {
    int error = 0;
    std::string bytes;
};

inline Read readAll(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, {}};
    Read r;
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            r.error = errno;
            break;
        }
        if (got == 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(got));
    }
    if (::close(fd) != 0 && r.error == 0) r.error = errno;
    return r;
}

inline int pwriteAt(const fs::path& path, std::string_view bytes, off_t at) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (::pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// ---- Trees: a folder's contents as one value, to compare the drive with the mount ----

// Each entry by its path relative to the folder: "/" for a folder, else the file's bytes (a
// folder's own "/" marker cannot be confused with a file's contents: those are prefixed).
using Tree = std::map<std::string, std::string>;

inline std::string fileEntry(const std::string& bytes) {
    return "=" + bytes;
}

// None when something could not be read (a tree still changing).
inline std::optional<Tree> treeOf(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path rel = it->path().lexically_relative(root);
        const auto status = it->symlink_status(ec);
        if (ec) return std::nullopt;
        if (fs::is_directory(status)) {
            tree[rel.string()] = "/";
        } else {
            Read r = readAll(it->path());
            if (r.error) return std::nullopt;
            tree[rel.string()] = fileEntry(r.bytes);
        }
    }
    if (ec) return std::nullopt;
    return tree;
}

// What differs, for a failure message (sizes, not bytes).
inline std::string differences(const Tree& want, const std::optional<Tree>& got) {
    if (!got) return "the tree could not be read";
    std::ostringstream out;
    auto shown = [](const std::string& entry) {
        return entry == "/" ? std::string("folder")
                            : std::to_string(entry.size() - 1) + "-byte file";
    };
    for (const auto& [path, entry] : want) {
        auto it = got->find(path);
        if (it == got->end())
            out << "\n  missing " << path << " (" << shown(entry) << ")";
        else if (it->second != entry)
            out << "\n  differs " << path << ": " << shown(it->second) << ", not " << shown(entry);
    }
    for (const auto& [path, entry] : *got) {
        if (!want.count(path)) out << "\n  extra " << path << " (" << shown(entry) << ")";
    }
    return out.str();
}

// `tree` after renaming `from` (a file or a folder with what it holds) to `to`, which it replaces.
inline Tree renamed(Tree tree, const std::string& from, const std::string& to) {
    auto under = [](const std::string& path, const std::string& top) {
        return path == top || path.rfind(top + "/", 0) == 0;
    };
    Tree out;
    for (const auto& [path, entry] : tree) {
        if (under(path, to)) continue;
        if (under(path, from))
            out[to + path.substr(from.size())] = entry;
        else
            out[path] = entry;
    }
    return out;
}

// Regular files anywhere under `folder` (none when it does not exist).
inline std::vector<fs::path> filesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) files.push_back(it->path());
    }
    return files;
}

// Asks the kernel to forget what it caches of inodes and entries, as memory pressure does (after a
// sync, so dirty inodes go too); false where this process may not.
inline bool dropCaches() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "2\n";
    out.flush();
    return static_cast<bool>(out);
}

// A folder held open, so the kernel keeps it (and the mount its listing) whatever another test's
// drop_caches does meanwhile: with the host away, a folder not listed takes no new file.
class HeldFolder {
  public:
    explicit HeldFolder(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~HeldFolder() { release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    bool valid() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// ---- Processes and mounts ----

inline std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// Why no mount can be made here; empty when one can.
inline std::string fuseUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot open /dev/fuse (") + std::strerror(errno) +
               "): FUSE is not usable here";
    ::close(fd);
    if (!onPath("fusermount3")) return "fusermount3 is not installed (Debian package fuse3)";
    return {};
}

// Whether something is mounted at `point` (by /proc/self/mountinfo, octal escapes decoded).
inline bool isMounted(const fs::path& point) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        std::string decoded;
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (at[i] == '\\' && i + 3 < at.size()) {
                decoded.push_back(static_cast<char>(std::stoi(at.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(at[i]);
            }
        }
        if (decoded == point.string()) return true;
    }
    return false;
}

inline void unmountLazily(const fs::path& point) {
    if (auto fusermount = onPath("fusermount3"))
        testsupport::run({*fusermount, "-uz", point.string()}, bound);
}

// The command line of process `pid` (none once it is gone or a zombie).
inline std::vector<std::string> commandLine(pid_t pid) {
    const std::string all = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    std::string arg;
    for (char c : all) {
        if (c == '\0') {
            argv.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(c);
        }
    }
    return argv;
}

// A child of this process whose command line `matches`: the programs the tests start, found by
// what they run (ChildProcess keeps its id to itself).
inline std::optional<pid_t> childPid(
    const std::function<bool(const std::vector<std::string>&)>& matches) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid()) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (matches(commandLine(pid))) return pid;
    }
    return std::nullopt;
}

// Starts `argv` with its standard error appended to `log` and its standard output read by the
// test. The log goes to a file: a pipe nobody reads could fill and stop the program.
inline std::unique_ptr<testsupport::ChildProcess> startLogged(
    const fs::path& log, const std::vector<std::string>& argv) {
    std::vector<std::string> shell = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"",
                                      "sh", log.string()};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return std::make_unique<testsupport::ChildProcess>(
        shell, testsupport::ChildProcess::Options{true, {}, {}});
}

// Whether the mount program printed `mounted POINT` within the bound and `point` is mounted.
inline bool announcedMount(testsupport::ChildProcess& child, const fs::path& point) {
    const auto line = child.readLine(bound);
    return line && *line == "mounted " + point.string() && isMounted(point);
}

// The last `count` lines of a log, for failure messages.
inline std::string logTail(const fs::path& log, std::size_t count) {
    const auto lines = linesOf(readFile(log));
    std::string out = "\n--- end of " + log.string() + " ---\n";
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

}  // namespace endtoend
