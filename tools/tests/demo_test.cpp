// The built `qeldrive demo`: it walks through both extensions against its own host and leaves
// nothing behind, also when interrupted.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "end_to_end.h"

namespace {

namespace fs = std::filesystem;
using endtoend::bound;

bool isEmptyFolder(const fs::path& dir) {
    return fs::is_directory(dir) && fs::directory_iterator(dir) == fs::directory_iterator();
}

TEST(Demo, WalksThroughBothExtensionsAndLeavesNothingBehind) {
    testsupport::TempDir tmp;
    const auto result =
        testsupport::run({QELDRIVE_BINARY, "demo"}, 4 * bound, {"TMPDIR=" + tmp.path().string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Each step shows its command and what the extension handed back.
    for (const char* shown : {"$ qeldrive files ls root", "Welcome.txt", "Meeting notes.txt",
                              "$ qeldrive finder ls", "draft.tmp", "syncAgain", "Done:"}) {
        EXPECT_NE(result.out.find(shown), std::string::npos) << shown << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find("was expected"), std::string::npos) << result.out;
    EXPECT_TRUE(isEmptyFolder(tmp.path()));
}

TEST(Demo, AnInterruptedDemoStillRemovesEverything) {
    testsupport::TempDir tmp;
    testsupport::ChildProcess demo({QELDRIVE_BINARY, "demo"},
                                   {true, {"TMPDIR=" + tmp.path().string()}});
    // Interrupted once the first step is under way.
    std::optional<std::string> line;
    while ((line = demo.readLine(bound)) && line->rfind("$ qeldrive", 0) != 0) {
    }
    ASSERT_TRUE(line) << demo.out() << demo.err();
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(bound), 128 + SIGINT) << demo.err();
    EXPECT_TRUE(isEmptyFolder(tmp.path()));
}

TEST(Demo, TakesNoArguments) {
    EXPECT_EQ(testsupport::run({QELDRIVE_BINARY, "demo", "--bogus"}, bound).status, 2);
    const auto help = testsupport::run({QELDRIVE_BINARY, "demo", "--help"}, bound);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: qeldrive demo"), std::string::npos);
}

}  // namespace
