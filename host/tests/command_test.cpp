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

// Upper limit passed to each wait in these tests, both for a socket to start listening and for a
// child to exit.
constexpr auto bound = 10s;

bool waitListening(const fs::path& path) {
    return testsupport::waitListening(path, bound);
}

// The parameter is the signal number that ends the host.
class CommandTest : public ::testing::TestWithParam<int> {};

TEST_P(CommandTest, HostServesUntilSignalledThenRemovesItsSockets) {
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "c", drive = dir.path() / "d";
    // One domain is plain and one carries the readonly suffix. The directory checks below expect
    // the bare identifier as the name, so "archive:readonly" must yield drive/archive.
    testsupport::ChildProcess child({QELDRIVE_BINARY, "host", "--container", container.string(),
                                     "--drive", drive.string(), "--domain", "personal", "--domain",
                                     "archive:readonly"});
    ASSERT_TRUE(child.running());
    // Both sockets must be listening before the signal goes out, otherwise it could reach a
    // process that is still starting up. ASSERT ends the test here, since the later checks mean
    // nothing without a serving host.
    ASSERT_TRUE(waitListening(container / "provider.sock"));
    ASSERT_TRUE(waitListening(container / "overlay.sock"));
    EXPECT_TRUE(fs::is_directory(drive / "personal"));
    EXPECT_TRUE(fs::is_directory(drive / "archive"));

    child.signal(GetParam());
    // The exit is awaited before looking for the socket files, because the host removes them while
    // shutting down and an earlier look would race with that.
    EXPECT_EQ(child.wait(bound), 0);
    EXPECT_FALSE(fs::exists(container / "provider.sock"));
    EXPECT_FALSE(fs::exists(container / "overlay.sock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandTest, ::testing::Values(SIGTERM, SIGINT));

TEST(Command, BadArgumentsExitWithStatusTwo) {
    testsupport::TempDir dir;
    const std::string c = (dir.path() / "c").string();
    // Each row holds the arguments after the program name, so the empty row runs the bare binary.
    // An identifier becomes a directory name under the drive, which "a/b" and ".." cannot be. The
    // last row repeats x with a different suffix: the identifier alone has to be unique.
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
    // Asking for help is not an error, so the status is 0 here.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"host", "--help"}}) {
        std::vector<std::string> argv = {QELDRIVE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess child(argv);
        EXPECT_EQ(child.wait(bound), 0) << ::testing::PrintToString(args);
    }
    // TempDir supplies only the parent, so c would exist only if one of the runs above had created
    // it.
    EXPECT_FALSE(fs::exists(c)) << "nothing started";
}

// A domain is ID or ID:readonly, nothing else: a value with a colon that is not that one suffix
// is refused with a usage error naming it, and nothing starts.
TEST(Command, DomainValuesWithColonsAreParsedStrictly) {
    testsupport::TempDir dir;
    const std::string c = (dir.path() / "c").string();
    struct Case {
        std::string domain;
        std::string complaint;  // part of the error line
    } cases[] = {
        {"a:readonly:readonly", "bad domain 'a:readonly:readonly'"},
        {"a:b:readonly", "bad domain 'a:b:readonly'"},
        {"a:", "bad domain 'a:'"},
        {"a:Readonly", "bad domain 'a:Readonly'"},
        {"a:readonly ", "bad domain 'a:readonly '"},
        {":readonly", "bad domain identifier ''"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.domain);
        testsupport::ChildProcess::Options options;
        // Needed because the checks below search the child's error text through err().
        options.captureOutput = true;
        testsupport::ChildProcess child(
            {QELDRIVE_BINARY, "host", "--container", c, "--domain", k.domain}, options);
        EXPECT_EQ(child.wait(bound), 2);
        EXPECT_NE(child.err().find(k.complaint), std::string::npos) << child.err();
        EXPECT_NE(child.err().find("usage: qeldrive host"), std::string::npos) << child.err();
    }
    EXPECT_FALSE(fs::exists(c)) << "nothing started";
}

}  // namespace
