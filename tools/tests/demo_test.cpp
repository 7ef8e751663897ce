// The built `qeldrive demo`: it walks through both extensions against its own host and leaves
// nothing behind, also when interrupted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "end_to_end.h"

namespace {

namespace fs = std::filesystem;
using endtoend::bound;

bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3");
}

bool isEmptyFolder(const fs::path& dir) {
    return fs::is_directory(dir) && fs::directory_iterator(dir) == fs::directory_iterator();
}

// Temporary folders for everything the demo could write to: its own scratch space and, through
// the home folders, a default group container it must never touch. The libraries the processes
// use keep their caches in a folder of their own, which is not checked: GIO with gvfs installed
// (GNOME Files brings it) makes its cache folder on first use, whatever the program does.
struct Surroundings {
    testsupport::TempDir tmp;
    testsupport::TempDir home;
    testsupport::TempDir data;
    testsupport::TempDir cache;

    std::vector<std::string> environment() const {
        return {"TMPDIR=" + tmp.path().string(), "HOME=" + home.path().string(),
                "XDG_DATA_HOME=" + data.path().string(), "XDG_CACHE_HOME=" + cache.path().string()};
    }
    void expectAllEmpty() const {
        EXPECT_TRUE(isEmptyFolder(tmp.path()));
        EXPECT_TRUE(isEmptyFolder(home.path()));
        EXPECT_TRUE(isEmptyFolder(data.path()));
    }
};

TEST(Demo, WalksThroughBothExtensionsAndLeavesNothingBehind) {
    const Surroundings around;
    const auto result =
        testsupport::run({QELDRIVE_BINARY, "demo"}, 4 * bound, around.environment());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Each step shows its command and what the extension handed back.
    for (const char* shown : {"$ qeldrive files ls root", "Welcome.txt", "Meeting notes.txt",
                              "$ qeldrive finder ls", "draft.tmp", "syncAgain", "Done:"}) {
        EXPECT_NE(result.out.find(shown), std::string::npos) << shown << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find("was expected"), std::string::npos) << result.out;
    if (fuseUsable()) {
        // The mounted drive: the file saved with cp is listed by the file provider too.
        for (const char* shown :
             {"$ qeldrive mount", "$ cp ", "$ fusermount3 -u", "Notes from Linux.txt"}) {
            EXPECT_NE(result.out.find(shown), std::string::npos) << shown << "\n" << result.out;
        }
        EXPECT_EQ(result.out.find("(the command ended"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("(the mount did not start)"), std::string::npos) << result.out;
    }
    around.expectAllEmpty();
}

TEST(Demo, InterruptedWhileTheDriveIsMountedUnmountsAndRemovesEverything) {
    if (!fuseUsable()) GTEST_SKIP() << "/dev/fuse cannot be opened here";
    const Surroundings around;
    testsupport::ChildProcess demo({QELDRIVE_BINARY, "demo"}, {true, around.environment(), {}});
    std::optional<std::string> line;
    while ((line = demo.readLine(bound)) && line->rfind("$ ls -l", 0) != 0) {
    }
    ASSERT_TRUE(line) << demo.out() << demo.err();
    demo.signal(SIGTERM);
    EXPECT_EQ(demo.wait(bound), 128 + SIGTERM) << demo.err();
    around.expectAllEmpty();
}

TEST(Demo, AnInterruptedDemoStillRemovesEverything) {
    const Surroundings around;
    testsupport::ChildProcess demo({QELDRIVE_BINARY, "demo"}, {true, around.environment(), {}});
    // Interrupted once the first step is under way.
    std::optional<std::string> line;
    while ((line = demo.readLine(bound)) && line->rfind("$ qeldrive", 0) != 0) {
    }
    ASSERT_TRUE(line) << demo.out() << demo.err();
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(bound), 128 + SIGINT) << demo.err();
    around.expectAllEmpty();
}

TEST(Demo, TakesNoArguments) {
    EXPECT_EQ(testsupport::run({QELDRIVE_BINARY, "demo", "--bogus"}, bound).status, 2);
    const auto help = testsupport::run({QELDRIVE_BINARY, "demo", "--help"}, bound);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: qeldrive demo"), std::string::npos);
}

}  // namespace
