// The reference host's container and drive folders: made private whatever the umask, and a
// container another user could reach refused before anything is served from it. Times read from
// disk saturate instead of overflowing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "attacker.h"
#include "fake_host.h"
#include "host_support.h"
#include "qelhost/host.h"

namespace {

namespace fs = std::filesystem;
using namespace hostsupport;
namespace preq = providerkit::request;
using testsupport::permissionBits;

std::unique_ptr<qelhost::Host> startHost(const fs::path& container, const fs::path& drive,
                                         std::string& message) {
    qelhost::StoreConfig config;
    config.container = container;
    config.drive = drive;
    config.domains = {{"personal", true}, {"shared", false}};
    return qelhost::Host::start(config, &message);
}

class HostFoldersUmask : public ::testing::TestWithParam<unsigned> {};

// The container, the drive and the domain folders the host makes, with the folders above them it
// makes too, are 0700 and its sockets 0600, whatever the umask.
TEST_P(HostFoldersUmask, WhatTheHostMakesIsTheUsersAlone) {
    testsupport::TempDir dir;
    const fs::path container =
        dir.path() / "data" / "Group Containers" / "group.com.quorvane.drive";
    const fs::path drive = dir.path() / "home" / "Qel Drive";
    std::unique_ptr<qelhost::Host> host;
    {
        testsupport::ScopedUmask mask(GetParam());
        std::string message;
        host = startHost(container, drive, message);
        ASSERT_TRUE(host) << message;
    }
    for (const fs::path& folder :
         {dir.path() / "data", dir.path() / "data" / "Group Containers", container,
          dir.path() / "home", drive, drive / "personal", drive / "shared"}) {
        EXPECT_EQ(permissionBits(folder.string()), 0700u) << folder;
    }
    EXPECT_EQ(permissionBits(host->providerSocket().string()), 0600u);
    EXPECT_EQ(permissionBits(host->overlaySocket().string()), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Masks, HostFoldersUmask, ::testing::Values(0000u, 0022u),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Umask%03o", info.param);
                             return std::string(name);
                         });

// A drive folder the user made keeps the mode the user gave it; the domain folders the host makes
// in it are private.
TEST(HostFolders, AnExistingDriveKeepsItsModeAndNewDomainsArePrivate) {
    testsupport::TempDir dir;
    const fs::path drive = dir.path() / "drive";
    fs::create_directories(drive / "shared");
    ASSERT_TRUE(testsupport::setPermissionBits(drive.string(), 0755));
    ASSERT_TRUE(testsupport::setPermissionBits((drive / "shared").string(), 0750));
    testsupport::ScopedUmask mask(0);
    std::string message;
    auto host = startHost(dir.path() / "container", drive, message);
    ASSERT_TRUE(host) << message;
    EXPECT_EQ(permissionBits(drive.string()), 0755u);
    EXPECT_EQ(permissionBits((drive / "shared").string()), 0750u);
    EXPECT_EQ(permissionBits((drive / "personal").string()), 0700u);
}

// A container others can write to, or one of another user's, may already hold their sockets or
// links: the host refuses it, says why, and serves nothing.
TEST(HostFolders, AContainerAnotherUserCouldReachIsRefused) {
    struct Case {
        const char* what;
        bool rootOnly;
        bool (*arrange)(const fs::path& container);
        const char* says;
    };
    const Case cases[] = {
        {"group-writable", false,
         [](const fs::path& c) { return testsupport::setPermissionBits(c.string(), 0770); },
         "writable by other users"},
        {"writable by others, under a parent writable by others", false,
         [](const fs::path& c) {
             return testsupport::setPermissionBits(c.parent_path().string(), 0777);
         },
         "writable by other users"},
        {"owned by another user", true,
         [](const fs::path& c) { return ::chown(c.c_str(), 4242, 4242) == 0; },
         "belongs to another user"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.rootOnly && !testsupport::runningAsRoot()) continue;
        testsupport::TempDir dir;
        const fs::path container = dir.path() / "parent" / "container";
        fs::create_directories(container);
        ASSERT_TRUE(k.arrange(container));
        std::string message;
        auto host = startHost(container, dir.path() / "drive", message);
        EXPECT_FALSE(host);
        EXPECT_NE(message.find(k.says), std::string::npos) << message;
        EXPECT_NE(message.find(container.string()), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(container / "provider.sock")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(container / "Host")));
    }
}

// A file system may hold a modification time of 2^63-1 seconds (tmpfs does): the item says the
// latest time milliseconds can, and nothing overflows on the way (the sanitized build reports
// any overflow).
TEST(HostTimes, AFarFutureModificationTimeSaturates) {
    std::error_code ec;
    testsupport::TempDir dir(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                              : fs::temp_directory_path());
    const fs::path drive = dir.path() / "drive";
    fs::create_directories(drive / "personal");
    const fs::path file = drive / "personal" / "future.txt";
    writeFile(file, "from the future");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {std::numeric_limits<time_t>::max(), 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        GTEST_SKIP() << "the file system takes no such time";
    }
    std::string message;
    auto host = startHost(dir.path() / "container", drive, message);
    ASSERT_TRUE(host) << message;
    ProviderConnection c(host->providerSocket());
    auto page = c.call(preq::list("personal", "root", std::nullopt, 1000));
    ASSERT_TRUE(page.items);
    ASSERT_EQ(page.items->size(), 1u);
    EXPECT_EQ(page.items->front().modifiedMs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(page.items->front().size, 15);
}

}  // namespace
