// Link-safe copies and moves: a link planted where the host writes or looks is never followed.

#include "platform/files_posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_host.h"

namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

TEST(FilesPosixTest, CopyToNewFileRefusesLinksAndExistingTargets) {
    testsupport::TempDir dir;
    const fs::path source = dir.path() / "source", victim = dir.path() / "victim";
    writeFile(source, "data");
    writeFile(victim, "keep");

    EXPECT_TRUE(posix::copyToNewFile(source.string(), (dir.path() / "copy").string()));
    EXPECT_EQ(readFile(dir.path() / "copy"), "data");

    fs::create_symlink(victim, dir.path() / "planted");
    EXPECT_FALSE(posix::copyToNewFile(source.string(), (dir.path() / "planted").string()));
    EXPECT_FALSE(posix::copyToNewFile(source.string(), (dir.path() / "copy").string()));
    EXPECT_EQ(readFile(victim), "keep");

    fs::create_symlink(source, dir.path() / "linked-source");
    EXPECT_FALSE(posix::copyToNewFile((dir.path() / "linked-source").string(),
                                      (dir.path() / "from-link").string()));
    EXPECT_FALSE(posix::copyToNewFile(dir.path().string(), (dir.path() / "from-dir").string()));
    EXPECT_FALSE(fs::exists(dir.path() / "from-link"));
    EXPECT_FALSE(fs::exists(dir.path() / "from-dir"));
}

TEST(FilesPosixTest, MoveOutOfFollowsNoLinkedFolder) {
    testsupport::TempDir dir;
    const fs::path base = dir.path() / "base";
    writeFile(base / "a" / "b" / "file", "staged");
    EXPECT_TRUE(posix::moveOutOf(base.string(), {"a", "b"}, "file", (dir.path() / "out").string()));
    EXPECT_EQ(readFile(dir.path() / "out"), "staged");

    // A folder on the way swapped for a link to somewhere else.
    writeFile(dir.path() / "elsewhere" / "b" / "file", "private");
    fs::remove_all(base / "a");
    fs::create_symlink(dir.path() / "elsewhere", base / "a");
    EXPECT_FALSE(
        posix::moveOutOf(base.string(), {"a", "b"}, "file", (dir.path() / "out2").string()));
    EXPECT_EQ(readFile(dir.path() / "elsewhere" / "b" / "file"), "private");
    EXPECT_FALSE(fs::exists(dir.path() / "out2"));
    EXPECT_FALSE(
        posix::moveOutOf(base.string(), {"missing"}, "file", (dir.path() / "out3").string()));
}

}  // namespace
