/*
 * Reports service state to systemd, and finds and detaches FUSE mounts using the kernel's mount
 * table. ownFuseMountAt only reads the table; fuseMountOf does the parsing on plain text.
 * detachMount unmounts directly as root and otherwise runs fusermount3 through findProgram and
 * runTask, then reads the table again before it reports success.
 */
#include "platform/service.h"

#include <sys/mount.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/signals.h"

namespace platform {

namespace {

// sd_notify returns 0 when no NOTIFY_SOCKET is set, so running outside systemd counts as success;
// only a negative result is a failure.
bool notify(const std::string& state) {
    // NOTIFY_SOCKET stays set: STOPPING=1 comes later. The programs this one starts
    // (fusermount3) inherit it, and a unit's NotifyAccess=main keeps out what they might send.
    return ::sd_notify(0, state.c_str()) >= 0;
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "/mnt/My\040Drive" becomes "/mnt/My Drive": octal 040 is 32, a space. The three digits
        // are skipped here and the backslash by the loop's own step.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '7') {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Compares text, so the folder has to be spelled as the kernel lists it: absolute and without a
// trailing slash.
bool stillMounted(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        if (unescape(at) == folder.string()) return true;
    }
    return false;
}

}  // namespace

bool notifyServiceReady(const std::string& status) {
    std::string state = "READY=1";
    // Assignments are separated by newlines, so a newline inside status would begin another one.
    if (!status.empty()) state += "\nSTATUS=" + status;
    return notify(state);
}

bool notifyServiceStopping() {
    return notify("STOPPING=1");
}

std::optional<FuseMount> ownFuseMountAt(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream all;
    all << in.rdbuf();
    return fuseMountOf(all.str(), folder, ::getuid());
}

std::optional<FuseMount> fuseMountOf(const std::string& mountinfo,
                                     const std::filesystem::path& folder, unsigned uid) {
    std::istringstream in(mountinfo);
    std::optional<FuseMount> found;
    // The last entry for a path is the one on top, the one a lookup of the path meets.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        if (unescape(at) != folder.string()) continue;
        // Optional fields up to "-", then fstype, source, super options.
        std::string word;
        // The number of optional fields varies from line to line, so only the "-" tells where the
        // file system type begins.
        while (fields >> word && word != "-") {
        }
        std::string fstype, source, options;
        fields >> fstype >> source >> options;
        // Cleared before the type is checked, so that another kind of mount, or another user's, on
        // top hides a matching one below it.
        found.reset();
        if (!fstype.starts_with("fuse.") && fstype != "fuse") continue;
        std::istringstream list(options);
        for (std::string option; std::getline(list, option, ',');) {
            if (!option.starts_with("user_id=")) continue;
            char* end = nullptr;
            const unsigned long owner = std::strtoul(option.c_str() + 8, &end, 10);
            // "user_id=" is 8 characters long, so "user_id=1000" is parsed from "1000". A bare
            // "user_id=" or trailing text, as in "user_id=10x", does not match.
            if (option.size() > 8 && end && *end == '\0' && owner == uid)
                found = FuseMount{fstype, uid};
        }
    }
    return found;
}

// Both ways detach lazily: a busy mount leaves the folder at once and is released when its last
// user is done. error is written only on failure.
bool detachMount(const std::filesystem::path& folder, std::string& error) {
    if (::geteuid() == 0) {
        if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
            error = "cannot detach " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
    } else {
        const auto fusermount = findProgram("fusermount3");
        if (!fusermount) {
            error = "cannot detach " + folder.string() + ": fusermount3 is not installed";
            return false;
        }
        const auto status = runTask({fusermount->string(), "-u", "-z", "-q", folder.string()});
        if (!status || *status != 0) {
            error = "fusermount3 could not detach " + folder.string();
            return false;
        }
    }
    // Mounts can be stacked on one folder and a detach takes only the top one, so success is
    // decided by the table.
    if (stillMounted(folder)) {
        error = folder.string() + " is still mounted";
        return false;
    }
    return true;
}

}  // namespace platform
