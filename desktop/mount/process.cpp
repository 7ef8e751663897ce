// Reading a request's process from /proc: readlink of `exe`, `comm`, `status` (for the thread
// group), and `cmdline` only when asked. Called from FUSE workers without any lock, only for an
// open that would download.

#include "process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qeldrive::mount {

namespace {

// At most `limit` bytes of a /proc file.
std::string readSmall(const std::string& path, std::size_t limit) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return text;
    char buffer[1024];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string commOf(const std::string& dir) {
    std::string comm = readSmall(dir + "/comm", 64);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

ProcessName processName(pid_t pid) {
    ProcessName process;
    if (pid <= 0) return process;
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        // An executable replaced since it started still names the program.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.ends_with(deleted))
            exe.resize(exe.size() - deleted.size());
        process.exe = exe.substr(exe.rfind('/') + 1);
    }
    if (std::string comm = commOf(dir); !comm.empty()) process.comms.push_back(std::move(comm));
    // The request's pid is a thread's; its group leader holds the program's own name.
    process.group = static_cast<int>(pid);
    const std::string status = readSmall(dir + "/status", 4096);
    if (const std::size_t at = status.find("\nTgid:"); at != std::string::npos) {
        const long tgid = std::strtol(status.c_str() + at + 6, nullptr, 10);
        if (tgid > 0 && tgid != pid) {
            process.group = static_cast<int>(tgid);
            if (std::string comm = commOf("/proc/" + std::to_string(tgid)); !comm.empty())
                process.comms.push_back(std::move(comm));
        }
    }
    return process;
}

void readArguments(ProcessName& process) {
    if (process.group <= 0) return;
    const std::string cmdline =
        readSmall("/proc/" + std::to_string(process.group) + "/cmdline", 8192);
    for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        process.args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace qeldrive::mount
