// qeldrive files end to end: the built program loads the real QelDriveFiles bundle and talks to
// the real reference host over its socket.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "json_line.h"

namespace {

namespace fs = std::filesystem;
using endtoend::Drive;
using endtoend::linesOf;
using endtoend::writeFile;

// Commands take the reserved word "root", but printed items name the root by this raw identifier.
// Tests therefore pass "root" in and compare with this on the way out.
constexpr const char* rootRaw = "NSFileProviderRootContainerItemIdentifier";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so comparing with non-empty contents also catches a missing file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using endtoend::Json;
using endtoend::str;

// Every line of standard output as JSON; fails the test on a line that is not an object.
std::vector<std::unique_ptr<Json>> jsonLines(const std::string& out) {
    // Each line gets a document of its own, held by pointer so that it keeps its address while the
    // vector grows. Elements taken from a line point into that document, so the vector has to
    // outlive them.
    std::vector<std::unique_ptr<Json>> parsed;
    for (const std::string& line : linesOf(out)) {
        parsed.push_back(std::make_unique<Json>(line));
        // A non-fatal check, since gtest's fatal ones need a function returning void. A bad line
        // stays in the result, so the size still equals the number of printed lines.
        EXPECT_TRUE(parsed.back()->ok() && parsed.back()->root().is_object()) << line;
    }
    return parsed;
}

// Two digits make one byte, so an odd length is rejected, and so are capitals: "0aff" passes,
// "0AFF" and "0af" do not. An empty string passes.
bool isLowerHex(std::string_view s) {
    return s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The shape every printed item has: only the item keys, each of its JSON type.
void expectItemShape(simdjson::dom::element item) {
    // A fatal failure leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(item.is_object());
    static const std::set<std::string> known = {
        "identifier",     "parent",          "filename",       "contentType", "capabilities",
        "contentVersion", "metadataVersion", "size",           "created",     "modified",
        "uploaded",       "uploading",       "uploadingError", "pinned",      "contentPolicy"};
    // Together with the loops below this separates optional keys from required ones. "size" and
    // "uploadingError" are allowed here but not asked for later, so an item may lack them; the
    // other thirteen must be present.
    for (auto [key, value] : simdjson::dom::object(item)) {
        EXPECT_TRUE(known.count(std::string(key))) << "unexpected key " << key;
    }
    for (const char* key : {"identifier", "parent", "filename", "contentType"}) {
        EXPECT_TRUE(item[key].is_string()) << key;
    }
    for (const char* key : {"capabilities", "contentPolicy"}) {
        EXPECT_TRUE(item[key].is_int64()) << key;
    }
    for (const char* key : {"contentVersion", "metadataVersion"}) {
        EXPECT_TRUE(item[key].is_string() && isLowerHex(str(item[key]))) << key;
    }
    for (const char* key : {"created", "modified"}) {
        double seconds = 0;
        // get() returns an error code, which is false on success. Reading as a double also accepts
        // a date printed as an integer, such as 1800000000.
        EXPECT_FALSE(item[key].get(seconds)) << key;
        EXPECT_GT(seconds, 1.5e9) << key;  // seconds since 1970, not milliseconds nor zero
        // 1800000000 seconds lies between the bounds, while the same moment in milliseconds,
        // 1.8e12, is far above this one. Counted from 2001 it would be about 8.2e8 and fall below
        // the lower bound.
        EXPECT_LT(seconds, 1e11) << key;
    }
    for (const char* key : {"uploaded", "uploading", "pinned"}) {
        EXPECT_TRUE(item[key].is_bool()) << key;
    }
}

// gtest builds a new fixture object for each test, so every test starts with a drive of its own
// holding a.txt (5 bytes) and Docs/inner.txt, and may change it freely. The exact counts in the
// tests rest on these two root entries: adding a third here breaks the listing tests.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(drive.domain() / "a.txt", "hello");
        fs::create_directories(drive.domain() / "Docs");
        writeFile(drive.domain() / "Docs" / "inner.txt", "inside");
        // A fatal failure in SetUp keeps the test body from running, so no command is tried
        // without a host.
        ASSERT_TRUE(drive.startHost());
    }

    // Runs `qeldrive files --json ARGS...` and expects it to succeed.
    std::vector<std::unique_ptr<Json>> json(std::vector<std::string> args) {
        // The caller's arguments start with the subcommand, so both words go in front of it:
        // {"ls"} becomes files --json ls.
        args.insert(args.begin(), {"files", "--json"});
        auto r = drive.run(args);
        // Does not stop the test: after a failed command the caller still gets whatever lines were
        // printed. That is why callers assert the number of lines before they index into them.
        EXPECT_EQ(r.status, 0) << r.err;
        return jsonLines(r.out);
    }
    // The identifier of the item named `name` in the folder `parent`.
    std::string idOf(const std::string& name, const std::string& parent = "root") {
        // Runs a fresh `ls` on each call, so the name has to be the current one: after a rename
        // only the new name is found. The loop keeps the temporary vector alive, and the result is
        // copied out before the vector goes.
        for (const auto& line : json({"ls", parent})) {
            if (str((*line)["filename"]) == name) return str((*line)["identifier"]);
        }
        // Marks the test as failed but lets it continue, with a string that the listing did not
        // supply as the identifier.
        ADD_FAILURE() << name << " not listed in " << parent;
        return "missing";
    }
    fs::path scratchFile(const std::string& name, const std::string& bytes) {
        const fs::path p = drive.scratch() / name;
        writeFile(p, bytes);
        return p;
    }

    Drive drive;
};

TEST_F(FilesTest, LsAndStatPrintItemsWithTheirProperties) {
    // `ls` prints each item as a line of its own, without the "item" wrapper that `stat` and the
    // changing commands put around theirs.
    auto listed = json({"ls"});
    ASSERT_EQ(listed.size(), 2u);
    // A set, because the order is not under test here; the human-readable listing checks that.
    std::set<std::string> names;
    for (const auto& line : listed) {
        expectItemShape(line->root());
        EXPECT_EQ(str((*line)["parent"]), rootRaw);
        names.insert(str((*line)["filename"]));
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "Docs"}));

    const std::string a = idOf("a.txt");
    // The identifier came from an earlier run of the program, so this also checks that it still
    // means the same item in a later one.
    auto stat = json({"stat", a});
    ASSERT_EQ(stat.size(), 1u);
    auto item = (*stat[0])["item"];
    expectItemShape(item);
    EXPECT_EQ(str(item["identifier"]), a);
    EXPECT_EQ(str(item["filename"]), "a.txt");
    EXPECT_EQ(str(item["contentType"]), "public.plain-text");
    EXPECT_EQ(int64_t(item["size"]), 5);
    EXPECT_EQ(bool(item["pinned"]), false);
    EXPECT_EQ(bool(item["uploaded"]), true);

    // A folder has no size; the reserved word reaches the root itself.
    auto docs = json({"stat", idOf("Docs")});
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(str((*docs[0])["item"]["contentType"]), "public.folder");
    // simdjson reports a missing key as an error in the lookup's result. A missing "item" would
    // look the same, which the contentType check above rules out.
    EXPECT_TRUE((*docs[0])["item"]["size"].error());
    auto root = json({"stat", "root"});
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(str((*root[0])["item"]["identifier"]), rootRaw);

    auto inner = json({"ls", idOf("Docs")});
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(str((*inner[0])["filename"]), "inner.txt");
}

TEST(FilesDates, WholeSecondsAreWrittenAsPlainNumbers) {
    using namespace std::chrono;
    // No fixture here: its SetUp starts the host before the test body runs, which would be too
    // late for setting the date.
    Drive drive;
    const fs::path file = drive.domain() / "a.txt";
    writeFile(file, "hello");
    // Shortest round-trip notation would write this one as 1.8e+09. Set before the host reads the
    // drive, so the item carries exactly this date.
    fs::last_write_time(file, file_clock::from_sys(sys_seconds(seconds(1800000000))));
    ASSERT_TRUE(drive.startHost());
    auto r = drive.run({"files", "--json", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Searched for in the raw text, because a JSON parser reads 1.8e+09 and 1800000000 as the same
    // number and would hide the difference.
    const std::string pinned = "\"modified\":1800000000";
    const auto at = r.out.find(pinned);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The search alone would also accept 1800000000.5 or a longer number. The character right
    // after the digits has to end the value.
    const char next = r.out.at(at + pinned.size());
    EXPECT_TRUE(next == ',' || next == '}') << r.out;
}

TEST_F(FilesTest, FailuresPrintTheExtensionsErrorAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        int64_t code;
    };
    const Case cases[] = {
        {{"stat", "i999"}, -1005},
        {{"ls", "trash"}, -1005},
        {{"get", "root"}, -2005},  // a folder has no contents to fetch
        {{"changes", "not-an-anchor"}, -1002},
        {{"action", "com.example.other", "root"}, -2005},
    };
    // These commands are well formed but cannot be carried out, which gives status 1; status 2 is
    // for arguments the program does not accept.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"files", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = drive.run(args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        auto out = jsonLines(r.out);
        // With --json the error is itself a line on standard output, and it has to be the only
        // one, with no items printed before it.
        ASSERT_EQ(out.size(), 1u) << c.args[0];
        EXPECT_EQ(str((*out[0])["error"]["domain"]), "NSFileProviderErrorDomain") << c.args[0];
        EXPECT_EQ(int64_t((*out[0])["error"]["code"]), c.code) << c.args[0];
    }
}

TEST_F(FilesTest, PutAndGetRoundTripEveryByte) {
    // Three rounds of 0 to 255 make 768 bytes, with zero bytes, line ends and values above 127
    // among them. Any step that treated the contents as text would change or cut them.
    std::string bytes;
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 256; ++b)
            bytes.push_back(static_cast<char>(b));
    const fs::path source = scratchFile("blob.bin", bytes);

    auto put = json({"put", "root", source.string()});
    ASSERT_EQ(put.size(), 1u);
    auto item = (*put[0])["item"];
    expectItemShape(item);
    EXPECT_EQ(str(item["filename"]), "blob.bin");
    EXPECT_EQ(str(item["parent"]), rootRaw);
    EXPECT_EQ(int64_t(item["size"]), static_cast<int64_t>(bytes.size()));
    // Read straight from the folder the host serves, so this does not depend on what the program
    // printed.
    EXPECT_EQ(readFile(drive.domain() / "blob.bin"), bytes);
    const std::string id = str(item["identifier"]);

    // Without a destination: the file the extension handed back.
    auto got = json({"get", id});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str((*got[0])["item"]["identifier"]), id);
    // "url" is used as a plain path here, without any file: prefix to strip.
    EXPECT_EQ(readFile(str((*got[0])["url"])), bytes);

    // With one: the copy there.
    const fs::path dest = drive.scratch() / "copy.bin";
    auto copied = json({"get", id, dest.string()});
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(str((*copied[0])["url"]), dest.string());
    EXPECT_EQ(readFile(dest), bytes);

    // An existing destination is never overwritten.
    writeFile(dest, "mine");
    // Run directly, because the json() helper expects status 0 and would fail the test.
    auto again = drive.run({"files", "--json", "get", id, dest.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("\"code\":516"), std::string::npos) << again.out;
    EXPECT_EQ(readFile(dest), "mine");

    // A name of the caller's choosing, into a folder.
    auto named = json({"put", idOf("Docs"), source.string(), "renamed.bin"});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(str((*named[0])["item"]["filename"]), "renamed.bin");
    EXPECT_EQ(readFile(drive.domain() / "Docs" / "renamed.bin"), bytes);
}

// One chain of steps on the same drive: the file keeps its identifier through rename, move and
// write, so `a` is read once and used to the end. Each step relies on the name and folder the
// previous one left, so they cannot be reordered. Each is checked both in the printed reply and on
// disk.
TEST_F(FilesTest, ChangesShowOnDisk) {
    const fs::path personal = drive.domain();

    auto made = json({"mkdir", "root", "New"});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(str((*made[0])["item"]["contentType"]), "public.folder");
    EXPECT_TRUE(fs::is_directory(personal / "New"));
    // The later move needs this as its target; commands address folders by identifier, not by
    // path.
    const std::string folder = str((*made[0])["item"]["identifier"]);

    // A directory given to put becomes a folder.
    fs::create_directories(drive.scratch() / "Album");
    auto album = json({"put", "root", (drive.scratch() / "Album").string()});
    ASSERT_EQ(album.size(), 1u);
    EXPECT_EQ(str((*album[0])["item"]["filename"]), "Album");
    EXPECT_EQ(str((*album[0])["item"]["contentType"]), "public.folder");
    EXPECT_TRUE(fs::is_directory(personal / "Album"));

    // Has to be read before the rename, since looking up "a.txt" afterwards would find nothing.
    const std::string a = idOf("a.txt");
    auto renamed = json({"rename", a, "b.txt"});
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(str((*renamed[0])["item"]["filename"]), "b.txt");
    EXPECT_EQ(str((*renamed[0])["item"]["identifier"]), a);
    EXPECT_FALSE(fs::exists(personal / "a.txt"));
    EXPECT_EQ(readFile(personal / "b.txt"), "hello");

    auto moved = json({"mv", a, folder});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(str((*moved[0])["item"]["parent"]), folder);
    EXPECT_EQ(readFile(personal / "New" / "b.txt"), "hello");

    // Taken from the move's reply, the last state before the write, so a difference below can only
    // come from a change made after the move.
    const std::string before = str((*moved[0])["item"]["contentVersion"]);
    auto written = json({"write", a, scratchFile("new.txt", "new contents").string()});
    ASSERT_EQ(written.size(), 1u);
    // "new contents" has 12 bytes; the old contents, "hello", had 5, so a stale size would show.
    EXPECT_EQ(int64_t((*written[0])["item"]["size"]), 12);
    EXPECT_NE(str((*written[0])["item"]["contentVersion"]), before);
    EXPECT_EQ(readFile(personal / "New" / "b.txt"), "new contents");

    auto trashed = json({"trash", a});
    ASSERT_EQ(trashed.size(), 1u);
    // Trashing and removing leave no item to print, so the reply is just an "ok" flag.
    EXPECT_TRUE(bool((*trashed[0])["ok"]));
    EXPECT_FALSE(fs::exists(personal / "New" / "b.txt"));

    // A folder goes with everything in it.
    auto removed = json({"rm", idOf("Docs")});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(bool((*removed[0])["ok"]));
    EXPECT_FALSE(fs::exists(personal / "Docs"));
    // By now the folder "New" is empty, its only file having been trashed. It must survive the
    // removal of its sibling.
    EXPECT_TRUE(fs::is_directory(personal / "New"));
}

// A batch is printed as any number of item lines, then one line with "deleted", then one with
// "anchor" and "moreComing". The checks find the last two by position, and each step asks from the
// anchor that the previous one returned.
TEST_F(FilesTest, AnchorAndChangesFollowAChange) {
    auto first = json({"anchor"});
    ASSERT_EQ(first.size(), 1u);
    const std::string anchor = str((*first[0])["anchor"]);
    EXPECT_FALSE(anchor.empty());

    // Nothing changed since now: an empty batch at the current anchor.
    auto none = json({"changes"});
    // Two lines mean no items at all, just the "deleted" line and the "anchor" line.
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(simdjson::dom::array((*none[0])["deleted"]).size(), 0u);
    EXPECT_EQ(str((*none[1])["anchor"]), anchor);
    EXPECT_FALSE(bool((*none[1])["moreComing"]));

    auto put = json({"put", "root", scratchFile("fresh.txt", "fresh").string()});
    ASSERT_EQ(put.size(), 1u);
    const std::string id = str((*put[0])["item"]["identifier"]);

    auto batch = json({"changes", anchor});
    // At least one item plus the two closing lines. Not an exact count, since the batch may carry
    // other items besides the new file.
    ASSERT_GE(batch.size(), 3u);
    bool seen = false;
    // Stops before the two closing lines: a batch of three lines visits index 0 only. Writing the
    // bound as a sum also avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 2 < batch.size(); ++i) {
        expectItemShape(batch[i]->root());
        seen = seen || str((*batch[i])["identifier"]) == id;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(simdjson::dom::array((*batch[batch.size() - 2])["deleted"]).size(), 0u);
    const std::string next = str((*batch.back())["anchor"]);
    // The put has to move the anchor, or the next request would report the same file again.
    EXPECT_NE(next, anchor);
    EXPECT_FALSE(bool((*batch.back())["moreComing"]));

    json({"rm", id});
    auto gone = json({"changes", next});
    // Exactly two lines: the removed file shows up under "deleted" and not as an item too.
    ASSERT_EQ(gone.size(), 2u);
    auto deleted = simdjson::dom::array((*gone[0])["deleted"]);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(str(deleted.at(0)), id);
}

TEST_F(FilesTest, ActionsByNameOrIdentifierAndMaterialized) {
    const std::string a = idOf("a.txt");
    // One action by its short name and one by its full identifier, each applied to a file and to
    // the root in the same call.
    for (const char* action : {"shareLink", "com.quorvane.drive.provider.keepDownloaded"}) {
        auto r = json({"action", action, a, "root"});
        ASSERT_EQ(r.size(), 1u) << action;
        EXPECT_TRUE(bool((*r[0])["ok"])) << action;
    }

    // The extension's own log line tells how many items it reported.
    auto r = drive.run({"files", "--json", "--verbose", "materialized", a, "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    // The log goes to standard error, which leaves the exact comparison of standard output above
    // undisturbed. The two items are the file and the root.
    EXPECT_NE(r.err.find("materialized 2 items"), std::string::npos) << r.err;
}

// A set too large for one request is not reported; the extension's log says why, and so does the
// command, which fails.
TEST_F(FilesTest, MaterializedSetTooLargeForOneRequestFails) {
    // The option sits at index 1 on purpose: it is swapped for "--json" further down, which reuses
    // the 5000 identifiers.
    std::vector<std::string> args = {"files", "--verbose", "materialized"};
    for (int i = 0; i < 5000; ++i) {
        char id[32];
        // Each identifier is 15 characters, "item-" and ten digits, so 5000 of them take 75,000
        // bytes before any quotes or commas. That is already over the limit of 65,536.
        std::snprintf(id, sizeof id, "item-%010d", i);
        args.push_back(id);
    }
    const std::string reason =
        "materialized set of 5000 items is over the request limit of 65536 bytes; not reported";
    auto r = drive.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("materialized 5000 items"), std::string::npos) << r.err;
    // The reason has to appear twice, in two forms: here as the extension's log line, and below as
    // the command's own message with its error domain and code.
    EXPECT_NE(r.err.find("com.quorvane.drive.provider [extension] error: " + reason),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("files materialized: com.quorvane.drive.qeldrive 3 (" + reason + ")"),
              std::string::npos)
        << r.err;

    // This replaces "--verbose", so the log is no longer asked for, yet the reason must still
    // reach standard error. The JSON line itself carries only the code and the domain.
    args[1] = "--json";
    r = drive.run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "{\"error\":{\"code\":3,\"domain\":\"com.quorvane.drive.qeldrive\"}}\n");
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
}

TEST_F(FilesTest, HumanOutputIsOneLinePerItem) {
    auto r = drive.run({"files", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = linesOf(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    // Sorted by name: "Docs" before "a.txt".
    EXPECT_NE(out[0].find("Docs/"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("folder"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("a.txt"), std::string::npos) << out[1];
    EXPECT_NE(out[1].find("5 B"), std::string::npos) << out[1];
    // No brace anywhere, so no JSON slips into the output meant for people.
    EXPECT_EQ(r.out.find('{'), std::string::npos);

    auto failed = drive.run({"files", "stat", "i999"});
    EXPECT_EQ(failed.status, 1);
    // Without --json an error goes to standard error and standard output stays empty; with --json
    // it would be a line there.
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("NSFileProviderErrorDomain -1005"), std::string::npos) << failed.err;

    auto anchor = drive.run({"files", "anchor"});
    EXPECT_EQ(anchor.status, 0);
    EXPECT_EQ(linesOf(anchor.out).size(), 1u);
}

TEST(FilesPaging, LsReadsEveryPage) {
    // More than the host puts in one page.
    constexpr int count = 230;
    // A drive of its own, so that the root holds nothing but the numbered files and the host first
    // sees them all at once.
    Drive drive;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        writeFile(drive.domain() / name, "x");
    }
    ASSERT_TRUE(drive.startHost());
    auto r = drive.run({"files", "--json", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::set<std::string> ids;
    for (const auto& line : jsonLines(r.out)) {
        names.insert(str((*line)["filename"]));
        ids.insert(str((*line)["identifier"]));
    }
    // Names and identifiers are counted apart: a skipped page would leave too few names, and two
    // files sharing an identifier too few identifiers.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(names.count("f000.txt") && names.count("f229.txt"));
}

// A folder of 100,000 files and a host serving it, made once for the suite: making the files
// takes seconds. The drive is the suite's own, so no other test reads it.
class FilesLargeFolder : public ::testing::Test {
  protected:
    static constexpr std::size_t count = 100000;

    // gtest calls this once, before the suite's first test. Trouble is only recorded here, in
    // names_ and started_, and SetUp turns it into a failure of each test.
    static void SetUpTestSuite() {
        drive_ = std::make_unique<Drive>();
        const fs::path folder = drive_->domain() / "big100k";
        fs::create_directory(folder);
        // The statics outlive a run of the suite, so a repeated run in the same process has to
        // start from an empty set.
        names_.clear();
        for (const fs::path& file :
             endtoend::makeEmptyFiles(folder, static_cast<int>(count), "f-", ".txt"))
            names_.insert(file.filename().string());
        // The host is started only if every file was made; otherwise started_ stays false.
        started_ = names_.size() == count && drive_->startHost();
    }
    static void TearDownTestSuite() {
        // Ends the drive with the suite instead of leaving it to the destruction of statics at
        // program exit.
        drive_.reset();
        names_.clear();
    }
    void SetUp() override {
        // Checked first, so that missing files are reported as such and not as a host that failed
        // to start.
        ASSERT_EQ(names_.size(), count) << "the files could not be made";
        ASSERT_TRUE(started_);
    }

    // Static because each test gets a new fixture object, while the folder and its host are shared
    // between them.
    static inline std::unique_ptr<Drive> drive_;
    static inline std::set<std::string> names_;
    static inline bool started_ = false;
};

TEST_F(FilesLargeFolder, LsPrintsEachOfAHundredThousandItemsOnce) {
    auto root = drive_->run({"files", "--json", "ls"});
    ASSERT_EQ(root.status, 0) << root.err;
    std::string folderId;
    for (const auto& line : jsonLines(root.out)) {
        if (str((*line)["filename"]) == "big100k") folderId = str((*line)["identifier"]);
    }
    ASSERT_FALSE(folderId.empty()) << root.out;

    // The usual bound is replaced by the larger one, as this run has to print 100,000 lines.
    auto r = drive_->runWithin(endtoend::largeBound, {"files", "--json", "ls", folderId});
    ASSERT_EQ(r.status, 0) << r.err;
    // One parser for every line: a document apiece would hold gigabytes.
    simdjson::dom::parser parser;
    // A copy to tick off: each listed name is erased from it, so what remains at the end was never
    // listed. The suite's own set stays whole for other tests.
    std::set<std::string> left = names_;
    std::set<std::string> ids;
    std::size_t listed = 0, wrong = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        ++listed;
        simdjson::dom::element item;
        std::string_view filename, identifier, parent;
        // The views point into the parser's memory and hold only until the next line is parsed, so
        // they are copied into strings below. If any step fails, `read` is false and the views are
        // not used.
        const bool read = !parser.parse(line).get(item) && !item["filename"].get(filename) &&
                          !item["identifier"].get(identifier) && !item["parent"].get(parent);
        // erase() gives 1 only for a name that is expected and not yet seen, and insert() is true
        // only for a new identifier. A repeated name, an unknown one or a reused identifier
        // therefore makes the line wrong.
        const bool fits = read && left.erase(std::string(filename)) == 1 &&
                          ids.insert(std::string(identifier)).second && parent == folderId;
        // A few are enough to show what went wrong.
        if (!fits && ++wrong <= 5) ADD_FAILURE() << "unexpected, repeated or malformed: " << line;
    }
    // The total alone would not do: one file listed twice and another left out still gives
    // 100,000. That case shows as one wrong line and one name left over.
    EXPECT_EQ(listed, count);
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(left.empty()) << left.size() << " files not listed, such as "
                              << (left.empty() ? "" : *left.begin());
}

TEST(FilesArguments, BadArgumentsGiveTheUsageAndStatusTwo) {
    Drive drive;  // no host: nothing may be loaded or sent anyway
    // Each case is appended to "files --json", so the empty one is a call without a subcommand.
    // Names are matched exactly: "sharelink" is refused although "shareLink" is an action.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"--bogus", "ls"},
        {"--domain"},
        {"--domain", "", "ls"},
        {"stat"},
        {"stat", ""},
        {"stat", "a", "b"},
        {"ls", "a", "b"},
        {"get"},
        {"get", "a", "b", "c"},
        {"put", "root"},
        {"mkdir", "root"},
        {"mkdir", "root", ""},
        {"rename", "a"},
        {"mv", "a"},
        {"write", "a"},
        {"trash"},
        {"rm", "a", "b"},
        {"anchor", "x"},
        {"changes", ""},
        {"changes", "a", "b"},
        {"action", "shareLink"},
        {"action", "bogus", "a"},
        {"action", "sharelink", "a"},
        {"action", "", "a"},
        {"materialized"},
        // A domain names a folder of the container: nothing that names another one.
        {"--domain", ".", "ls"},
        {"--domain", "..", "ls"},
        {"--domain", "a/b", "ls"},
        {"--domain", "/", "stat", "root"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"files", "--json"};
        args.insert(args.end(), c.begin(), c.end());
        auto r = drive.run(args);
        // The quotes make an empty argument visible in a failure message, as ''.
        std::string shown;
        for (const auto& a : c)
            shown += "'" + a + "' ";
        EXPECT_EQ(r.status, 2) << shown;
        // Even with --json a usage error prints nothing on standard output; the usage text goes to
        // standard error.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("usage: qeldrive files"), std::string::npos) << shown;
    }
    // Asking for help succeeds and prints to standard output. It also wins over a missing
    // argument: `stat` alone is an error, `stat --help` is not.
    for (const std::vector<std::string>& c :
         {std::vector<std::string>{"files", "--help"}, {"files", "stat", "--help"}}) {
        auto r = drive.run(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("usage: qeldrive files"), std::string::npos);
    }
}

TEST(FilesNoHost, ServerUnreachableAtOnce) {
    Drive drive;
    const fs::path file = drive.scratch() / "up.txt";
    // The file has to exist, so that the put fails for want of a host and not for want of a
    // source.
    writeFile(file, "x");
    // Even the calls whose completions cannot fail must not pretend success without a host.
    const std::vector<std::vector<std::string>> cases = {
        {"stat", "root"},
        {"anchor"},
        {"materialized", "root"},
        {"put", "root", file.string()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"files", "--json"};
        args.insert(args.end(), c.begin(), c.end());
        // A failure that waited out one of the extension's delays would take longer than this
        // bound on a hang.
        auto [r, took] = drive.runAtOwnPace(args);
        EXPECT_EQ(r.status, 1) << c[0];
        // The whole output is compared, so a success line or a second error beside this one would
        // fail the test too.
        EXPECT_EQ(r.out, "{\"error\":{\"code\":-1004,\"domain\":\"NSFileProviderErrorDomain\"}}\n")
            << c[0];
        EXPECT_LT(took, std::chrono::seconds(3)) << c[0];
    }

    // The extension's log lines: on standard error when asked for, never on standard output.
    auto quiet = drive.run({"files", "stat", "root"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err.find("[client]"), std::string::npos) << quiet.err;
    auto verbose = drive.run({"files", "--verbose", "stat", "root"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find("NSFileProviderErrorDomain -1004"), std::string::npos)
        << verbose.err;
    // Nothing was loaded, so nothing made the domain's folders.
    EXPECT_FALSE(fs::exists(drive.container() / "Provider"));
}

TEST(FilesReadOnly, FailedUploadLeavesNothingStaged) {
    // Besides its usual setup this drive gets a domain named "archive" that refuses writes;
    // --domain selects it below.
    Drive drive({"archive:readonly"});
    ASSERT_TRUE(drive.startHost());
    const fs::path source = drive.scratch() / "up.txt";
    writeFile(source, "contents");
    auto r = drive.run({"files", "--domain", "archive", "--json", "put", "root", source.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    // Any error will do; which code a refused write gives is not fixed here.
    EXPECT_NE(r.out.find("{\"error\":{"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(drive.domain("archive") / "up.txt"));
    // The extension makes the staging folder before it copies anything into it.
    const fs::path stage = drive.container() / "Provider" / "archive" / "stage";
    // The staging folder's existence shows that the upload got as far as staging, so its emptiness
    // means something. Asserted first also because is_empty() throws for a path that does not
    // exist.
    ASSERT_TRUE(fs::is_directory(stage));
    EXPECT_TRUE(fs::is_empty(stage));
}

// A host whose cursor does not move: `ls` and `changes` stop with an error instead of asking
// for ever. The host answers each `list` with one item and the `next` that `next` gives for the
// request's number (from 1), each `changes` with `more` and the anchor `anchor` gives.
struct StuckCase {
    const char* name;
    std::vector<std::string> args;  // after "files --json"
    // No value leaves "next" out of the reply, which ends the listing. An empty string is still
    // sent, as "next":"", and is a different case.
    std::function<std::optional<std::string>(std::size_t)> next;
    // Left unset in the `ls` cases, as `next` is in the `changes` cases. Calling an unset function
    // throws, so a new case has to fill in the one its command uses.
    std::function<std::string(std::size_t)> anchor;
    int status;
    std::size_t requests;  // list or changes requests the host got
    std::string error;     // the last line printed, if it failed
};

// Code 1 stands for a cursor that did not move; code 2 in the same domain, used in a case below,
// for a listing that hit the page bound.
const std::string stuckError = R"({"error":{"code":1,"domain":"com.quorvane.drive.qeldrive"}})";

// gtest finds this by argument type and prints the case's name; without it a failure would show
// the raw bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
}

class FilesStuckCursor : public ::testing::TestWithParam<StuckCase> {};

TEST_P(FilesStuckCursor, StopsWithAnError) {
    const StuckCase& c = GetParam();
    Drive drive;
    // No real host is started here, so the folder that holds the socket has to be made first.
    fs::create_directories(drive.container());
    testsupport::FakeHost host((drive.container() / "provider.sock").string());
    // Atomic, so that the responder may count on another thread than the one that reads the total.
    std::atomic<std::size_t> requests{0};
    host.setResponder([&](const std::string& line) {
        const auto at = line.find("\"id\":");
        if (at == std::string::npos) return std::string();
        // The key with its quotes and colon is 5 characters long, so the number starts at at + 5,
        // and stoll stops at the first character that is not a digit: {"id":7,"op":"list"} gives
        // 7. The reply repeats it so that it can be matched to its request.
        const std::string head = "{\"id\":" + std::to_string(std::stoll(line.substr(at + 5)));
        if (line.find(R"("op":"hello")") != std::string::npos) {
            return head + R"(,"ok":true,"domains":[{"domain":"personal","writable":true}]})"
                          "\n";
        }
        // Every page holds this same item, so only the cursor tells one page from the next.
        const std::string item =
            R"({"id":"f","parentId":"root","name":"f.txt","kind":"file","version":1,)"
            R"("pinned":false,"uploaded":true})";
        if (line.find(R"("op":"list")") != std::string::npos) {
            // Counted before the call, so the first request is number 1.
            const auto next = c.next(++requests);
            return head + R"(,"ok":true,"items":[)" + item + "]" +
                   (next ? R"(,"next":")" + *next + "\"" : std::string()) + "}\n";
        }
        if (line.find(R"("op":"changes")") != std::string::npos) {
            // "more" is always true, so the anchor alone decides whether asking again would lead
            // anywhere.
            return head + R"(,"ok":true,"more":true,"anchor":")" + c.anchor(++requests) + "\"}\n";
        }
        return head + R"(,"ok":false,"error":"invalid"})"
                      "\n";
    });
    std::vector<std::string> args = {"files", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = drive.runWithin(endtoend::largeBound, args);
    // The status is empty if the program was still running when the bound ran out, which is how an
    // endless loop shows up here.
    ASSERT_TRUE(r.status) << "still asking after the bound; " << requests << " requests";
    EXPECT_EQ(*r.status, c.status) << r.err;
    EXPECT_EQ(requests, c.requests);
    const auto printed = linesOf(r.out);
    if (c.error.empty()) {
        EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out.substr(0, 200);
    } else {
        ASSERT_FALSE(printed.empty());
        // Only the last line is compared, since items from earlier pages may have been printed
        // before the error.
        EXPECT_EQ(printed.back(), c.error);
        // The searched text is 10 characters long, so this is where the domain's name begins; it
        // runs to the next quote. Standard error has to name the same domain as the JSON line.
        const auto domain = c.error.find(R"("domain":")") + 10;
        EXPECT_NE(r.err.find(c.error.substr(domain, c.error.find('"', domain) - domain)),
                  std::string::npos)
            << r.err;
    }
}

// A repeated cursor takes two requests to notice: the first page gives "c1", and asking with it
// gives "c1" again. `changes` compares the new anchor with the one it was given, so one request is
// enough: "A" after "A" is an error, while "B" is a success because the command fetches a single
// batch. The last argument turns each name into part of the test's name, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilesStuckCursor,
    ::testing::Values(StuckCase{"LsNextRepeats",
                                {"ls"},
                                [](std::size_t) { return std::string("c1"); },
                                {},
                                1,
                                2,
                                stuckError},
                      // An empty cursor cannot come back as a page: the extension ends the
                      // listing at once.
                      StuckCase{"LsNextAlwaysEmpty",
                                {"ls"},
                                [](std::size_t) { return std::string(); },
                                {},
                                1,
                                1,
                                R"({"error":{"code":-2005,"domain":"NSFileProviderErrorDomain"}})"},
                      StuckCase{"LsNextMovesThenEnds",
                                {"ls"},
                                [](std::size_t n) {
                                    // Requests 1 and 2 return "c1" and "c2" and the third returns
                                    // no cursor, so a moving cursor is followed for three requests
                                    // and ends normally.
                                    return n < 3
                                               ? std::optional<std::string>("c" + std::to_string(n))
                                               : std::nullopt;
                                },
                                {},
                                0,
                                3,
                                ""},
                      StuckCase{"LsNextNeverEnds",
                                {"ls"},
                                [](std::size_t n) { return "c" + std::to_string(n); },
                                {},
                                1,
                                20000,  // the front end's page bound
                                R"({"error":{"code":2,"domain":"com.quorvane.drive.qeldrive"}})"},
                      StuckCase{"ChangesMoreComingFromTheSameAnchor",
                                {"changes", "A"},
                                {},
                                [](std::size_t) { return std::string("A"); },
                                1,
                                1,
                                stuckError},
                      StuckCase{"ChangesMoreComingFromANewAnchor",
                                {"changes", "A"},
                                {},
                                [](std::size_t) { return std::string("B"); },
                                0,
                                1,
                                ""}),
    [](const auto& i) { return std::string(i.param.name); });

// A transfer interrupted part-way by SIGINT or SIGTERM: the program removes what it was writing
// before it exits, and nothing half-written ever carries a final name. The file is sparse, so it
// takes no disk space, yet every byte of it is copied.
struct InterruptCase {
    const char* name;
    bool put;  // else get
    int signal;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class FilesInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(FilesInterrupted, LeavesNoHalfWrittenFile) {
    const InterruptCase& c = GetParam();
    // 512 shifted by 20 is 536,870,912 bytes, large enough that the copy should still be under way
    // when the signal arrives.
    constexpr std::uintmax_t size = std::uintmax_t{512} << 20;
    // resize_file() needs an existing file, hence the empty one first; the added length reads as
    // zeros.
    auto makeSparse = [&](const fs::path& path) {
        writeFile(path, "");
        fs::resize_file(path, size);
    };
    Drive drive;
    const fs::path out = drive.scratch() / "out";
    fs::create_directories(out);
    // For a get the file has to be on the drive before the host starts. For a put it must not be
    // there at all, because the last check takes its absence to mean that nothing was uploaded.
    if (!c.put) makeSparse(drive.domain() / "big.bin");
    ASSERT_TRUE(drive.startHost());

    std::vector<std::string> args;
    fs::path watched;  // where the interrupted program writes
    if (c.put) {
        const fs::path source = drive.scratch() / "big.bin";
        makeSparse(source);
        args = {"files", "put", "root", source.string()};
        // A put writes a staged copy here before the host gets anything, so this is the place to
        // watch rather than the domain's folder.
        watched = drive.container() / "Provider" / "personal" / "stage";
    } else {
        std::string id;
        auto ls = drive.run({"files", "--json", "ls"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        for (const auto& line : jsonLines(ls.out)) {
            if (str((*line)["filename"]) == "big.bin") id = str((*line)["identifier"]);
        }
        ASSERT_FALSE(id.empty()) << ls.out;
        args = {"files", "get", id, (out / "big.bin").string()};
        watched = out;
    }
    // The folder may not exist yet and files may vanish while it is being read. The error code
    // turns both into a shorter or empty list instead of an exception that would end the test.
    auto entries = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(watched, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    };

    testsupport::ChildProcess::Options options;
    options.captureOutput = true;
    options.environment = {endtoend::fastClock};
    // Started directly instead of through drive.run(), because the test has to send a signal while
    // the program is still running.
    testsupport::ChildProcess child(drive.argvFor(args), options);
    ASSERT_TRUE(child.running());
    // Interrupted as soon as it has begun to write.
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + endtoend::bound;
    // Polls every millisecond and ends at the first sign of a file, when the program exits, or at
    // the deadline. The last two leave `seen` empty unless a file turned up in the final look, and
    // the assertion below then fails.
    while (seen.empty() && child.running() && std::chrono::steady_clock::now() < deadline) {
        seen = entries();
        if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(seen.empty()) << "nothing was written";
    child.signal(c.signal);
    const std::optional<int> status = child.wait(endtoend::bound);
    ASSERT_TRUE(status) << "still running after the signal";
    for (const std::string& name : seen) {
        // ".partial" is 8 characters long. Asking for more than 8 demands a name in front of it
        // and also keeps the unsigned subtraction from wrapping on shorter names.
        EXPECT_TRUE(name.size() > 8 && name.substr(name.size() - 8) == ".partial")
            << name << ": written under its final name";
    }
    // An ordinary exit status: the program catches the signal, cleans up and ends by itself. The
    // demo differs, ending with 128 plus the signal's number.
    EXPECT_EQ(*status, 1) << child.err();
    EXPECT_NE(child.err().find("interrupted"), std::string::npos) << child.err();
    // A missing folder would read as empty too, but a file was seen in it above.
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "left behind";

    if (c.put) {
        EXPECT_FALSE(fs::exists(drive.domain() / "big.bin")) << "the host got it all the same";
    } else {
        // Nothing stands in the way of trying again.
        auto again = drive.runWithin(endtoend::largeBound, args);
        EXPECT_EQ(again.status, 0) << again.err;
        // Exactly one entry, so the second run left no partial file next to the finished one.
        EXPECT_EQ(entries(), std::vector<std::string>{"big.bin"});
        std::error_code ec;
        // On failure this overload returns the largest possible value instead of throwing, so a
        // missing file simply fails the comparison.
        EXPECT_EQ(fs::file_size(out / "big.bin", ec), size);
    }
}

// Each direction is paired with a different signal, so two cases cover both transfers and both
// signals.
INSTANTIATE_TEST_SUITE_P(Cases, FilesInterrupted,
                         ::testing::Values(InterruptCase{"PutBySigint", true, SIGINT},
                                           InterruptCase{"GetBySigterm", false, SIGTERM}),
                         [](const auto& i) { return std::string(i.param.name); });

// The same drive is stopped and started again, so the second host comes up in the folders the
// first one left behind.
TEST(FilesRestart, HostRestartedBetweenCommandsIsReachedAgain) {
    Drive drive;
    ASSERT_TRUE(drive.startHost());
    EXPECT_EQ(drive.run({"files", "stat", "root"}).status, 0);
    ASSERT_TRUE(drive.stopHost());
    // Shows that the first host is really gone, so the success below can only come from the second
    // one.
    EXPECT_EQ(drive.run({"files", "stat", "root"}).status, 1);
    ASSERT_TRUE(drive.startHost());
    auto r = drive.run({"files", "--json", "stat", "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(rootRaw), std::string::npos);
}

}  // namespace
