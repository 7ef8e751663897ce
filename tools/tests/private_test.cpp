// What another local user or a hostile host can reach through the front end, end to end: the group
// container is private whoever makes it and whatever the umask, one another user could reach is
// refused, there is no shared fallback, and names the host sends reach a terminal escaped, one
// item to a line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "attacker.h"
#include "end_to_end.h"

namespace {

namespace fs = std::filesystem;
using endtoend::Drive;
using endtoend::linesOf;
using endtoend::writeFile;
using testsupport::permissionBits;

constexpr const char* unreachable =
    "{\"error\":{\"code\":-1004,\"domain\":\"NSFileProviderErrorDomain\"}}\n";

// Bytes a terminal acts on: C0 controls but the line feeds that end lines, DEL, and the C1
// controls (U+0080-U+009F, C2 80 to C2 9F in UTF-8).
std::string controlBytesIn(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "%02x@%zu ", c, i);
            found += hex;
        }
    }
    return found;
}

// ---- Who makes the container ----

struct Creator {
    const char* name;
    std::vector<std::string> args;  // after `qeldrive`, `--container DIR` added after args[0]
};

class ContainerCreator : public ::testing::TestWithParam<std::tuple<Creator, unsigned>> {};

// With no host, each front end still settles the container before it finds nobody listens: made
// 0700 with the folders above it it makes, whatever the umask.
TEST_P(ContainerCreator, MakesTheContainerPrivateWhateverTheUmask) {
    const auto& [creator, mask] = GetParam();
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "data" / "group.com.quorvane.drive";
    std::vector<std::string> argv = {QELDRIVE_BINARY, creator.args[0], "--container",
                                     container.string()};
    argv.insert(argv.end(), creator.args.begin() + 1, creator.args.end());
    // `finder badges` writes its images beside the container.
    if (argv.back() == "--out") argv.push_back((dir.path() / "badges").string());
    testsupport::RunResult r;
    {
        testsupport::ScopedUmask umask(mask);
        r = testsupport::run(argv, endtoend::bound, {endtoend::fastClock});
    }
    ASSERT_TRUE(r.status) << r.err;
    for (const fs::path& p : {dir.path() / "data", container}) {
        EXPECT_EQ(permissionBits(p.string()), 0700u) << creator.name << " " << p << "\n" << r.err;
    }
    // Whatever the command made in it is private too.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(container, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto bits = permissionBits(it->path().string());
        ASSERT_TRUE(bits);
        EXPECT_EQ(*bits & 077u, 0u) << it->path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnds, ContainerCreator,
    ::testing::Combine(::testing::Values(Creator{"FilesLs", {"files", "--json", "ls"}},
                                         Creator{"FinderRoots", {"finder", "--json", "roots"}},
                                         Creator{"FinderBadges", {"finder", "badges", "--out"}}),
                       ::testing::Values(0000u, 0022u)),
    [](const auto& info) {
        char name[64];
        std::snprintf(name, sizeof name, "%sUmask%03o", std::get<0>(info.param).name,
                      std::get<1>(info.param));
        return std::string(name);
    });

// ---- What is refused ----

struct Refused {
    const char* what;
    bool rootOnly;
    bool (*arrange)(const fs::path& container);
    const char* says;
};

class FrontEndRefusal : public ::testing::TestWithParam<Refused> {};

// A container another user could reach may hold anyone's socket: `files` and `finder` send it
// nothing, say why, and fail as with no host (-1004).
TEST_P(FrontEndRefusal, TheHostCountsAsNotReachable) {
    const Refused& k = GetParam();
    if (k.rootOnly && !testsupport::runningAsRoot()) GTEST_SKIP() << "needs root to chown";
    Drive drive;
    writeFile(drive.domain() / "a.txt", "x");
    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(k.arrange(drive.container()));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"files", "--json", "ls"},
          std::vector<std::string>{"finder", "--json", "roots"}}) {
        auto r = drive.run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, unreachable) << args[0];
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(drive.container().string()), std::string::npos) << r.err;
    }
    // A new host refuses it too.
    auto host = testsupport::run({QELDRIVE_BINARY, "host", "--container",
                                  drive.container().string(), "--drive", drive.drive().string()},
                                 endtoend::bound);
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.err.find(k.says), std::string::npos) << host.err;
}

INSTANTIATE_TEST_SUITE_P(
    Containers, FrontEndRefusal,
    ::testing::Values(Refused{"GroupWritable", false,
                              [](const fs::path& c) {
                                  return testsupport::setPermissionBits(c.string(), 0770);
                              },
                              "writable by other users"},
                      Refused{"OwnedByAnotherUser", true,
                              [](const fs::path& c) { return ::chown(c.c_str(), 4242, 4242) == 0; },
                              "belongs to another user"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- No HOME ----

// Without XDG_DATA_HOME and HOME the container is in the user's runtime folder; without that too
// there is none, and no shared folder is used instead.
TEST(FrontEndWithoutHome, UsesTheRuntimeFolderElseRefuses) {
    testsupport::TempDir runtime;
    const std::vector<std::string> argv = {QELDRIVE_BINARY, "files", "--json", "ls"};
    auto r =
        testsupport::run(argv, endtoend::bound,
                         {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=" + runtime.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, unreachable);
    const fs::path container =
        runtime.path() / "qeldrive" / "Group Containers" / "group.com.quorvane.drive";
    EXPECT_NE(r.err.find((container / "provider.sock").string()), std::string::npos) << r.err;
    EXPECT_EQ(permissionBits(container.string()), 0700u);
    EXPECT_EQ(permissionBits((runtime.path() / "qeldrive").string()), 0700u);

    for (const std::string command : {"files", "finder"}) {
        auto none = testsupport::run(
            {QELDRIVE_BINARY, command, "--json", command == "files" ? "ls" : "roots"},
            endtoend::bound, {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="});
        EXPECT_EQ(none.status, 1) << command;
        EXPECT_EQ(none.out, unreachable) << command;
        EXPECT_NE(none.err.find("no private place for the group container"), std::string::npos)
            << none.err;
    }
    auto host = testsupport::run({QELDRIVE_BINARY, "host"}, endtoend::bound,
                                 {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="});
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.err.find("no private place for the group container"), std::string::npos)
        << host.err;
}

// The drive folder the host makes by default is in the container it serves: not in whatever folder
// it was started from, and not `~/Qel Drive`, where the user's mount goes (a drive folder there
// would leave the mount point not empty).
TEST(FrontEndDefaults, TheHostsDefaultDriveIsInTheContainer) {
    for (const bool withHome : {false, true}) {
        SCOPED_TRACE(withHome ? "HOME set" : "no HOME");
        testsupport::TempDir dir;
        const fs::path started = dir.path() / "started";
        const fs::path container = dir.path() / "container";
        const fs::path home = dir.path() / "home";
        fs::create_directory(started);
        fs::create_directory(home);
        testsupport::ChildProcess::Options options;
        options.environment = {withHome ? "HOME=" + home.string() : std::string("HOME="),
                               "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="};
        testsupport::ChildProcess host(
            {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" host --container \"$2\"", started.string(),
             QELDRIVE_BINARY, container.string()},
            options);
        ASSERT_TRUE(host.running());
        ASSERT_TRUE(endtoend::waitListening(container / "provider.sock"));
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait(endtoend::bound), 0);
        EXPECT_TRUE(fs::is_directory(container / "Drive" / "personal"));
        EXPECT_EQ(permissionBits((container / "Drive").string()), 0700u);
        EXPECT_TRUE(fs::is_empty(started)) << "a drive was made where the host was started";
        EXPECT_TRUE(fs::is_empty(home)) << "a drive was made in the home folder";
    }
}

// ---- Names on a terminal ----

// The host serves files whose names hold what a terminal acts on (names come from the cloud,
// where others name shared files): `files ls` and `stat` print each escaped, one line per item.
TEST(FrontEndNames, FilesPrintsTheHostsNamesEscapedOneLinePerItem) {
    Drive drive;
    const std::vector<std::string> names = {"title\x1b]0;owned\x07",
                                            "two\nlines",
                                            "csi\xc2\x9b"
                                            "2J",
                                            "del\x7f",
                                            "clear\x1b[2J",
                                            "plain.txt"};
    for (const auto& n : names)
        writeFile(drive.domain() / n, "x");
    ASSERT_TRUE(drive.startHost());
    auto r = drive.run({"files", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(controlBytesIn(r.out), "") << r.out;
    const auto lines = linesOf(r.out);
    EXPECT_EQ(lines.size(), names.size()) << r.out;
    for (const char* shown : {"title\\x1b]0;owned\\x07", "two\\x0alines", "csi\\xc2\\x9b2J",
                              "del\\x7f", "clear\\x1b[2J", "plain.txt"}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " in\n" << r.out;
    }
    // --json stays as it is: JSON's own escapes.
    auto json = drive.run({"files", "--json", "ls"});
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("two\\nlines"), std::string::npos) << json.out;

    // The item of one of them, and the changes listing, the same way.
    std::string id;
    for (const auto& line : linesOf(r.out)) {
        if (line.find("two\\x0alines") != std::string::npos) id = line.substr(0, line.find(' '));
    }
    ASSERT_FALSE(id.empty());
    auto stat = drive.run({"files", "stat", id});
    ASSERT_EQ(stat.status, 0) << stat.err;
    EXPECT_EQ(controlBytesIn(stat.out), "");
    EXPECT_EQ(linesOf(stat.out).size(), 1u) << stat.out;
    auto get = drive.run({"files", "get", id});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(controlBytesIn(get.out), "");
    EXPECT_EQ(linesOf(get.out).size(), 2u) << get.out;
}

// ---- Numbers from disk ----

// A drive file whose modification time is 2^63-1 seconds (tmpfs takes it): the host serves it
// with the latest time milliseconds can say and the front end lists it; nothing overflows on the
// way (the sanitized build reports any overflow).
TEST(FrontEndTimes, AFarFutureFileIsListed) {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no tmpfs at /dev/shm";
    // The drive on tmpfs: other file systems clamp such a time when it is set.
    const char* was = std::getenv("TMPDIR");
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("TMPDIR", "/dev/shm", 1);
    Drive drive;
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    const fs::path file = drive.domain() / "future.txt";
    writeFile(file, "from the future");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {std::numeric_limits<time_t>::max(), 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != std::numeric_limits<time_t>::max()) {
        GTEST_SKIP() << "the file system takes no such time";
    }
    ASSERT_TRUE(drive.startHost());
    auto json = drive.run({"files", "--json", "ls"});
    ASSERT_EQ(json.status, 0) << json.err;
    // INT64_MAX milliseconds, as seconds.
    EXPECT_NE(json.out.find("\"modified\":922337203685477"), std::string::npos) << json.out;
    auto human = drive.run({"files", "ls"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(linesOf(human.out).size(), 1u) << human.out;
    EXPECT_NE(human.out.find("future.txt"), std::string::npos) << human.out;
}

// JSON for a string the host sends: control characters as \u escapes, the rest as is.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A scripted host that watches a folder whose name holds escapes and a line feed and titles its
// menu entries with them: `finder roots`, `menu` and `ls` print every such name escaped, one
// item to a line. A name in the folder that is not UTF-8 is shown escaped as well.
TEST(FrontEndNames, FinderPrintsRootsMenuTitlesAndPathsEscaped) {
    Drive drive;
    const fs::path root = drive.scratch() / "watched\x1b[2J\x07\nforged line";
    fs::create_directories(root);
    const fs::path item = root / "item.txt";
    writeFile(item, "x");
    writeFile(root / "bad\xff.txt", "x");
    fs::create_directories(drive.container());
    testsupport::FakeHost host((drive.container() / "overlay.sock").string());
    const std::string labels = "{\"event\":\"labels\",\"labels\":{\"viewOnWeb\":" +
                               jsonString("View\x1b]0;owned\x07 on the web") +
                               ",\"showInApp\":" + jsonString("Show\nviewOnWeb  (forged)") + "}}\n";
    // By value: the host's queue may still answer while this test's locals go.
    host.setResponder([labels, root, item](const std::string& line) {
        const auto at = line.find("\"id\":");
        if (at == std::string::npos) return std::string();
        const std::string id = std::to_string(std::stoll(line.substr(at + 5)));
        if (line.find("\"op\":\"subscribe\"") != std::string::npos) {
            return labels + "{\"enabled\":true,\"id\":" + id + ",\"ok\":true,\"roots\":[" +
                   jsonString(root.string()) + "]}\n";
        }
        if (line.find("\"op\":\"states\"") != std::string::npos) {
            return "{\"id\":" + id + ",\"ok\":true,\"states\":{" + jsonString(item.string()) +
                   ":\"synced\"}}\n";
        }
        return "{\"id\":" + id + ",\"ok\":true}\n";
    });

    auto roots = drive.run({"finder", "roots"});
    ASSERT_EQ(roots.status, 0) << roots.err;
    EXPECT_EQ(controlBytesIn(roots.out), "");
    EXPECT_EQ(linesOf(roots.out),
              std::vector<std::string>{
                  (drive.scratch() / "watched\\x1b[2J\\x07\\x0aforged line").string()});

    auto menu = drive.run({"finder", "menu", item.string()});
    ASSERT_EQ(menu.status, 0) << menu.err;
    EXPECT_EQ(controlBytesIn(menu.out), "");
    // One line per entry, the actions in one column after the titles as shown.
    const std::string view = "View\\x1b]0;owned\\x07 on the web";
    const std::string show = "Show\\x0aviewOnWeb  (forged)";
    const std::size_t width = std::max(view.size(), show.size()) + 2;
    EXPECT_EQ(
        linesOf(menu.out),
        (std::vector<std::string>{view + std::string(width - view.size(), ' ') + "(viewOnWeb)",
                                  show + std::string(width - show.size(), ' ') + "(showInApp)"}));

    auto ls = drive.run({"finder", "ls", root.string()});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(controlBytesIn(ls.out), "");
    const auto lines = linesOf(ls.out);
    ASSERT_EQ(lines.size(), 2u) << ls.out;
    EXPECT_NE(lines[0].find("bad\\xff.txt"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("item.txt"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("synced")) << lines[1];
}

}  // namespace
