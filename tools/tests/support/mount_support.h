#pragma once

// For tests of `qeldrive mount`: whether FUSE can be used here, what is mounted, the programs
// this test started, plain POSIX calls on the mount answering errno values, and the mount program
// started with its standard error in a log file.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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
