#pragma once

// Telling the service manager that started this program how it is doing (systemd's notify
// protocol), and the lazy detach of a mount a dead process left behind.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// "READY=1": the service serves. Nothing happens when no service manager asked to be told
// (NOTIFY_SOCKET unset); false only when one asked and could not be told.
bool notifyServiceReady(const std::string& status = {});
// "STOPPING=1": the service is on its way out.
bool notifyServiceStopping();

// The FUSE mount at `folder` when it is this user's (fstype fuse.*, user_id= this process's
// real user) by /proc/self/mountinfo; none when nothing, or something else, is mounted there.
struct FuseMount {
    std::string fstype;  // "fuse.qeldrive"
    unsigned userId = 0;
};
std::optional<FuseMount> ownFuseMountAt(const std::filesystem::path& folder);
// The same read from `mountinfo` (the text of a mountinfo file) for the user `uid`.
std::optional<FuseMount> fuseMountOf(const std::string& mountinfo,
                                     const std::filesystem::path& folder, unsigned uid);

// Detaches the mount at `folder` lazily (fusermount3 -uz; umount2 with MNT_DETACH as root). Only
// call it for a mount ownFuseMountAt found. False with `error` saying why when it is still there.
bool detachMount(const std::filesystem::path& folder, std::string& error);

}  // namespace platform
