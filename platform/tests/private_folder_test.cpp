// Group containers and the folders made in them: private whatever the umask, and refused when
// another user could have reached them.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "attacker.h"
#include "fake_host.h"
#include "platform/files_posix.h"
#include "platform/foundation.h"
#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using platform::preparePrivateFolder;
using testsupport::permissionBits;
using testsupport::ScopedUmask;
using testsupport::TempDir;

const char* kEntitlements = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.apple.security.application-groups</key>
<array><string>group.com.quorvane.drive</string></array>
</dict></plist>)";

// Serves both as the group asked for and as the name of the container's folder. It has to match
// the string in kEntitlements, or the file manager sees a group without entitlement and hands out
// nothing.
constexpr const char* group = "group.com.quorvane.drive";

class PrivateFolderUmask : public ::testing::TestWithParam<unsigned> {};

// Every folder made on the way is 0700, whatever the umask would have given.
TEST_P(PrivateFolderUmask, MakesTheFolderAndItsMissingParentsPrivate) {
    // The temporary folder comes before the mask, so it is made under the umask of the process and
    // outlives the mask.
    TempDir dir;
    ScopedUmask mask(GetParam());
    const fs::path container = dir.path() / "share" / "qeldrive" / "Group Containers" / group;
    EXPECT_EQ(preparePrivateFolder(container), std::nullopt);
    // Climbs from the container to just below the temporary folder, four folders in all. A plain
    // mkdir asking for 0777 would leave them at 0777 under a umask of 0000 and at 0755 under 0022;
    // only 0077 would give 0700 by itself.
    for (fs::path p = container; p != dir.path(); p = p.parent_path()) {
        EXPECT_EQ(permissionBits(p.string()), 0700u) << p;
    }
    // Once there, it is used as it is.
    EXPECT_EQ(preparePrivateFolder(container), std::nullopt);
    EXPECT_EQ(permissionBits(container.string()), 0700u);
}

// The extensions' stand-in makes the container the same way, and so does the file manager for
// the folders made in it (the staging folder).
TEST_P(PrivateFolderUmask, TheFileManagerMakesContainersAndFoldersInThemPrivate) {
    TempDir dir;
    ScopedUmask mask(GetParam());
    platform::FileManager fm(platform::Bundle::fromPropertyLists("", kEntitlements),
                             dir.path() / "root");
    auto container = fm.containerURLForSecurityApplicationGroupIdentifier(group);
    ASSERT_TRUE(container);
    EXPECT_EQ(permissionBits(container->string()), 0700u);
    EXPECT_EQ(permissionBits((dir.path() / "root").string()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Masks, PrivateFolderUmask, ::testing::Values(0000u, 0022u, 0077u),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ. The mask is printed in octal with at least three digits:
                             // 0022 gives Umask022, nine bytes with the closing zero.
                             char name[16];
                             std::snprintf(name, sizeof name, "Umask%03o", info.param);
                             return std::string(name);
                         });

// What another user could have reached is refused, with the folder at fault named.
struct Refusal {
    const char* name;
    // Arranges `at` (the container asked for) beneath `base`; false when it cannot be set up.
    bool (*arrange)(const fs::path& base, const fs::path& at);
    const char* says;  // a part of the reason
    // Set for the cases that give something to another user, which takes root; they are skipped
    // otherwise.
    bool rootOnly;
};

bool groupWritable(const fs::path&, const fs::path& at) {
    fs::create_directories(at);
    return testsupport::setPermissionBits(at.string(), 0770);
}
// 0703 has no group bits, so the write bit for others has to be noticed by itself.
bool othersWritable(const fs::path&, const fs::path& at) {
    fs::create_directories(at);
    return testsupport::setPermissionBits(at.string(), 0703);
}
// The container is left as it was made. Anyone who can write its parent, which has no sticky bit
// here, could rename it away and put another in its place.
bool parentWritable(const fs::path&, const fs::path& at) {
    fs::create_directories(at);
    return testsupport::setPermissionBits(at.parent_path().string(), 0777);
}
// The sticky bit keeps users from removing each other's entries but does not bind the folder's
// owner, who could still replace the container. So a sticky folder passes when it is root's, as
// /tmp does below, and not when it belongs to user 4242. The container itself is not made here.
bool stickyParentOfAnotherUser(const fs::path&, const fs::path& at) {
    fs::create_directories(at.parent_path());
    return testsupport::setPermissionBits(at.parent_path().string(), 01777) &&
           ::chown(at.parent_path().c_str(), 4242, 4242) == 0;
}
bool ownedByAnotherUser(const fs::path&, const fs::path& at) {
    fs::create_directories(at);
    return ::chown(at.c_str(), 4242, 4242) == 0;
}
bool parentOwnedByAnotherUser(const fs::path&, const fs::path& at) {
    fs::create_directories(at);
    return ::chown(at.parent_path().c_str(), 4242, 4242) == 0;
}
// lchown changes the owner of the link itself. chown would follow it and give away the folder it
// leads to, and the case would no longer be about the link.
bool linkOfAnotherUser(const fs::path& base, const fs::path& at) {
    fs::create_directories(base / "elsewhere");
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(base / "elsewhere", at);
    return ::lchown(at.c_str(), 4242, 4242) == 0;
}
// A failed open gives -1, which close refuses, so the one comparison covers both calls.
bool aFile(const fs::path&, const fs::path& at) {
    fs::create_directories(at.parent_path());
    return ::close(::open(at.c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
}

class PrivateFolderRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(PrivateFolderRefused, WithTheReason) {
    const Refusal& r = GetParam();
    if (r.rootOnly && !testsupport::runningAsRoot()) GTEST_SKIP() << "needs root to chown";
    TempDir dir;
    const fs::path at = dir.path() / "parent" / group;
    ASSERT_TRUE(r.arrange(dir.path(), at));
    auto refused = preparePrivateFolder(at);
    ASSERT_TRUE(refused) << r.name;
    EXPECT_NE(refused->find(r.says), std::string::npos) << *refused;
    // The container asked for is named in the reason even when its parent is at fault.
    EXPECT_NE(refused->find(at.string()), std::string::npos) << *refused;
    // The stand-in of the system's file manager hands out no such container, and says why.
    platform::setGroupContainerDirectory(group, at);
    platform::LogCapture log;
    platform::FileManager fm(platform::Bundle::fromPropertyLists("", kEntitlements),
                             dir.path() / "unused");
    EXPECT_EQ(fm.containerURLForSecurityApplicationGroupIdentifier(group), std::nullopt);
    // The placement would otherwise hold for later tests in the process. The check since it was
    // set does not end the test when it fails, so this line is still reached.
    platform::setGroupContainerDirectory(group, {});
    bool logged = false;
    for (const auto& m : log.messages())
        logged = logged || m.find(r.says) != std::string::npos;
    EXPECT_TRUE(logged);
}

// The four cases marked true need root. The text for StickyParentOfAnotherUser is shorter than for
// the other owner cases and would match any of their wordings. A new case needs a function that
// returns false when its set-up fails, and a part of the message that tells its cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateFolderRefused,
    ::testing::Values(
        Refusal{"GroupWritable", groupWritable, "writable by other users", false},
        Refusal{"OthersWritable", othersWritable, "writable by other users", false},
        Refusal{"ParentWritable", parentWritable, "writable by other users", false},
        Refusal{"StickyParentOfAnotherUser", stickyParentOfAnotherUser, "another user", true},
        Refusal{"OwnedByAnotherUser", ownedByAnotherUser, "belongs to another user", true},
        Refusal{"ParentOwnedByAnotherUser", parentOwnedByAnotherUser, "belongs to another user",
                true},
        Refusal{"LinkOfAnotherUser", linkOfAnotherUser, "symbolic link of another user", true},
        Refusal{"NotAFolder", aFile, "is not a folder", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateFolder, AnExistingContainerOfTheUsersLosesItsOtherBits) {
    TempDir dir;
    const fs::path at = dir.path() / group;
    fs::create_directory(at);
    // At 0755 others can read and enter but not write, so the folder is tightened, not refused as
    // 0770 and 0703 are.
    ASSERT_TRUE(testsupport::setPermissionBits(at.string(), 0755));
    EXPECT_EQ(preparePrivateFolder(at), std::nullopt);
    EXPECT_EQ(permissionBits(at.string()), 0700u);
}

// Returns nothing because ASSERT_NE leaves the function with a plain return. A failure ends only
// this helper, not the calling test.
void touch(const fs::path& path, const char* bytes) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(bytes, f);
    std::fclose(f);
}

// A container that others may read is tightened only when it holds nothing but a container's
// entries; any other folder of the user's named as the container (the home folder, say) is used
// but keeps its mode. The folders made in a container are tightened whatever they hold.
TEST(PrivateFolder, AnExistingContainerIsTightenedOnlyWhenItHoldsNothingElse) {
    struct Case {
        const char* name;
        std::vector<const char*> files, folders;
        unsigned container;  // the mode prepareContainerFolder leaves
    };
    // One foreign entry is enough to leave the mode alone: Provider and provider.sock are a
    // container's own, but .bashrc beside them keeps the folder at 0755. A leading dot does not
    // decide it, since .qelsock-AbC123 counts as the container's own.
    const Case cases[] = {
        {"empty", {}, {}, 0700},
        {"a container's own entries",
         {"provider.sock", "overlay.sock"},
         {"Provider", "Host", "Mount", "Drive", ".qelsock-AbC123"},
         0700},
        {"a file of the user's", {"provider.sock", ".bashrc"}, {"Provider"}, 0755},
        {"a folder of the user's", {}, {"Host", "Documents"}, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path at = dir.path() / "named";
        fs::create_directory(at);
        for (const char* f : c.files)
            touch(at / f, "x");
        for (const char* f : c.folders)
            fs::create_directory(at / f);
        ASSERT_TRUE(testsupport::setPermissionBits(at.string(), 0755));
        EXPECT_EQ(platform::prepareContainerFolder(at), std::nullopt);
        EXPECT_EQ(permissionBits(at.string()), c.container);
        // Still refused when writable by others, whatever it holds.
        ASSERT_TRUE(testsupport::setPermissionBits(at.string(), 0775));
        EXPECT_NE(platform::prepareContainerFolder(at), std::nullopt);
        // Back to 0755 first, as 0775 would be refused here too. preparePrivateFolder then
        // tightens without regard to the contents, so even the folder with .bashrc ends at 0700;
        // this is where it differs from prepareContainerFolder.
        ASSERT_TRUE(testsupport::setPermissionBits(at.string(), 0755));
        EXPECT_EQ(preparePrivateFolder(at), std::nullopt);
        EXPECT_EQ(permissionBits(at.string()), 0700u);
    }
}

// The extensions' lookup of a container placed at a folder of other things leaves its mode.
TEST(PrivateFolder, TheFileManagerLeavesTheModeOfAFolderOfOtherThings) {
    TempDir dir;
    const fs::path at = dir.path() / "home";
    fs::create_directory(at);
    touch(at / "notes.txt", "mine");
    ASSERT_TRUE(testsupport::setPermissionBits(at.string(), 0755));
    platform::setGroupContainerDirectory(group, at);
    platform::FileManager fm(platform::Bundle::fromPropertyLists("", kEntitlements),
                             dir.path() / "root");
    auto container = fm.containerURLForSecurityApplicationGroupIdentifier(group);
    // Reset before the assertion, which would end the test and leave the placement to later ones.
    platform::setGroupContainerDirectory(group, {});
    ASSERT_TRUE(container);
    EXPECT_EQ(permissionBits(at.string()), 0755u);
}

// A link the user made (to a folder of the user's) is followed; what it leads to is checked too.
TEST(PrivateFolder, FollowsTheUsersOwnLinksAndChecksWhereTheyLead) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(preparePrivateFolder(dir.path() / "link" / group), std::nullopt);
    EXPECT_EQ(permissionBits((dir.path() / "real" / group).string()), 0700u);

    // The link and the container at 0700 are as before; only the folder between them has opened
    // up. The second call refuses, so the folders on the way are checked again even when nothing
    // has to be made.
    ASSERT_TRUE(testsupport::setPermissionBits((dir.path() / "real").string(), 0777));
    auto refused = preparePrivateFolder(dir.path() / "link" / group);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("writable by other users"), std::string::npos) << *refused;
}

// /tmp itself (root's, sticky, writable by all) may be on the way; a folder in it is checked.
TEST(PrivateFolder, AStickyFolderOfRootsAboveIsNoReasonToRefuse) {
    struct stat st {};
    ASSERT_EQ(::stat("/tmp", &st), 0);
    if (st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0) GTEST_SKIP() << "/tmp is not sticky";
    // Asks for /tmp by name, because the usual temporary folder may be elsewhere.
    TempDir dir(fs::path("/tmp"));
    EXPECT_EQ(preparePrivateFolder(dir.path() / group), std::nullopt);
}

// ---- Where the default container lives ----

// Sets (or unsets, for null) environment variables for its lifetime.
class ScopedEnvironment {
  public:
    // Each old value is copied before its variable is changed, since getenv's pointer may not
    // survive setenv. List a name once: old values go back in list order, and a repeated name
    // would end with its first new value.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* was = std::getenv(name);
            saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    // No value means the variable was not set, which is kept apart from set to empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultContainerRoot, ComesFromTheDataFolderThenHomeThenTheRuntimeFolderNeverTmp) {
    {
        // All three are set and the data folder wins. None of these folders needs to exist, as
        // just the path is compared.
        ScopedEnvironment env{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}};
        EXPECT_EQ(platform::defaultContainerRoot(), fs::path("/d/qeldrive/Group Containers"));
    }
    {
        ScopedEnvironment env{
            {"XDG_DATA_HOME", nullptr}, {"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}};
        // HOME is the home folder, not the data folder, so .local/share goes in between.
        EXPECT_EQ(platform::defaultContainerRoot(),
                  fs::path("/h/.local/share/qeldrive/Group Containers"));
    }
    {
        ScopedEnvironment env{
            {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}, {"XDG_RUNTIME_DIR", "/r"}};
        EXPECT_EQ(platform::defaultContainerRoot(), fs::path("/r/qeldrive/Group Containers"));
    }
    {
        // Relative values do not count.
        ScopedEnvironment env{{"XDG_DATA_HOME", "d"}, {"HOME", ""}, {"XDG_RUNTIME_DIR", "r"}};
        EXPECT_EQ(platform::defaultContainerRoot(), fs::path());
    }
    {
        ScopedEnvironment env{
            {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}, {"XDG_RUNTIME_DIR", nullptr}};
        EXPECT_EQ(platform::defaultContainerRoot(), fs::path());
        // Nowhere private: refused with a message, and the file manager hands out nothing.
        auto refused = preparePrivateFolder(platform::defaultContainerRoot());
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("XDG_RUNTIME_DIR"), std::string::npos) << *refused;
        // Capture starts after the direct call, so a message found below comes from the file
        // manager's lookup.
        platform::LogCapture log;
        EXPECT_EQ(platform::FileManager(platform::Bundle::fromPropertyLists("", kEntitlements),
                                        platform::defaultContainerRoot())
                      .containerURLForSecurityApplicationGroupIdentifier(group),
                  std::nullopt);
        EXPECT_FALSE(log.messages().empty());
    }
}

TEST(DefaultContainerRoot, TheRuntimeFolderGivesAPrivateContainer) {
    TempDir runtime;
    // With no mask in force, the 0700 below can only come from the code that makes the folders.
    ScopedUmask mask(0);
    ScopedEnvironment env{
        {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}, {"XDG_RUNTIME_DIR", runtime.path().c_str()}};
    platform::FileManager fm(platform::Bundle::fromPropertyLists("", kEntitlements),
                             platform::defaultContainerRoot());
    auto container = fm.containerURLForSecurityApplicationGroupIdentifier(group);
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, runtime.path() / "qeldrive" / "Group Containers" / group);
    EXPECT_EQ(permissionBits(container->string()), 0700u);
    EXPECT_EQ(permissionBits((runtime.path() / "qeldrive").string()), 0700u);
}

// ---- Folders made without the checks, for the host's drive ----

TEST(MakeMissingFolders, MakesOnlyWhatIsMissingWithTheModeAndLeavesTheRest) {
    TempDir dir;
    ScopedUmask mask(0);
    fs::create_directory(dir.path() / "mine");
    ASSERT_TRUE(testsupport::setPermissionBits((dir.path() / "mine").string(), 0755));
    // mine exists with 0755 and keeps it; a and b are missing and both get the mode asked for, not
    // just the last one.
    EXPECT_EQ(platform::makeMissingFolders(dir.path() / "mine" / "a" / "b", 0700), std::nullopt);
    EXPECT_EQ(permissionBits((dir.path() / "mine").string()), 0755u);
    EXPECT_EQ(permissionBits((dir.path() / "mine" / "a").string()), 0700u);
    EXPECT_EQ(permissionBits((dir.path() / "mine" / "a" / "b").string()), 0700u);
}

// ---- Times from disk ----

TEST(SaturatedMilliseconds, SaturateAtTheEndsOfTheRange) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t seconds, nanoseconds, ms;
    };
    // Parts of a millisecond are dropped: 1 s and 999999999 ns give 1999, not 2000. Nanoseconds
    // count forward before the epoch too, so -1 s and 500000000 ns are -1000 + 500 = -500. The
    // upper limit sets in at a whole second: most / 1000 is 9223372036854775, and that second
    // already gives most, though 9223372036854775000 would still fit. One second less is exact,
    // 9223372036854774000 + 999.
    for (const Case& c : {
             Case{0, 0, 0},
             Case{1, 999999999, 1999},
             Case{-1, 500000000, -500},
             Case{1700000000, 123456789, 1700000000123},
             Case{most / 1000 - 1, 999999999, (most / 1000 - 1) * 1000 + 999},
             Case{most / 1000, 0, most},
             Case{most, 999999999, most},
             Case{least, 0, least},
             Case{least / 1000 + 1, 0, (least / 1000 + 1) * 1000},
         }) {
        EXPECT_EQ(platform::posix::saturatedMilliseconds(c.seconds, c.nanoseconds), c.ms)
            << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

// A file system that takes far-future times (tmpfs takes 2^63-1 seconds) gives the latest time
// milliseconds can say, not an overflow.
TEST(SaturatedMilliseconds, AFarFutureFileTimeIsTheLatest) {
    // The form with error_code returns false instead of throwing when /dev/shm cannot be looked
    // at; the usual temporary folder then serves.
    std::error_code ec;
    TempDir dir(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path());
    const fs::path file = dir.path() / "future";
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
    // modification time, set to the last second time_t can hold.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {std::numeric_limits<time_t>::max(), 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        GTEST_SKIP() << "the file system takes no such time";
    }
    auto folder = platform::posix::Folder::openPath(dir.path().string());
    auto st = folder.status("future");
    ASSERT_TRUE(st);
    // With a 64-bit time_t the seconds lie far above the point where the conversion saturates, so
    // a plain multiplication by 1000 would overflow here.
    EXPECT_EQ(st->modifiedMs, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
