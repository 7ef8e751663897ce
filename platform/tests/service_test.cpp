// Which stale mount `qeldrive mount` may detach: only a FUSE mount of this user's, the one on
// top at the path, read from mountinfo as the kernel writes it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/service.h"

namespace {

// Builds one mountinfo line. `at` goes in as given, so a space in it must already be written as
// \040. The closing line feed lets two entries be joined; both then carry the same ids, 51 and 32,
// so only their order tells which mount is on top: the later line.
std::string entry(const std::string& at, const std::string& type, const std::string& options) {
    // The mount point is the fifth field. The type, source and `options` follow the lone dash, so
    // `user_id=` stands among the last options, not the `rw,nosuid` ones before it.
    return "51 32 0:45 / " + at + " rw,nosuid,nodev,relatime shared:7 - " + type + " src " +
           options + "\n";
}

TEST(StaleMount, OnlyAFuseMountOfThisUserOnTopAtThePath) {
    // The user id here must equal the 1000 passed to `fuseMountOf` below, or the cases that expect
    // a type would find none.
    const std::string ours = "rw,user_id=1000,group_id=1000,default_permissions";
    const struct {
        const char* what;
        std::string mountinfo;
        const char* folder;
        std::optional<std::string> fstype;
    } cases[] = {
        {"ours", entry("/home/u/Qel\\040Drive", "fuse.qeldrive", ours), "/home/u/Qel Drive",
         "fuse.qeldrive"},
        {"plain fuse", entry("/m", "fuse", ours), "/m", "fuse"},
        {"another user's", entry("/m", "fuse.qeldrive", "rw,user_id=1001,group_id=1001"), "/m",
         std::nullopt},
        {"a user id that only starts like ours", entry("/m", "fuse.x", "rw,user_id=10000"), "/m",
         std::nullopt},
        {"no user id", entry("/m", "fuse.x", "rw,user_id="), "/m", std::nullopt},
        {"not FUSE", entry("/m", "nfs4", ours), "/m", std::nullopt},
        {"fuseblk is root's", entry("/m", "fuseblk", ours), "/m", std::nullopt},
        {"another path", entry("/m2", "fuse.x", ours), "/m", std::nullopt},
        {"a path under it", entry("/m/x", "fuse.x", ours), "/m", std::nullopt},
        {"another mount on top of ours", entry("/m", "fuse.x", ours) + entry("/m", "tmpfs", "rw"),
         "/m", std::nullopt},
        {"ours on top of another", entry("/m", "tmpfs", "rw") + entry("/m", "fuse.x", ours), "/m",
         "fuse.x"},
    };
    for (const auto& c : cases) {
        // The folder is the plain path: "/home/u/Qel Drive" has to match the entry's
        // "/home/u/Qel\040Drive".
        const auto found = platform::fuseMountOf(c.mountinfo, c.folder, 1000);
        EXPECT_EQ(found ? std::optional<std::string>(found->fstype) : std::nullopt, c.fstype)
            << c.what;
    }
}

}  // namespace
