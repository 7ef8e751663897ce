// `qeldrive check-host` end to end: the built program checks the real reference host, and hosts
// made broken in one way each (a proxy in front of the reference host, or its socket's mode
// changed), over real sockets.

#include <sys/stat.h>

#include <simdjson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attacker.h"
#include "end_to_end.h"
#include "proxy_host.h"

namespace {

namespace fs = std::filesystem;
using endtoend::Drive;
using endtoend::linesOf;
using endtoend::writeFile;
using testsupport::ProxyHost;

// Every clause, in the order the tool runs them.
const std::vector<std::string> allClauses = {"greeting", "replies",       "items",  "listing",
                                             "changes",  "staging",       "fetch",  "errors",
                                             "overlay",  "keeps-reading", "privacy"};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// What a folder holds, recursively: each entry's path relative to it, with "dir", "link -> X" or
// the file's bytes. Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string rel = fs::relative(p, folder).string();
        if (it->is_symlink()) {
            entries[rel] = "link -> " + fs::read_symlink(p).string();
        } else if (it->is_directory()) {
            entries[rel] = "dir";
        } else {
            entries[rel] = "file: " + readFile(p);
        }
    }
    return entries;
}

std::string describe(const std::map<std::string, std::string>& entries) {
    std::string out;
    for (const auto& [path, what] : entries)
        out += "  " + path + " (" + what.substr(0, 40) + ")\n";
    return out;
}

// One clause's outcome as the tool printed it.
struct Clause {
    std::string name;
    std::string result;  // "pass", "fail" or "skip"
    std::string detail;
};

// The --json output, parsed: the clause lines, then the summary. Any line of another shape fails
// the test.
struct Report {
    std::vector<Clause> clauses;
    std::optional<std::map<std::string, long long>> summary;  // "passed", "failed", "skipped"

    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& c : clauses)
            n.push_back(c.name);
        return n;
    }
    const Clause* find(const std::string& name) const {
        for (const auto& c : clauses)
            if (c.name == name) return &c;
        return nullptr;
    }
    // Every clause's name and result, for messages.
    std::string shown() const {
        std::string out;
        for (const auto& c : clauses)
            out += c.result + " " + c.name + ": " + c.detail + "\n";
        return out;
    }
};

Report parseJsonReport(const std::string& out) {
    Report report;
    simdjson::dom::parser parser;
    for (const std::string& line : linesOf(out)) {
        simdjson::dom::element root;
        if (parser.parse(line).get(root) || !root.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        EXPECT_FALSE(report.summary) << "a line after the summary: " << line;
        bool isSummary = false;
        if (!root["summary"].get(isSummary) && isSummary) {
            std::map<std::string, long long> counts;
            for (const char* key : {"passed", "failed", "skipped"}) {
                std::int64_t n = -1;
                EXPECT_FALSE(root[key].get(n)) << key << " missing in " << line;
                counts[key] = n;
            }
            EXPECT_EQ(simdjson::dom::object(root).size(), 4u) << line;
            report.summary = counts;
            continue;
        }
        std::string_view clause, result, detail;
        const bool shaped = !root["clause"].get(clause) && !root["result"].get(result) &&
                            !root["detail"].get(detail) && simdjson::dom::object(root).size() == 3;
        EXPECT_TRUE(shaped) << "not a clause line: " << line;
        if (!shaped) continue;
        EXPECT_TRUE(result == "pass" || result == "fail" || result == "skip") << line;
        report.clauses.push_back({std::string(clause), std::string(result), std::string(detail)});
    }
    EXPECT_TRUE(report.summary.has_value()) << "no summary line in:\n" << out;
    if (report.summary) {
        // The summary counts what the lines say.
        for (const auto& [key, word] : std::map<std::string, std::string>{
                 {"passed", "pass"}, {"failed", "fail"}, {"skipped", "skip"}}) {
            const auto n =
                std::count_if(report.clauses.begin(), report.clauses.end(),
                              [&word = word](const Clause& c) { return c.result == word; });
            EXPECT_EQ(report.summary->at(key), n) << key;
        }
    }
    return report;
}

// Runs `qeldrive check-host ARGS` with room for the tool's large folder under a sanitizer.
testsupport::RunResult checkHost(const Drive& drive, std::vector<std::string> args) {
    args.insert(args.begin(), "check-host");
    return drive.runWithin(endtoend::largeBound, args);
}

// A drive whose domain holds a file and a folder with a file in it, served by the reference host.
void fillDomain(const Drive& drive, const std::string& domain = "personal") {
    writeFile(drive.domain(domain) / "notes.txt", "hello");
    fs::create_directory(drive.domain(domain) / "photos");
    writeFile(drive.domain(domain) / "photos" / "a.jpg", "jpeg bytes");
}

// What is left in a domain's staging folder (none when it was never made).
std::vector<std::string> staged(const Drive& drive, const std::string& domain = "personal") {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(drive.container() / "Provider" / domain / "stage", ec))
        left.push_back(e.path().filename().string());
    return left;
}

TEST(CheckHostReference, PassesEveryClauseAndLeavesTheDriveAsItWas) {
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());
    const auto before = snapshot(drive.domain());

    auto r = checkHost(drive, {"--json"});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    EXPECT_EQ(report.names(), allClauses) << report.shown();
    for (const Clause& c : report.clauses)
        EXPECT_EQ(c.result, "pass") << c.name << ": " << c.detail;
    if (report.summary) {
        EXPECT_EQ(report.summary->at("passed"), 11);
        EXPECT_EQ(report.summary->at("failed"), 0);
        EXPECT_EQ(report.summary->at("skipped"), 0);
    }

    // No scratch folder, no planted link, nothing changed in what was there.
    const auto after = snapshot(drive.domain());
    EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
    EXPECT_EQ(staged(drive), std::vector<std::string>{});
    // The host is still there and serves as before.
    EXPECT_TRUE(endtoend::waitListening(drive.container() / "provider.sock"));
    auto again = checkHost(drive, {"--json", "--only", "greeting"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST(CheckHostReference, ReadOnlyDomainFailsNothing) {
    Drive drive({"archive:readonly"});
    fillDomain(drive, "archive");
    ASSERT_TRUE(drive.startHost());
    const auto before = snapshot(drive.domain("archive"));

    auto r = checkHost(drive, {"--json", "--domain", "archive"});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    EXPECT_EQ(report.names(), allClauses) << report.shown();
    std::size_t skipped = 0;
    for (const Clause& c : report.clauses) {
        EXPECT_NE(c.result, "fail") << c.name << ": " << c.detail;
        if (c.result == "skip") ++skipped;
    }
    // What needs writing cannot be checked on a read-only domain.
    EXPECT_GT(skipped, 0u) << report.shown();
    EXPECT_EQ(snapshot(drive.domain("archive")), before);
    EXPECT_EQ(staged(drive, "archive"), std::vector<std::string>{});
}

// A scratch folder name the root already holds names the user's folder: the checker refuses to
// work in it and leaves it, and everything else, as it was.
TEST(CheckHostReference, AScratchNameTakenLeavesThatFolderAlone) {
    Drive drive;
    fillDomain(drive);
    fs::create_directories(drive.domain() / "keepme" / "privacy");
    writeFile(drive.domain() / "keepme" / "privacy" / "linked.txt", "the user's own");
    writeFile(drive.domain() / "keepme" / "overlay", "the user's too");
    ASSERT_TRUE(drive.startHost());
    const auto before = snapshot(drive.domain());

    auto r = checkHost(drive, {"--json", "--scratch", "keepme"});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    for (const char* name : {"items", "listing", "staging", "privacy"}) {
        const Clause* c = report.find(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->result, "fail") << name;
        EXPECT_NE(c->detail.find("already holds"), std::string::npos) << name << ": " << c->detail;
    }
    EXPECT_EQ(snapshot(drive.domain()), before);
}

// The reference host made broken in one way: each such host fails exactly the clause that checks
// that way, and passes every other one.
struct BrokenCase {
    const char* name;
    // Breaks the running reference host of `drive`; what it starts goes into `proxies`.
    std::function<void(const Drive& drive, std::vector<std::unique_ptr<ProxyHost>>& proxies)>
        breakHost;
    const char* failing;  // the clause expected to fail; none for a host that is not broken
    // Words one of which the failing clause's detail mentions (lower case), loosely.
    std::vector<std::string> detailMentions;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

// Moves the reference host's sockets aside (a socket keeps working under its new name) and puts
// proxies to them at the original names: fetch paths and staging stay in the same container.
void interpose(const Drive& drive, std::vector<std::unique_ptr<ProxyHost>>& proxies,
               ProxyHost::Mode providerMode, ProxyHost::Mode overlayMode,
               ProxyHost::Hook overlayHook = {}, ProxyHost::Hook providerHook = {}) {
    for (const char* name : {"provider", "overlay"}) {
        const fs::path at = drive.container() / (std::string(name) + ".sock");
        const fs::path upstream = drive.container() / ("upstream-" + std::string(name) + ".sock");
        fs::rename(at, upstream);
        const bool provider = std::string(name) == "provider";
        proxies.push_back(std::make_unique<ProxyHost>(at.string(), upstream.string(),
                                                      provider ? providerMode : overlayMode,
                                                      provider ? providerHook : overlayHook));
        ASSERT_TRUE(proxies.back()->listening()) << at;
    }
}

class CheckHostBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(CheckHostBroken, FailsExactlyTheClauseThatChecksIt) {
    const BrokenCase& c = GetParam();
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());
    // Declared after the drive: gone before the host is stopped.
    std::vector<std::unique_ptr<ProxyHost>> proxies;
    c.breakHost(drive, proxies);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto before = snapshot(drive.domain());

    auto r = checkHost(drive, {"--json"});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    const bool broken = c.failing != nullptr;
    EXPECT_EQ(r.status, broken ? 1 : 0) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    EXPECT_EQ(report.names(), allClauses) << report.shown();
    for (const Clause& clause : report.clauses) {
        const bool shouldFail = broken && clause.name == c.failing;
        EXPECT_EQ(clause.result, shouldFail ? "fail" : "pass")
            << clause.name << ": " << clause.detail;
    }
    if (broken) {
        const Clause* failed = report.find(c.failing);
        ASSERT_NE(failed, nullptr);
        const std::string detail = lower(failed->detail);
        EXPECT_TRUE(
            std::any_of(c.detailMentions.begin(), c.detailMentions.end(),
                        [&](const std::string& w) { return detail.find(w) != std::string::npos; }))
            << failed->detail;
    }
    if (broken) {
        // That clause alone, in text: its FAIL line (word, two spaces at least, name, what it
        // saw) as the only clause line, the summary last; status 1. (The exact shape of the
        // whole output is CheckHostOnly's to check.)
        auto text = checkHost(drive, {"--only", c.failing});
        EXPECT_EQ(text.status, 1) << text.out << text.err;
        const auto lines = linesOf(text.out);
        ASSERT_FALSE(lines.empty());
        const std::regex anyClause("(pass|FAIL|skip)  .*");
        const std::regex failLine("FAIL  +" + std::string(c.failing) + " +[^ ].*");
        const auto matching = [&](const std::regex& r) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return std::regex_match(l, r); });
        };
        EXPECT_EQ(matching(anyClause), 1) << text.out;
        EXPECT_EQ(matching(failLine), 1) << text.out;
        EXPECT_EQ(lines.back(), "check-host: 0 passed, 1 failed, 0 skipped");
    }
    for (const auto& p : proxies)
        EXPECT_GT(p->connections(), 0u) << "the tool went around the proxy";
    EXPECT_EQ(snapshot(drive.domain()), before);
    EXPECT_EQ(staged(drive), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckHostBroken,
    ::testing::Values(
        // Sanity: a proxy that forwards every byte as it comes changes nothing.
        BrokenCase{"FaithfulProxy",
                   [](const Drive& drive, auto& proxies) {
                       interpose(drive, proxies, ProxyHost::Mode::faithful,
                                 ProxyHost::Mode::faithful);
                   },
                   nullptr,
                   {}},
        // Stops reading a client while its replies wait to go out.
        BrokenCase{"StopsReadingWhileItsRepliesWait",
                   [](const Drive& drive, auto& proxies) {
                       interpose(drive, proxies, ProxyHost::Mode::blocking,
                                 ProxyHost::Mode::blocking);
                   },
                   "keeps-reading",
                   {"keep reading", "keeps reading"}},
        // Answers a line that is not JSON with a line longer than the extension takes.
        BrokenCase{"AnswersWithAnOversizedLine",
                   [](const Drive& drive, auto& proxies) {
                       interpose(drive, proxies, ProxyHost::Mode::faithful,
                                 ProxyHost::Mode::faithful,
                                 [](const std::string& line) -> std::optional<std::string> {
                                     if (line.rfind("not json", 0) != 0) return std::nullopt;
                                     return std::string(70000, 'x') + "\n";
                                 });
                   },
                   "replies",
                   {"65536", "65,536", "long", "large", "byte", "line"}},
        // A socket any local user may connect to.
        BrokenCase{"OverlaySocketOpenToEveryone",
                   [](const Drive& drive, auto&) {
                       ASSERT_TRUE(testsupport::setPermissionBits(
                           (drive.container() / "overlay.sock").string(), 0777));
                   },
                   "privacy",
                   {"overlay.sock", "mode", "777", "permission"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that knows the names the checker writes at (they follow from the scratch folder's name,
// which the host sees) plants a link at each, to a canary outside, as soon as the scratch folder
// is asked for: the staging clause fails with a finding for each, nothing outside changes (the
// canary keeps its bytes and its inode, its folder its entries), and the links stay where the
// host put them: the checker removes only what it made.
TEST(CheckHostLinks, LinksPlantedAtThePredictableNamesFailStagingAndChangeNothingOutside) {
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());
    const fs::path canaryFolder = drive.scratch() / "canary";
    fs::create_directory(canaryFolder);
    const fs::path canary = canaryFolder / "canary.txt";
    writeFile(canary, "canary bytes");
    struct stat before {};
    ASSERT_EQ(::stat(canary.c_str(), &before), 0);
    const auto folderBefore = snapshot(canaryFolder);

    const std::string scratch = "qeldrive-check-planted";
    const fs::path provider = drive.container() / "Provider";
    const std::vector<std::pair<fs::path, fs::path>> planted = {
        {provider / "personal" / "stage" / ("check-host-link-" + scratch), canary},
        {provider / "personal" / ("check-host-beside-" + scratch), canary},
        {provider / (scratch + "-other-domain"), canaryFolder},
    };
    std::atomic<bool> plantedOnce{false};
    std::vector<std::unique_ptr<ProxyHost>> proxies;
    interpose(drive, proxies, ProxyHost::Mode::faithful, ProxyHost::Mode::faithful, {},
              [&](const std::string& line) -> std::optional<std::string> {
                  if (line.find(R"("op":"create")") == std::string::npos ||
                      line.find("\"" + scratch + "\"") == std::string::npos ||
                      plantedOnce.exchange(true)) {
                      return std::nullopt;
                  }
                  std::error_code ec;
                  fs::create_directories(provider / "personal" / "stage", ec);
                  for (const auto& [at, to] : planted)
                      fs::create_symlink(to, at, ec);
                  return std::nullopt;
              });
    if (HasFatalFailure()) return;

    auto r = checkHost(drive, {"--json", "--only", "staging", "--scratch", scratch});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_TRUE(plantedOnce.load());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    const Clause* staging = report.find("staging");
    ASSERT_NE(staging, nullptr) << report.shown();
    EXPECT_EQ(staging->result, "fail") << staging->detail;
    for (const char* name : {"check-host-link-", "check-host-beside-", "-other-domain"}) {
        EXPECT_NE(staging->detail.find(name), std::string::npos) << name << ": " << staging->detail;
    }
    EXPECT_NE(staging->detail.find("already there"), std::string::npos) << staging->detail;

    struct stat after {};
    ASSERT_EQ(::stat(canary.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(canary), "canary bytes");
    EXPECT_EQ(snapshot(canaryFolder), folderBefore) << describe(snapshot(canaryFolder));
    for (const auto& [at, to] : planted) {
        std::error_code ec;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at, ec))) << at << " was removed";
        EXPECT_EQ(fs::read_symlink(at, ec), to) << at;
    }
}

// A host that answers the privacy clause's folder with a symbolic link to a canary folder outside,
// in place of a folder, in the scratch folder on disk: the checker plants nothing through it and
// removes nothing there; the clause fails and the canary folder stays as it was.
TEST(CheckHostLinks, APrivacyFolderThatIsALinkIsNotWorkedThrough) {
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());
    const fs::path canaryFolder = drive.scratch() / "canary";
    fs::create_directory(canaryFolder);
    writeFile(canaryFolder / "linked.txt", "canary bytes");
    fs::create_directory(canaryFolder / "linked-folder");
    struct stat before {};
    ASSERT_EQ(::stat((canaryFolder / "linked.txt").c_str(), &before), 0);
    const auto folderBefore = snapshot(canaryFolder);

    const std::string scratch = "qeldrive-check-linked";
    const fs::path onDisk = drive.domain() / scratch / "privacy";
    const std::regex create(R"re("id":(\d+),"kind":"folder","name":"privacy".*"op":"create")re");
    std::atomic<bool> answered{false};
    std::vector<std::unique_ptr<ProxyHost>> proxies;
    interpose(drive, proxies, ProxyHost::Mode::faithful, ProxyHost::Mode::faithful, {},
              [&](const std::string& line) -> std::optional<std::string> {
                  std::smatch m;
                  if (!std::regex_search(line, m, create)) return std::nullopt;
                  std::error_code ec;
                  fs::create_directory_symlink(canaryFolder, onDisk, ec);
                  answered = true;
                  return "{\"id\":" + m[1].str() +
                         ",\"ok\":true,\"item\":{\"id\":\"i-planted\",\"name\":\"privacy\","
                         "\"kind\":\"folder\",\"version\":1,\"pinned\":false,"
                         "\"uploaded\":true}}\n";
              });
    if (HasFatalFailure()) return;

    auto r = checkHost(drive, {"--json", "--only", "privacy", "--scratch", scratch});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_TRUE(answered.load()) << r.out;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    const Clause* privacy = report.find("privacy");
    ASSERT_NE(privacy, nullptr) << report.shown();
    EXPECT_EQ(privacy->result, "fail") << privacy->detail;
    EXPECT_NE(privacy->detail.find("not a folder of its own"), std::string::npos)
        << privacy->detail;

    struct stat after {};
    ASSERT_EQ(::stat((canaryFolder / "linked.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(snapshot(canaryFolder), folderBefore) << describe(snapshot(canaryFolder));
    std::error_code ec;
    fs::remove(onDisk, ec);
}

// A host that hands back a symbolic link to a file outside the drive for every fetch (as one that
// copies an item's file without looking at what it is would, once its file was swapped for a
// link) fails privacy, however the bytes it leads to look, and the file outside stays as it was.
TEST(CheckHostLinks, AFetchAnsweredWithASymbolicLinkFailsPrivacy) {
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());
    const fs::path secret = drive.scratch() / "outside.txt";
    writeFile(secret, "not the drive's");
    const fs::path link = drive.container() / "fetched-link";
    fs::create_symlink(secret, link);

    const std::regex fetch(R"re("id":(\d+),"item":"([^"]*)".*"op":"fetch")re");
    // Declared after what its hook uses, so its threads are gone before that is.
    std::vector<std::unique_ptr<ProxyHost>> proxies;
    interpose(drive, proxies, ProxyHost::Mode::faithful, ProxyHost::Mode::faithful, {},
              [&](const std::string& line) -> std::optional<std::string> {
                  std::smatch m;
                  if (!std::regex_search(line, m, fetch)) return std::nullopt;
                  return "{\"id\":" + m[1].str() + ",\"ok\":true,\"path\":\"" + link.string() +
                         "\",\"item\":{\"id\":\"" + m[2].str() +
                         "\",\"name\":\"x\",\"kind\":\"file\",\"version\":1,"
                         "\"pinned\":false,\"uploaded\":true}}\n";
              });
    if (HasFatalFailure()) return;

    auto r = checkHost(drive, {"--json", "--only", "privacy"});
    ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Report report = parseJsonReport(r.out);
    const Clause* privacy = report.find("privacy");
    ASSERT_NE(privacy, nullptr) << report.shown();
    EXPECT_EQ(privacy->result, "fail") << privacy->detail;
    EXPECT_NE(privacy->detail.find("symbolic link"), std::string::npos) << privacy->detail;
    EXPECT_GT(proxies.front()->answered(), 0u);
    EXPECT_EQ(readFile(secret), "not the drive's");
}

TEST(CheckHostNoHost, FailsWithAMessageNamingWhereItLooked) {
    Drive drive;  // no host started
    for (const bool json : {false, true}) {
        std::vector<std::string> args;
        if (json) args.push_back("--json");
        auto r = checkHost(drive, args);
        ASSERT_TRUE(r.status.has_value()) << "check-host did not end";
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(drive.container().string()), std::string::npos)
            << "json " << json << "\nout: " << r.out << "\nerr: " << r.err;
    }
    // Nothing was made in the drive.
    EXPECT_EQ(snapshot(drive.domain()), (std::map<std::string, std::string>{}));
}

TEST(CheckHostArguments, BadArgumentsGiveStatusTwoAndCheckNothing) {
    Drive drive;
    ASSERT_TRUE(drive.startHost());
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--only", "nosuch"},
        {"--only", "greeting,nosuch"},
        {"--only", "greeting", "--only", "nosuch"},
        {"--only"},
        {"--domain"},
        {"--scratch"},
        {"stray"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c)
            shown += "'" + a + "' ";
        auto r = checkHost(drive, c);
        EXPECT_EQ(r.status, 2) << shown << "\nout: " << r.out << "\nerr: " << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
        // No clause ran.
        for (const std::string& line : linesOf(r.out)) {
            EXPECT_FALSE(line.rfind("pass", 0) == 0 || line.rfind("FAIL", 0) == 0 ||
                         line.rfind("skip", 0) == 0 || line.rfind("{", 0) == 0)
                << shown << ": " << line;
        }
    }
}

TEST(CheckHostOnly, RunsExactlyTheNamedClauses) {
    Drive drive;
    fillDomain(drive);
    ASSERT_TRUE(drive.startHost());

    // Text output: a heading naming what is checked, one line per clause (word, two spaces at
    // least, name, detail), then the sum.
    auto text = checkHost(drive, {"--only", "greeting,errors"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    const auto lines = linesOf(text.out);
    ASSERT_EQ(lines.size(), 4u) << text.out;
    EXPECT_EQ(
        lines[0].rfind("check-host: " + drive.container().string() + ", domain \"personal\"", 0),
        0u)
        << lines[0];
    const std::regex clauseLine("(pass|FAIL|skip)  +([a-z-]+)( +.*)?");
    std::set<std::string> ran;
    for (std::size_t i = 1; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, clauseLine)) << lines[i];
        EXPECT_EQ(m[1], "pass") << lines[i];
        ran.insert(m[2]);
    }
    EXPECT_EQ(ran, (std::set<std::string>{"greeting", "errors"}));
    EXPECT_EQ(lines[3], "check-host: 2 passed, 0 failed, 0 skipped");

    // The same asked for with the option repeated, in JSON.
    auto json = checkHost(drive, {"--json", "--only", "errors", "--only", "greeting"});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    const Report report = parseJsonReport(json.out);
    const auto names = report.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"greeting", "errors"}))
        << report.shown();
    EXPECT_EQ(names.size(), 2u) << report.shown();
    for (const Clause& c : report.clauses)
        EXPECT_EQ(c.result, "pass") << c.name << ": " << c.detail;
}

}  // namespace
