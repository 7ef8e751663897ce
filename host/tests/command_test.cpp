// The built `qeldrive host` program: it serves its sockets until SIGTERM or SIGINT, then exits 0
// and removes them; bad arguments give the usage and exit status 2.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fake_host.h"
#include "platform/socket.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto bound = 10s;

bool waitListening(const fs::path& path) {
    return testsupport::waitListening(path, bound);
}

class CommandTest : public ::testing::TestWithParam<int> {};

TEST_P(CommandTest, HostServesUntilSignalledThenRemovesItsSockets) {
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "c", drive = dir.path() / "d";
    testsupport::ChildProcess child({QELDRIVE_BINARY, "host", "--container", container.string(),
                                     "--drive", drive.string(), "--domain", "personal", "--domain",
                                     "archive:readonly"});
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(waitListening(container / "provider.sock"));
    ASSERT_TRUE(waitListening(container / "overlay.sock"));
    EXPECT_TRUE(fs::is_directory(drive / "personal"));
    EXPECT_TRUE(fs::is_directory(drive / "archive"));

    child.signal(GetParam());
    EXPECT_EQ(child.wait(bound), 0);
    EXPECT_FALSE(fs::exists(container / "provider.sock"));
    EXPECT_FALSE(fs::exists(container / "overlay.sock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandTest, ::testing::Values(SIGTERM, SIGINT));

TEST(Command, BadArgumentsExitWithStatusTwo) {
    testsupport::TempDir dir;
    const std::string c = (dir.path() / "c").string();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"nonsense"},
        {"host", "--bogus"},
        {"host", "--container"},
        {"host", "--container", c, "--domain", "a/b"},
        {"host", "--container", c, "--domain", ".."},
        {"host", "--container", c, "--domain", "x:writable"},
        {"host", "--container", c, "--domain", "x", "--domain", "x:readonly"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {QELDRIVE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess child(argv);
        EXPECT_EQ(child.wait(bound), 2) << ::testing::PrintToString(args);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"host", "--help"}}) {
        std::vector<std::string> argv = {QELDRIVE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess child(argv);
        EXPECT_EQ(child.wait(bound), 0) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(c)) << "nothing started";
}

}  // namespace
