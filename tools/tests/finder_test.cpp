// `qeldrive finder` end to end: the built program loads the real QelDriveFinder bundle and talks
// to the real reference host over its socket.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "naive_host.h"

namespace {

namespace fs = std::filesystem;
using endtoend::Drive;
using endtoend::linesOf;
using endtoend::writeFile;

std::string badgeLine(const fs::path& path, const std::string& badge) {
    return "{\"badge\":" + (badge.empty() ? std::string("null") : "\"" + badge + "\"") +
           ",\"path\":\"" + path.string() + "\"}";
}

std::string rootsLine(const fs::path& root) {
    return "{\"roots\":[\"" + root.string() + "\"]}";
}

const std::string unreachableLine =
    "{\"error\":{\"code\":-1004,\"domain\":\"NSFileProviderErrorDomain\"}}";

// A drive whose domain holds a synced file, an excluded "*.tmp" file and a folder, served by the
// reference host.
class FinderCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(notes(), "hello");
        writeFile(draft(), "scratch");
        fs::create_directory(photos());
        ASSERT_TRUE(drive.startHost());
    }

    fs::path notes() const { return drive.domain() / "notes.txt"; }
    fs::path draft() const { return drive.domain() / "draft.tmp"; }
    fs::path photos() const { return drive.domain() / "photos"; }

    testsupport::RunResult finder(std::vector<std::string> args) const {
        args.insert(args.begin(), "finder");
        return drive.run(args);
    }

    Drive drive;
};

TEST_F(FinderCommand, RootsAreTheFoldersTheHostWatches) {
    auto json = finder({"--json", "roots"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, rootsLine(drive.drive()) + "\n");

    auto human = finder({"roots"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, drive.drive().string() + "\n");
}

TEST_F(FinderCommand, ExtensionLogsNeverReachStandardOutput) {
    auto r = finder({"--verbose", "--json", "roots"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rootsLine(drive.drive()) + "\n");
    EXPECT_NE(r.err.find("connected"), std::string::npos) << r.err;
}

TEST_F(FinderCommand, LsGivesEachItemTheBadgeOfItsState) {
    auto json = finder({"--json", "ls", drive.domain().string()});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(linesOf(json.out), (std::vector<std::string>{badgeLine(draft(), "excluded"),
                                                           badgeLine(notes(), "synced"),
                                                           badgeLine(photos(), "synced")}));

    // Human form: the badges in one column after the longest path.
    auto human = finder({"ls", drive.domain().string()});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(linesOf(human.out), (std::vector<std::string>{
                                      draft().string() + "  excluded",
                                      notes().string() + "  synced",
                                      photos().string() + "     synced",
                                  }));
}

// A name that is not UTF-8 cannot be asked of the host: it alone has no badge, and the request
// that would have carried it still brings every other badge.
TEST_F(FinderCommand, LsOfAFolderWithANameThatIsNotUtf8BadgesAllTheOthers) {
    const fs::path bad = drive.domain() / "bad\xff.txt";
    writeFile(bad, "x");
    const std::string shownBad = (drive.domain() / "bad\xef\xbf\xbd.txt").string();
    auto json = finder({"--json", "ls", drive.domain().string()});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(linesOf(json.out), (std::vector<std::string>{
                                     badgeLine(shownBad, ""), badgeLine(draft(), "excluded"),
                                     badgeLine(notes(), "synced"), badgeLine(photos(), "synced")}));

    // For a person the byte that is not UTF-8 is shown escaped, and the column follows the
    // name as shown.
    auto human = finder({"ls", drive.domain().string()});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(linesOf(human.out), (std::vector<std::string>{
                                      (drive.domain() / "bad\\xff.txt").string() + "  -",
                                      draft().string() + "    excluded",
                                      notes().string() + "    synced",
                                      photos().string() + "       synced",
                                  }));
}

TEST_F(FinderCommand, LsAsksForPathsAsTheHostKnowsThem) {
    // "." and ".." parts would make paths the host cannot resolve.
    auto r = finder({"--json", "ls", (photos() / ".." / ".").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{badgeLine(draft(), "excluded"),
                                                        badgeLine(notes(), "synced"),
                                                        badgeLine(photos(), "synced")}));
}

TEST_F(FinderCommand, LsOutsideTheWatchedFoldersShowsNoBadges) {
    const fs::path outside = drive.scratch() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "plain.txt", "x");
    auto r = finder({"--json", "ls", outside.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, badgeLine(outside / "plain.txt", "") + "\n");
}

TEST_F(FinderCommand, LsOfAMissingFolderFails) {
    auto r = finder({"--json", "ls", (drive.domain() / "nowhere").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":260,\"domain\":\"NSCocoaErrorDomain\"}}\n");
}

TEST_F(FinderCommand, MenuOffersTheActionsOfTheItemsStates) {
    auto excluded = finder({"--json", "menu", draft().string()});
    EXPECT_EQ(excluded.status, 0) << excluded.err;
    EXPECT_EQ(linesOf(excluded.out), (std::vector<std::string>{
                                         R"({"action":"viewOnWeb","title":"View on the Web"})",
                                         R"({"action":"showInApp","title":"Show in Qel Drive"})",
                                         R"({"action":"syncAgain","title":"Sync Again"})",
                                     }));

    auto synced = finder({"--json", "menu", notes().string(), photos().string()});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(linesOf(synced.out), (std::vector<std::string>{
                                       R"({"action":"viewOnWeb","title":"View on the Web"})",
                                       R"({"action":"showInApp","title":"Show in Qel Drive"})",
                                   }));

    auto human = finder({"menu", draft().string()});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(linesOf(human.out), (std::vector<std::string>{
                                      "View on the Web    (viewOnWeb)",
                                      "Show in Qel Drive  (showInApp)",
                                      "Sync Again         (syncAgain)",
                                  }));
}

TEST_F(FinderCommand, MenuOfAMissingItemFails) {
    auto r = finder({"--json", "menu", notes().string(), (drive.domain() / "gone.txt").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":260,\"domain\":\"NSCocoaErrorDomain\"}}\n");
}

TEST_F(FinderCommand, RunSyncAgainTakesAnExcludedFileIn) {
    auto r = finder({"--json", "run", "syncAgain", draft().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n");

    // The request was written before the program ended; the host takes it up on its own queue,
    // so a later listing may come a moment early.
    const auto deadline = std::chrono::steady_clock::now() + endtoend::bound;
    std::string listed;
    do {
        listed = finder({"--json", "ls", drive.domain().string()}).out;
    } while (listed.find(badgeLine(draft(), "synced")) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(linesOf(listed),
              (std::vector<std::string>{badgeLine(draft(), "synced"), badgeLine(notes(), "synced"),
                                        badgeLine(photos(), "synced")}));

    // Now synced, the file's menu offers syncAgain no more.
    auto again = finder({"--json", "run", "syncAgain", draft().string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "{\"error\":{\"code\":3328,\"domain\":\"NSCocoaErrorDomain\"}}\n");
}

TEST_F(FinderCommand, RunOfAnActionTheMenuDoesNotOfferFails) {
    auto r = finder({"run", "resolveConflict", notes().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("NSCocoaErrorDomain 3328"), std::string::npos) << r.err;
}

bool isPng(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    return in && head == "\x89PNG\r\n\x1a\n" && fs::file_size(file) > 8;
}

TEST(FinderBadges, WritesTheSevenBadgeImagesWithoutAHost) {
    Drive drive;
    const fs::path out = drive.scratch() / "badges" / "new";  // made with its parent
    auto r = drive.run({"finder", "--json", "badges", "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> ids = {"synced", "syncing",  "waiting",  "conflict",
                                          "error",  "excluded", "read_only"};
    std::vector<std::string> expected;
    for (const auto& id : ids) {
        const fs::path file = out / (id + ".png");
        expected.push_back("{\"badge\":\"" + id + "\",\"file\":\"" + file.string() +
                           "\",\"label\":\"\"}");
        EXPECT_TRUE(isPng(file)) << file;
    }
    EXPECT_EQ(linesOf(r.out), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 7);
}

TEST_F(FinderCommand, BadgesCarryTheHostsLabels) {
    const fs::path out = drive.scratch() / "badges";
    auto r = finder({"--json", "badges", "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "{\"badge\":\"synced\",\"file\":\"" + (out / "synced.png").string() +
                            "\",\"label\":\"Synced\"}");
    EXPECT_EQ(lines[6], "{\"badge\":\"read_only\",\"file\":\"" + (out / "read_only.png").string() +
                            "\",\"label\":\"Read-only\"}");
}

TEST(FinderBadges, AnOutputPathThatIsAFileFails) {
    Drive drive;
    writeFile(drive.scratch() / "taken", "x");
    auto r =
        drive.run({"finder", "--json", "badges", "--out", (drive.scratch() / "taken").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"domain\":\"NSCocoaErrorDomain\""), std::string::npos) << r.out;
}

// Reads lines until each of `wanted` has come, in any order; false when the output ends or the
// bound passes first.
bool readUntil(testsupport::ChildProcess& child, std::set<std::string> wanted,
               std::vector<std::string>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + endtoend::bound;
    while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
        auto line = child.readLine(endtoend::bound);
        if (!line) return false;
        seen.push_back(*line);
        wanted.erase(*line);
    }
    return wanted.empty();
}

TEST_F(FinderCommand, WatchFollowsTheHostAcrossARestart) {
    testsupport::ChildProcess watch(
        {QELDRIVE_BINARY, "finder", "--container", drive.container().string(), "--json", "watch"},
        {.captureOutput = true, .environment = {endtoend::fastClock}, .errorLog = {}});
    std::vector<std::string> seen;
    const std::string labels =
        R"({"labels":{"conflict":"Conflict","error":"Sync error","excluded":"Not synced",)"
        R"("read_only":"Read-only","synced":"Synced","syncing":"Syncing",)"
        R"("waiting":"Waiting to sync"}})";
    // The labels and the watched folders come from the host one after the other; the labels
    // are printed once the extension has registered all its badges with them.
    ASSERT_TRUE(readUntil(watch, {labels, rootsLine(drive.drive())}, seen)) << watch.err();
    // The items of the watched folder and of its folders are shown, and their badges follow.
    ASSERT_TRUE(readUntil(watch, {badgeLine(draft(), "excluded")}, seen)) << watch.err();

    auto r = finder({"run", "syncAgain", draft().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readUntil(watch, {badgeLine(draft(), "synced")}, seen)) << watch.err();

    ASSERT_TRUE(drive.stopHost());
    EXPECT_TRUE(readUntil(watch, {R"({"roots":[]})"}, seen)) << watch.err();
    ASSERT_TRUE(drive.startHost());
    EXPECT_TRUE(readUntil(watch, {rootsLine(drive.drive())}, seen)) << watch.err();
    // A restarted host reads the drive again: the file is excluded as before.
    EXPECT_TRUE(readUntil(watch, {badgeLine(draft(), "excluded")}, seen)) << watch.err();

    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(endtoend::bound), 0) << watch.err();
    for (const auto& line : seen)
        EXPECT_EQ(line.front(), '{') << line;
}

// A host watching 24 folders of 1,000 files each: `watch` shows no more items in all than the
// extension remembers, the first 15 folders' worth, and each of them gets its badge.
TEST(FinderWatch, ShowsNoMoreThanOneWindowAcrossManyWatchedFolders) {
    constexpr int folders = 24;
    constexpr int filesEach = 1000;
    constexpr std::size_t window = 15000;
    Drive drive;
    std::vector<std::string> roots;
    std::vector<fs::path> files;
    for (int i = 0; i < folders; ++i) {
        const fs::path root = drive.scratch() / ("watched" + std::to_string(100 + i));
        fs::create_directory(root);
        roots.push_back(root.string());
        const auto made = endtoend::makeEmptyFiles(root, filesEach, "f", "");
        ASSERT_EQ(made.size(), static_cast<std::size_t>(filesEach));
        files.insert(files.end(), made.begin(), made.end());
    }
    fs::create_directories(drive.container());
    testsupport::FakeHost host((drive.container() / "overlay.sock").string());
    // Names the folders on subscription and answers every badge asked as synced. The names hold
    // nothing a JSON string escapes, so the paths are read from between their quotes.
    host.setResponder([roots](const std::string& line) {
        const std::string id = std::to_string(std::stoll(line.substr(line.find("\"id\":") + 5)));
        if (line.find("\"op\":\"subscribe\"") != std::string::npos) {
            std::string list;
            for (const auto& r : roots)
                list += (list.empty() ? "\"" : ",\"") + r + "\"";
            return "{\"enabled\":true,\"id\":" + id + ",\"ok\":true,\"roots\":[" + list + "]}\n";
        }
        if (line.find("\"op\":\"states\"") == std::string::npos) {
            return "{\"id\":" + id + ",\"ok\":true}\n";
        }
        std::string states;
        const std::size_t open = line.find("\"paths\":[");
        for (std::size_t at = line.find('"', open + 9); at < line.find(']', open);) {
            const std::size_t end = line.find('"', at + 1);
            states += (states.empty() ? "" : ",") + line.substr(at, end - at + 1) + ":\"synced\"";
            at = line.find('"', end + 1);
        }
        return "{\"id\":" + id + ",\"ok\":true,\"states\":{" + states + "}}\n";
    });

    testsupport::ChildProcess watch(
        {QELDRIVE_BINARY, "finder", "--container", drive.container().string(), "--json", "watch",
         "--depth", "1"},
        {.captureOutput = true, .environment = {endtoend::fastClock}, .errorLog = {}});
    std::set<std::string> expected;
    for (std::size_t i = 0; i < window; ++i)
        expected.insert(badgeLine(files[i], "synced"));
    std::size_t badges = 0;
    std::size_t unexpected = 0;
    const auto deadline = std::chrono::steady_clock::now() + endtoend::largeBound;
    while (badges < window && std::chrono::steady_clock::now() < deadline) {
        auto line = watch.readLine(endtoend::bound);
        if (!line) break;
        if (!line->starts_with("{\"badge\"")) continue;
        ++badges;
        if (expected.erase(*line) == 1) continue;
        if (++unexpected <= 5) ADD_FAILURE() << "unexpected or repeated line: " << *line;
    }
    EXPECT_EQ(unexpected, 0u);
    EXPECT_TRUE(expected.empty()) << expected.size() << " items without their badge, such as "
                                  << (expected.empty() ? "" : *expected.begin());
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(endtoend::bound), 0) << watch.err();
}

TEST(FinderWithoutHost, CommandsThatNeedTheHostFailAtOnce) {
    Drive drive;
    const std::string item = (drive.domain() / "a").string();
    writeFile(item, "x");
    const std::vector<std::vector<std::string>> cases = {
        {"roots"},
        {"ls", drive.domain().string()},
        {"menu", item},
        {"run", "viewOnWeb", item},
    };
    for (const auto& args : cases) {
        std::vector<std::string> json = {"finder", "--json"};
        json.insert(json.end(), args.begin(), args.end());
        // At the program's own pace: a failure that waited out the channel's reconnection delay
        // would take longer than this bound on a hang.
        auto [r, took] = drive.runAtOwnPace(json);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, unreachableLine + "\n") << args[0];
        EXPECT_LT(took, std::chrono::seconds(3)) << args[0];

        std::vector<std::string> human = {"finder"};
        human.insert(human.end(), args.begin(), args.end());
        auto h = drive.run(human);
        EXPECT_EQ(h.status, 1) << args[0];
        EXPECT_EQ(h.out, "") << args[0];
        EXPECT_NE(h.err.find("NSFileProviderErrorDomain -1004"), std::string::npos) << h.err;
    }
}

// A host that names the drive as the watched folder but never answers a badge request.
class FinderSilentHost : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(drive.domain() / "a.txt", "x");
        fs::create_directory(elsewhere());
        writeFile(elsewhere() / "outside.txt", "x");
        fs::create_directories(drive.container());
        host =
            std::make_unique<testsupport::FakeHost>((drive.container() / "overlay.sock").string());
        host->setResponder([root = drive.drive().string()](const std::string& line) {
            const auto at = line.find("\"id\":");
            if (at == std::string::npos) return std::string();
            const std::string id = std::to_string(std::stoll(line.substr(at + 5)));
            if (line.find("\"op\":\"hello\"") != std::string::npos) {
                return "{\"id\":" + id + ",\"ok\":true}\n";
            }
            if (line.find("\"op\":\"subscribe\"") != std::string::npos) {
                return "{\"enabled\":true,\"id\":" + id + ",\"ok\":true,\"roots\":[\"" + root +
                       "\"]}\n";
            }
            return std::string();
        });
    }

    fs::path elsewhere() const { return drive.scratch() / "elsewhere"; }

    Drive drive;
    std::unique_ptr<testsupport::FakeHost> host;
};

TEST_F(FinderSilentHost, UnansweredBadgesAreATimeout) {
    const std::string timedOut = "{\"error\":{\"code\":60,\"domain\":\"NSPOSIXErrorDomain\"}}\n";
    const std::string file = (drive.domain() / "a.txt").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"finder", "--json", "ls", drive.domain().string()},
          {"finder", "--json", "menu", file}}) {
        auto r = drive.run(args);
        EXPECT_EQ(r.status, 1) << args[2] << r.err;
        EXPECT_EQ(r.out, timedOut) << args[2];
    }
    // Outside the watched folders nothing is asked, so nothing is waited for.
    auto outside = drive.run({"finder", "--json", "ls", elsewhere().string()});
    EXPECT_EQ(outside.status, 0) << outside.err;
    EXPECT_EQ(outside.out, badgeLine(elsewhere() / "outside.txt", "") + "\n") << outside.out;
}

struct LargeFolderCase {
    const char* name;
    std::size_t count;
};

void PrintTo(const LargeFolderCase& c, std::ostream* os) {
    *os << c.count << " files";
}

class FinderLargeFolder : public ::testing::TestWithParam<LargeFolderCase> {};

// Large folders in the watched domain. 15,000 files make far more badge requests than the link's
// socket holds, so the extension must go on reading the host's answers while it still writes
// requests; 25,000 are more than the extension remembers as shown, so `ls` must show them window
// by window for every badge to come.
TEST_P(FinderLargeFolder, LsBadgesEachFileExactlyOnce) {
    const std::size_t count = GetParam().count;
    Drive drive;
    const fs::path big = drive.domain() / "big";
    fs::create_directory(big);
    const std::vector<fs::path> files = endtoend::makeEmptyFiles(
        big, static_cast<int>(count), "file-with-a-moderately-long-name-", ".txt");
    ASSERT_EQ(files.size(), count);
    ASSERT_TRUE(drive.startHost());

    auto r = drive.runWithin(endtoend::largeBound, {"finder", "--json", "ls", big.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected;
    for (const fs::path& file : files)
        expected.insert(badgeLine(file, "synced"));
    const std::vector<std::string> lines = linesOf(r.out);
    EXPECT_EQ(lines.size(), count);
    std::size_t unexpected = 0;
    for (const std::string& line : lines) {
        if (expected.erase(line) == 1) continue;
        // A few are enough to show what went wrong.
        if (++unexpected <= 5) ADD_FAILURE() << "unexpected or repeated line: " << line;
    }
    EXPECT_EQ(unexpected, 0u);
    EXPECT_TRUE(expected.empty()) << expected.size() << " files not listed as synced, such as "
                                  << (expected.empty() ? "" : *expected.begin());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FinderLargeFolder,
                         ::testing::Values(LargeFolderCase{"FifteenThousand", 15000},
                                           LargeFolderCase{"BeyondTheShownBound", 25000}),
                         [](const auto& info) { return std::string(info.param.name); });

// `finder watch` against a host whose link is stuck, for each of the two signals that end it. The
// signal ends the program at once, whatever the link still waits for or has yet to send.
class FinderStuckHost : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { fs::create_directories(drive.container()); }

    fs::path socket() const { return drive.container() / "overlay.sock"; }

    // At the program's own pace: the link stays stuck rather than timing out and reconnecting
    // while the test runs.
    std::unique_ptr<testsupport::ChildProcess> startWatch(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"finder", "--json", "watch"};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<testsupport::ChildProcess>(
            drive.argvFor(args), testsupport::ChildProcess::Options{
                                     .captureOutput = true, .environment = {}, .errorLog = {}});
    }

    void expectEndsOnSignal(testsupport::ChildProcess& watch) {
        // Still following the stuck link, not ended on its own.
        ASSERT_EQ(watch.wait(std::chrono::milliseconds(200)), std::nullopt) << watch.err();
        watch.signal(GetParam());
        // Only a guard against a hang: the program has nothing to wait for once told to end.
        EXPECT_EQ(watch.wait(std::chrono::seconds(5)), 0) << watch.err();
    }

    Drive drive;
};

TEST_P(FinderStuckHost, WatchEndsWhenTheHostNeverReadsNorAnswers) {
    testsupport::StuckHost host(socket().string());
    ASSERT_TRUE(host.listening());
    auto watch = startWatch();
    // The program waits for its signals from before the extension connects.
    ASSERT_TRUE(host.waitStuck(1, endtoend::bound)) << watch->err();
    expectEndsOnSignal(*watch);
}

TEST_P(FinderStuckHost, WatchEndsWithBadgeRequestsLeftToSend) {
    // Files with long names in a folder with a long name, shown three levels deep: the badge
    // requests for them are several times what the socket holds.
    constexpr int files = 998;  // with the domain and the folder, as many items as watch shows
    const fs::path folder = drive.domain() / std::string(240, 'd');
    fs::create_directory(folder);
    ASSERT_EQ(endtoend::makeEmptyFiles(folder, files, std::string(230, 'f') + "-", ".txt").size(),
              static_cast<std::size_t>(files));
    // The host answers the extension's hello and subscription, naming the drive as the watched
    // folder, and reads nothing after them.
    testsupport::StuckHost host(
        socket().string(), [root = drive.drive().string()](const std::string& line) {
            const auto at = line.find("\"id\":");
            if (at == std::string::npos) return std::optional<std::string>();
            const std::string id = std::to_string(std::stoll(line.substr(at + 5)));
            if (line.find("\"op\":\"hello\"") != std::string::npos) {
                return std::optional<std::string>("{\"id\":" + id + ",\"ok\":true}\n");
            }
            if (line.find("\"op\":\"subscribe\"") != std::string::npos) {
                return std::optional<std::string>("{\"enabled\":true,\"id\":" + id +
                                                  ",\"ok\":true,\"roots\":[\"" + root + "\"]}\n");
            }
            return std::optional<std::string>();
        });
    ASSERT_TRUE(host.listening());
    auto watch = startWatch({"--depth", "3"});
    ASSERT_TRUE(host.waitStuck(1, endtoend::bound)) << watch->err();
    // The socket fills up with badge requests; what it cannot take waits in the extension.
    ASSERT_TRUE(host.waitUnread(64 * 1024, endtoend::bound)) << watch->err();
    expectEndsOnSignal(*watch);
}

INSTANTIATE_TEST_SUITE_P(Signals, FinderStuckHost, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(FinderArguments, BadArgumentsGiveTheUsageAndStatusTwo) {
    Drive drive;
    const std::string p = (drive.domain() / "a").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--json"},
        {"bogus"},
        {"roots", "extra"},
        {"--bogus", "roots"},
        {"ls"},
        {"ls", p, p},
        {"ls", ""},
        {"menu"},
        {"menu", p, ""},
        {"run", "syncAgain"},
        {"run", "fly", p},
        {"run", "SyncAgain", p},
        {"badges"},
        {"badges", "extra", "--out", p},
        {"badges", "--out"},
        {"badges", "--out", ""},
        {"badges", "--out", p, "--out", p},
        {"roots", "--out", p},
        {"watch", "extra"},
        {"watch", "--depth", "0"},
        {"watch", "--depth", "x"},
        {"ls", "--depth", "1", p},
        {"roots", "--container", p},  // given twice: the harness gives it too
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {"finder"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = drive.run(argv);
        std::string shown;
        for (const auto& a : args)
            shown += "'" + a + "' ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("usage: qeldrive finder"), std::string::npos) << shown;
    }
}

TEST(FinderArguments, HelpGoesToStandardOutput) {
    Drive drive;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"finder", "--help"}, {"finder", "ls", "--help"}}) {
        auto r = drive.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: qeldrive finder", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
