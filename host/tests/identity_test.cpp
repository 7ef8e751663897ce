// The reference host keeps an item's id for its whole life: across restarts on the same container
// and drive, reloads, and changes made on disk while it was down or while it runs; it hears what
// other programs write beside it; a fetch's copy holds up no other request of its connection; the
// cache keeps one copy per revision; uploads get ordinary modes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fake_host.h"
#include "host_support.h"
#include "process.h"
#include "qelhost/host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hostsupport;
using overlaykit::Message;
using overlaykit::PathState;
using providerkit::WireItem;
namespace preq = providerkit::request;

// Gives failing assertions something readable to print: "ok", the reply's error, or "(none)" when
// a failed reply names no error.
std::string error(const ProviderReply& r) {
    return r.ok ? "ok" : r.error.value_or("(none)");
}

// The process's umask, read without changing it.
mode_t currentUmask() {
    // umask(2) hands back the old mask only by setting a new one, and that mask would then hold
    // for whatever this process creates meanwhile, the host inside it included.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // "Umask:" is six characters long, so substr(6) leaves the whitespace and the digits;
        // stoul skips the whitespace and reads base 8, so "0022" gives 022.
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, which still has to
    // return some mask.
    ADD_FAILURE() << "no Umask in /proc/self/status";
    return 022;
}

// Runs a host inside the test process on a temporary container and drive. Both folders outlive the
// host object, so calling start() again is a restart on the same data, and a test can change the
// drive between stop() and start().
class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    void start(bool watch = true) {
        // The old host is destroyed before its successor is built, so two hosts never work on one
        // container at the same time, and start() alone amounts to a full restart.
        host_.reset();
        qelhost::StoreConfig config;
        config.container = container();
        config.drive = dir_.path() / "drive";
        config.domains = {{"personal", true}};
        config.watch = watch;
        // Read at each start: a test that changes cacheGrace_ has to call start() again before the
        // new value counts.
        config.cacheGrace = cacheGrace_;
        std::string error;
        host_ = qelhost::Host::start(config, &error);
        // A fatal failure only leaves start(). Coming from SetUp, it also makes GoogleTest skip
        // the test body, which would otherwise use a null host_.
        ASSERT_TRUE(host_) << error;
    }
    void stop() { host_.reset(); }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path domain() const { return dir_.path() / "drive" / "personal"; }
    // Puts contents into the domain's stage folder and returns the path, which create and modify
    // requests pass on as the item's new contents. The counter gives each call a file of its own
    // and is not reset by restarts.
    std::string staged(std::string_view contents) {
        const std::string name = "staged-" + std::to_string(++staged_);
        writeFile(container() / "Provider" / "personal" / "stage" / name, contents);
        return (container() / "Provider" / "personal" / "stage" / name).string();
    }
    // Connects to the host running now. A connection belongs to the host it was opened on, so
    // tests open a new one after start().
    ProviderConnection provider() { return ProviderConnection(host_->providerSocket()); }

    // Creates a file, or a folder when contents is nullopt: the same optional sets the folder flag
    // and decides whether anything is staged. A failed request is recorded and yields an empty
    // WireItem, so the caller carries on.
    WireItem create(ProviderConnection& c, const std::string& parent, const std::string& name,
                    std::optional<std::string_view> contents = "data") {
        auto reply =
            c.call(preq::create("personal", parent, name, !contents,
                                contents ? std::optional(staged(*contents)) : std::nullopt));
        EXPECT_TRUE(reply.item) << name << ": " << error(reply);
        return reply.item.value_or(WireItem{});
    }

    // Every item of the domain by its path below the domain folder ("a/b").
    std::map<std::string, WireItem> tree(ProviderConnection& c) {
        // Walks the folders with an explicit stack. The root's prefix is empty and a folder's is
        // its path plus "/", so "docs" is stored as "docs" and a file in it as "docs/f0".
        std::map<std::string, WireItem> out;
        std::vector<std::pair<std::string, std::string>> folders{{"root", ""}};
        while (!folders.empty()) {
            // The binding is a copy, so id and prefix stay valid after pop_back() and while more
            // folders are pushed.
            auto [id, prefix] = folders.back();
            folders.pop_back();
            std::optional<std::string> page;
            // The first request carries no page; each later one passes on the `next` of the reply
            // before, until a reply has none.
            do {
                auto r = c.call(preq::list("personal", id, page, 1000));
                // A folder deleted beside the host while this walk was on its way to it.
                if (r.error == "not_found" && id != "root") break;
                EXPECT_TRUE(r.items) << error(r);
                // A failed listing ends the walk with what was gathered so far; the expectation
                // above has already failed the test.
                if (!r.items) return out;
                for (const auto& item : *r.items) {
                    const std::string path = prefix + item.name;
                    out[path] = item;
                    // Pushed for later rather than listed here, since the paging of the current
                    // folder is still under way.
                    if (item.isFolder()) folders.emplace_back(item.id, path + "/");
                }
                page = r.next;
            } while (page);
        }
        return out;
    }
    std::map<std::string, std::string> idsByPath(ProviderConnection& c) {
        std::map<std::string, std::string> out;
        for (const auto& [path, item] : tree(c))
            out[path] = item.id;
        return out;
    }
    // The point from which changesSince() reports. Tests take it just before making a change, so
    // earlier creations stay out of the result.
    std::string anchor(ProviderConnection& c) {
        return c.call(preq::anchor("personal")).anchor.value_or("");
    }
    // All pages of one changes query joined together; `anchor` is the place to go on from in the
    // next query.
    struct Changes {
        std::vector<WireItem> updated;
        std::vector<std::string> deleted;
        std::string anchor;
    };
    // Asks for changes page by page, moving the anchor forward with each reply, until the host
    // says there are no more. A failed reply or an expired anchor fails the test and returns what
    // has been collected.
    Changes changesSince(ProviderConnection& c, const std::string& from) {
        Changes out;
        out.anchor = from;
        for (;;) {
            auto r = c.call(preq::changes("personal", out.anchor, 1000));
            EXPECT_TRUE(r.ok && !r.expired.value_or(false)) << error(r);
            if (!r.ok || r.expired.value_or(false)) return out;
            for (auto& u : r.updated.value_or(std::vector<WireItem>{}))
                out.updated.push_back(std::move(u));
            for (auto& g : r.deleted.value_or(std::vector<std::string>{}))
                out.deleted.push_back(std::move(g));
            // A reply without an anchor leaves the last one in place, so the result can still be
            // used for a further query.
            out.anchor = r.anchor.value_or(out.anchor);
            if (!r.more.value_or(false)) return out;
        }
    }

    // Declared before host_ and therefore destroyed after it: the host is gone before its folders
    // are removed.
    testsupport::TempDir dir_;
    std::unique_ptr<qelhost::Host> host_;
    int staged_ = 0;
    std::chrono::milliseconds cacheGrace_ = qelhost::StoreConfig{}.cacheGrace;
};

// ---- Restarts, reloads and changes made while the host was down ----

TEST_F(IdentityTest, EveryItemKeepsItsIdAcrossRestartsAndReloads) {
    {
        // The block closes this connection before the host it talks to is stopped.
        auto c = provider();
        auto docs = create(c, "root", "docs", std::nullopt);
        for (int i = 0; i < 200; ++i)
            create(c, docs.id, "f" + std::to_string(i), "contents " + std::to_string(i));
        auto deep = create(c, docs.id, "deep", std::nullopt);
        create(c, deep.id, "inner.txt");
    }
    stop();
    writeFile(domain() / "beside" / "seen-at-start.txt", "made while the host was down");
    start();
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // The steps run in order on the same data, so each starts from what the one before left. The
    // start without watching is followed by an ordinary one, which must agree with it as well.
    const Step steps[] = {
        {"restart", [&] { start(); }},
        {"reload (SIGHUP)", [&] { host_->reload(); }},
        {"restart without watching", [&] { start(false); }},
        {"restart again", [&] { start(); }},
    };
    std::map<std::string, std::string> before;
    {
        auto c = provider();
        before = idsByPath(c);
    }
    // 200 files, "docs", "deep" and "inner.txt" make 203; "beside" and "seen-at-start.txt", found
    // at the start, make 205.
    ASSERT_EQ(before.size(), 205u);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Opens a connection just for the listing and closes it on return, so none is left open to
        // a host that the step is about to replace.
        auto items = [&] {
            auto c = provider();
            return tree(c);
        };
        const auto was = items();
        s.run();
        auto c = provider();
        const auto now = tree(c);
        // Equal sizes here and every old path found below together mean that the two listings hold
        // exactly the same paths.
        ASSERT_EQ(now.size(), was.size());
        for (const auto& [path, item] : was) {
            ASSERT_TRUE(now.count(path)) << path;
            const WireItem& after = now.at(path);
            EXPECT_EQ(after.id, item.id) << path;
            // Nothing changed on disk: the same version and revision, so nothing is fetched anew.
            EXPECT_EQ(after.version, item.version) << path;
            EXPECT_EQ(after.revision, item.revision) << path;
            // Asks by id as well: the listing and the single-item request must agree on which item
            // an id names.
            EXPECT_EQ(c.call(preq::item("personal", item.id)).item.value_or(WireItem{}).name,
                      fs::path(path).filename().string());
        }
    }
    auto c = provider();
    // The loop compares neighbouring steps; this compares the end with the state before the first
    // of them.
    EXPECT_EQ(idsByPath(c), before);
}

TEST_F(IdentityTest, ChangesMadeWhileTheHostWasDownAreKnownAtTheNextStart) {
    WireItem renamed, moved, folder, inFolder, gone, saved, untouched;
    {
        auto c = provider();
        renamed = create(c, "root", "old-name.txt", "renamed");
        folder = create(c, "root", "Folder", std::nullopt);
        inFolder = create(c, folder.id, "inner.txt", "inner");
        moved = create(c, "root", "moved.txt", "moved");
        gone = create(c, "root", "gone.txt", "gone");
        saved = create(c, "root", "saved.txt", "first");
        untouched = create(c, "root", "untouched.txt", "same");
    }
    stop();
    // A rename keeps the file's inode. The order matters: moved.txt enters "Folder" first and the
    // folder is renamed after that, so the file ends up at "Renamed Folder/moved.txt" with both
    // its parent and its parent's name changed.
    fs::rename(domain() / "old-name.txt", domain() / "new-name.txt");
    fs::rename(domain() / "moved.txt", domain() / "Folder" / "moved.txt");
    fs::rename(domain() / "Folder", domain() / "Renamed Folder");
    fs::remove(domain() / "gone.txt");
    // As editors save: a new file renamed over the old one (another inode, the same name).
    writeFile(domain() / ".saved.txt.swp", "second, longer");
    fs::rename(domain() / ".saved.txt.swp", domain() / "saved.txt");
    writeFile(domain() / "new.txt", "new");
    writeFile(domain() / "Renamed Folder" / "new inside.txt", "new inside");
    start();

    auto c = provider();
    const auto items = tree(c);
    // Where each earlier item must be found now, and under which id. inner.txt was not touched
    // itself; only the name of its folder changed.
    const std::map<std::string, std::string> kept = {
        {"new-name.txt", renamed.id},
        {"Renamed Folder", folder.id},
        {"Renamed Folder/inner.txt", inFolder.id},
        {"Renamed Folder/moved.txt", moved.id},
        {"saved.txt", saved.id},
        {"untouched.txt", untouched.id},
    };
    for (const auto& [path, id] : kept) {
        ASSERT_TRUE(items.count(path)) << path;
        EXPECT_EQ(items.at(path).id, id) << path;
    }
    EXPECT_EQ(items.at("untouched.txt").revision, untouched.revision);
    EXPECT_NE(items.at("saved.txt").revision, saved.revision) << "other contents";
    // "second, longer" has 14 characters, where "first" had 5.
    EXPECT_EQ(items.at("saved.txt").size, 14);
    EXPECT_GT(items.at("new-name.txt").version, renamed.version) << "renamed: a new version";
    EXPECT_EQ(c.call(preq::item("personal", gone.id)).error, "not_found");
    // A set drops duplicates, so it is as large as the map only if no two paths share an id.
    std::set<std::string> ids;
    for (const auto& [path, item] : items)
        ids.insert(item.id);
    EXPECT_EQ(ids.size(), items.size()) << "no id names two items";
    for (const char* path : {"new.txt", "Renamed Folder/new inside.txt"}) {
        ASSERT_TRUE(items.count(path)) << path;
        // A file system may give a new file the inode number of one just removed, so an equal
        // number alone must not bring back the deleted item's id.
        EXPECT_FALSE(items.at(path).id == gone.id) << path << " got a deleted item's id";
    }
    // Asks by the id from before the shutdown, with no revision named, and must get the contents
    // of the file that took the old one's place.
    auto fetched = c.call(preq::fetch("personal", saved.id, std::nullopt));
    ASSERT_TRUE(fetched.path) << error(fetched);
    EXPECT_EQ(readFile(*fetched.path), "second, longer");
}

TEST_F(IdentityTest, ANewItemNeverGetsTheIdOfAnEarlierOne) {
    // Collects ids over all rounds and is never cleared, so an id that comes back after any later
    // restart makes insert() report a duplicate.
    std::set<std::string> given;
    auto remember = [&](const WireItem& item) {
        EXPECT_TRUE(given.insert(item.id).second) << item.id << " given twice";
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            auto c = provider();
            // The newest item deleted before the restart: its number must not come back.
            for (int i = 0; i < 3; ++i) {
                // The name is the same each time and free again after each delete, so a new item
                // must get a new id even where an earlier one had the same name and parent.
                auto item = create(c, "root", "item.txt");
                remember(item);
                EXPECT_TRUE(c.call(preq::delete_("personal", item.id)).ok);
            }
            auto folder = create(c, "root", "folder", std::nullopt);
            remember(folder);
            remember(create(c, folder.id, "inside"));
            // Deletes "inside" along with its folder; both ids stay in `given` and count as used
            // up.
            EXPECT_TRUE(c.call(preq::delete_("personal", folder.id)).ok);
        }
        // Deleted beside the host while it was down, and one made there.
        writeFile(domain() / ("beside" + std::to_string(round)), "x");
        start();
        auto c = provider();
        for (const auto& [path, id] : idsByPath(c)) {
            if (path == "beside" + std::to_string(round)) {
                // Items found on the drive draw on the same ids as those made by request, so this
                // one must be new to the set too.
                EXPECT_TRUE(given.insert(id).second);
            }
        }
        stop();
        // Removed while no host runs, so the next one can learn of it only by looking at the
        // drive; the id stays used up all the same.
        fs::remove(domain() / ("beside" + std::to_string(round)));
        start();
    }
}

// A host killed at any moment in a burst of creations loses no id it answered with: after each
// kill, at a random point, the next host names every such item by the same id, and no id names
// two items.
TEST(IdentityKillTest, TheMappingSurvivesASigkillInTheMiddleOfABurst) {
    // Uses the real program in a child process, since a SIGKILL to a host inside the test would
    // end the test itself. All rounds share one container and drive, so each host takes over what
    // the killed one left.
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "container", drive = dir.path() / "drive";
    const fs::path stage = container / "Provider" / "personal" / "stage";
    // Seeded anew in every run, so the kills fall at different points from run to run.
    std::mt19937 random(std::random_device{}());
    std::map<std::string, std::string> answered;  // id → name, every id a host answered with
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        testsupport::ChildProcess host(
            {QELDRIVE_BINARY, "host", "--container", container.string(), "--drive", drive.string()},
            {.captureOutput = false,
             .environment = {},
             .errorLog = (dir.path() / "host.log").string()});
        ASSERT_TRUE(testsupport::waitListening(container / "provider.sock", bound));
        {
            ProviderConnection c(container / "provider.sock");
            // What the previous hosts answered is still so.
            std::map<std::string, std::string> now;
            std::vector<std::pair<std::string, std::string>> folders{{"root", ""}};
            auto r = c.call(preq::list("personal", "root", std::nullopt, 1000));
            ASSERT_TRUE(r.items) << error(r);
            for (const auto& item : *r.items)
                now[item.id] = item.name;
            // A full page could mean that more items follow. The last round sees at most 7 earlier
            // bursts of 40, or 280 items, so one page must hold them all.
            ASSERT_LT(r.items->size(), 1000u);
            for (const auto& [id, name] : answered) {
                // Only ids whose replies were read are required. Items whose creation was under
                // way, or whose reply was not read before the kill, may be there or not.
                ASSERT_TRUE(now.count(id)) << id << " (" << name << ") is gone";
                EXPECT_EQ(now.at(id), name) << id;
            }
            // A burst written at once; the host is killed after a random number of replies.
            const int burst = 40;
            std::string lines;
            for (int i = 0; i < burst; ++i) {
                // The round is part of the name, so a burst never clashes with items left by
                // earlier ones, for example "r2-17".
                const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
                writeFile(stage / name, name);
                auto request =
                    preq::create("personal", "root", name, false, (stage / name).string());
                // These requests go out as raw lines instead of through call(), so their ids are
                // set here.
                request.id = 1000 + i;
                lines += *request.line();
            }
            ASSERT_TRUE(c.raw().send(lines));
            // Gives 0 to 39, so at least one of the 40 replies is still unread when the kill
            // comes, and sometimes none has been read.
            const int replies = int(random() % burst);
            for (int i = 0; i < replies; ++i) {
                auto line = c.raw().next();
                ASSERT_TRUE(line);
                auto reply = ProviderReply::decode(*line);
                ASSERT_TRUE(reply && reply->item) << *line;
                // `answered` spans all rounds: an id that repeats one from this burst or from any
                // earlier host fails here.
                EXPECT_TRUE(answered.emplace(reply->item->id, reply->item->name).second)
                    << reply->item->id << " given twice";
            }
            host.signal(SIGKILL);
            // A negative value stands for death by a signal, so this also shows that the host had
            // not ended on its own before.
            EXPECT_EQ(host.wait(bound), -SIGKILL);
        }
    }
    // And once more, every id the hosts answered with names its item, and each item has one id.
    testsupport::ChildProcess host(
        {QELDRIVE_BINARY, "host", "--container", container.string(), "--drive", drive.string()},
        {.captureOutput = false,
         .environment = {},
         .errorLog = (dir.path() / "host.log").string()});
    ASSERT_TRUE(testsupport::waitListening(container / "provider.sock", bound));
    ProviderConnection c(container / "provider.sock");
    auto r = c.call(preq::list("personal", "root", std::nullopt, 1000));
    ASSERT_TRUE(r.items);
    // The reverse of `answered`. An emplace that fails means two items were listed under one name.
    std::map<std::string, std::string> names;  // name → id
    for (const auto& item : *r.items)
        EXPECT_TRUE(names.emplace(item.name, item.id).second);
    // For a missing name, operator[] yields an empty string, which differs from the id and so
    // fails the check with the name shown.
    for (const auto& [id, name] : answered)
        EXPECT_EQ(names[name], id) << name;
    // The mask keeps the nine permission bits: the folder must be 0700, open to its owner alone.
    EXPECT_EQ(fs::status(container / "Host" / "Ids").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

// The real program re-reads its drive on SIGHUP; ids stay.
TEST(IdentityKillTest, SighupKeepsIds) {
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "container", drive = dir.path() / "drive";
    // Made before the program first runs, so "a" gets its id from the scan of the drive and not
    // from a create request.
    writeFile(drive / "personal" / "a" / "b.txt", "b");
    testsupport::ChildProcess host(
        {QELDRIVE_BINARY, "host", "--container", container.string(), "--drive", drive.string()},
        {.captureOutput = false,
         .environment = {},
         .errorLog = (dir.path() / "host.log").string()});
    ASSERT_TRUE(testsupport::waitListening(container / "provider.sock", bound));
    ProviderConnection c(container / "provider.sock");
    auto before = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(before.items && before.items->size() == 1u);
    const std::string anchor = c.call(preq::anchor("personal")).anchor.value_or("");
    fs::rename(drive / "personal" / "a", drive / "personal" / "c");
    // The signal returns at once and the reload happens some time later, so a listing made
    // straight away could still show the old state; the wait below bridges that gap.
    host.signal(SIGHUP);
    // The reload starts a new epoch: the old anchor expires once it has run.
    ASSERT_TRUE(waitUntil(
        [&] { return c.call(preq::changes("personal", anchor, 10)).expired.value_or(false); }));
    auto after = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(after.items && after.items->size() == 1u);
    EXPECT_EQ(after.items->front().name, "c");
    EXPECT_EQ(after.items->front().id, before.items->front().id);
    host.signal(SIGTERM);
    // SIGTERM must lead to an orderly exit with status 0, in contrast to the negative value after
    // a kill.
    EXPECT_EQ(host.wait(bound), 0);
}

TEST_F(IdentityTest, WhatIsKeptForIdsIsPrivateWhateverTheUmask) {
    stop();
    // The umask belongs to the whole process, and the host runs in it. With 0 nothing is masked
    // out, so what the host creates from here on has exactly the mode it asked for.
    const mode_t old = ::umask(0);
    start();
    {
        auto c = provider();
        create(c, "root", "a.txt");
    }
    // A second restart under the same umask takes in whatever a host writes when it finds ids
    // already kept.
    stop();
    start();
    ::umask(old);
    const fs::path ids = container() / "Host" / "Ids";
    EXPECT_EQ(fs::status(ids).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(container() / "Host").permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Everything directly in the folder must be a plain file with mode 0600; a subfolder would
    // fail the check too.
    for (const auto& entry : fs::directory_iterator(ids)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
}

// ---- Changes made beside the running host ----

// A file another process writes piece by piece is one change, reported once it is closed, with
// all that was written; the overlay hears of it.
TEST_F(IdentityTest, AFileWrittenBesideTheHostIsOneChangeOnceTheWritingStops) {
    auto c = provider();
    auto existing = create(c, "root", "log.txt", "start");
    OverlayConnection o(host_->overlaySocket());
    // Subscribed before anything is written, so the event looked for at the end cannot have passed
    // unheard.
    o.subscribe();
    const std::string from = anchor(c);
    const fs::path file = domain() / "log.txt";
    // One open, 200 writes, one close.
    testsupport::ChildProcess writer(
        {"/bin/sh", "-c",
         "exec 3>>\"$1\"; i=0; while [ $i -lt 200 ]; do printf '%s' 0123456789 >&3; "
         "i=$((i+1)); done; exec 3>&-",
         "sh", file.string()});
    // Once the shell has exited its descriptor is closed, so the time measured from here is the
    // host's delay alone.
    ASSERT_EQ(writer.wait(bound), 0);
    const auto written = std::chrono::steady_clock::now();
    // The 5 bytes of "start" plus 200 writes of 10 bytes: 2005.
    const std::int64_t size = 5 + 200 * 10;
    std::optional<WireItem> seen;
    Changes first;
    ASSERT_TRUE(waitUntil([&] {
        // Each try asks from the same anchor again, so it gets everything since the write and not
        // just what is new since the last try.
        first = changesSince(c, from);
        for (const auto& u : first.updated) {
            if (u.id == existing.id) seen = u;
        }
        return seen.has_value();
    })) << "the write beside the host is not in the changes";
    const auto took = std::chrono::steady_clock::now() - written;
    RecordProperty("millisecondsUntilSeen",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A report made in the middle of the writing would carry a smaller size than 2005.
    EXPECT_EQ(seen->size, size) << "reported before the writing stopped";
    EXPECT_NE(seen->revision, existing.revision);
    // Nothing more comes of it: a file made afterwards is reported, the log is not again.
    writeFile(domain() / "sentinel", "s");
    Changes next;
    ASSERT_TRUE(waitUntil([&] {
        // Waiting for the sentinel gives the wait an end: once the later file has been reported, a
        // second report of the log would be expected among these changes, whereas an empty answer
        // alone would prove nothing.
        next = changesSince(c, first.anchor);
        return std::any_of(next.updated.begin(), next.updated.end(),
                           [](const WireItem& u) { return u.name == "sentinel"; });
    }));
    for (const auto& u : next.updated)
        EXPECT_NE(u.id, existing.id) << "reported a second time";
    // The overlay: the changed file's path in a `changed` event.
    bool announced = false;
    // Other events may come first, so up to ten messages are looked through; one that does not
    // arrive within the time limit ends the search.
    for (int i = 0; i < 10 && !announced; ++i) {
        auto m = o.next(bound);
        if (!m) break;
        if (auto* changed = std::get_if<Message::Changed>(&m->value)) {
            announced = changed->states.count(file.string()) > 0;
        }
    }
    EXPECT_TRUE(announced);
}

// Each change made beside the host: what the working set reports, ids kept where an item stays
// the same item.
TEST_F(IdentityTest, ChangesBesideTheHostBecomeChangesOfTheWorkingSet) {
    auto c = provider();
    auto a = create(c, "root", "a.txt", "a");
    auto folder = create(c, "root", "Folder", std::nullopt);
    auto inner = create(c, folder.id, "inner.txt", "inner");
    auto b = create(c, "root", "b.txt", "b");
    auto doc = create(c, "root", "doc.txt", "one");
    auto del = create(c, "root", "delete-me.txt", "x");
    auto delFolder = create(c, "root", "Delete Me", std::nullopt);
    auto delInner = create(c, delFolder.id, "x.txt", "x");
    // One change on disk with the exact reports it must cause. Deleted items are given by id,
    // since they no longer have a path to look up.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> updated;        // by path now; "" for none
        std::vector<std::string> deleted;        // ids
        std::map<std::string, std::string> ids;  // path → the id it must have
    };
    // The cases build on each other and must keep their order: "move a folder" needs "made" from
    // the second case. It expects one update, for the folder itself; the files in it keep their
    // ids and are not reported. Deleting a folder, however, reports its contents too.
    const Case cases[] = {
        {"create a file", [&] { writeFile(domain() / "new.txt", "new"); }, {"new.txt"}, {}, {}},
        {"create folders with files",
         [&] {
             writeFile(domain() / "made" / "deeper" / "x.txt", "x");
             writeFile(domain() / "made" / "y.txt", "y");
         },
         {"made", "made/deeper", "made/deeper/x.txt", "made/y.txt"},
         {},
         {}},
        {"rename",
         [&] { fs::rename(domain() / "a.txt", domain() / "a2.txt"); },
         {"a2.txt"},
         {},
         {{"a2.txt", a.id}}},
        {"move into a folder",
         [&] { fs::rename(domain() / "b.txt", domain() / "Folder" / "b.txt"); },
         {"Folder/b.txt"},
         {},
         {{"Folder/b.txt", b.id}}},
        {"move a folder",
         [&] { fs::rename(domain() / "Folder", domain() / "made" / "Folder"); },
         {"made/Folder"},
         {},
         {{"made/Folder", folder.id}, {"made/Folder/inner.txt", inner.id}}},
        {"save by replacing",
         [&] {
             // Only doc.txt is expected, so the temporary name must appear neither as an update
             // nor as a deletion in the final result.
             writeFile(domain() / "doc.txt.tmp~", "two, longer");
             fs::rename(domain() / "doc.txt.tmp~", domain() / "doc.txt");
         },
         {"doc.txt"},
         {},
         {{"doc.txt", doc.id}}},
        {"delete a file", [&] { fs::remove(domain() / "delete-me.txt"); }, {}, {del.id}, {}},
        {"delete a folder",
         [&] { fs::remove_all(domain() / "Delete Me"); },
         {},
         {delFolder.id, delInner.id},
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh anchor for each case keeps the changes of the earlier ones out of the
        // comparison.
        const std::string from = anchor(c);
        k.make();
        // Sets, because neither the order of the reports nor a repeated one matters here.
        std::set<std::string> wantUpdated(k.updated.begin(), k.updated.end());
        std::set<std::string> wantDeleted(k.deleted.begin(), k.deleted.end());
        std::map<std::string, WireItem> items;
        std::set<std::string> gotUpdated, gotDeleted;
        // The host hears of the change some time after it is made, so both listing and changes are
        // read again until they match exactly; one report too many fails as surely as one missing.
        const bool arrived = waitUntil([&] {
            items = tree(c);
            std::map<std::string, std::string> byId;
            for (const auto& [path, item] : items)
                byId[item.id] = path;
            const Changes ch = changesSince(c, from);
            gotUpdated.clear();
            // Changes name items by id, while the cases name paths. An id that is not in the
            // listing becomes "?" plus the id, which matches no expected path and shows up in the
            // failure message.
            for (const auto& u : ch.updated)
                gotUpdated.insert(byId.count(u.id) ? byId[u.id] : "?" + u.id);
            gotDeleted = std::set<std::string>(ch.deleted.begin(), ch.deleted.end());
            return gotUpdated == wantUpdated && gotDeleted == wantDeleted;
        });
        EXPECT_TRUE(arrived) << "updated " << ::testing::PrintToString(gotUpdated) << ", deleted "
                             << ::testing::PrintToString(gotDeleted);
        for (const auto& [path, id] : k.ids) {
            ASSERT_TRUE(items.count(path)) << path;
            EXPECT_EQ(items.at(path).id, id) << path;
        }
        for (const auto& id : k.deleted)
            EXPECT_EQ(c.call(preq::item("personal", id)).error, "not_found");
    }
    // What the host lists is what the drive holds.
    std::set<std::string> onDisk, listed;
    // Paths relative to the domain folder have the same "a/b" form as the keys of tree(), so the
    // two sets can be compared directly.
    for (auto it = fs::recursive_directory_iterator(domain()); it != fs::end(it); ++it)
        onDisk.insert(it->path().lexically_relative(domain()).string());
    for (const auto& [path, item] : tree(c))
        listed.insert(path);
    EXPECT_EQ(listed, onDisk);
}

// Thousands of files made at once beside the host: every one is known, once, with an id of its
// own; also when the host read none of the events until the kernel's queue overflowed, and a
// file that was there before and was renamed meanwhile keeps its id.
class BurstTest : public IdentityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BurstTest, ABurstBesideTheHostIsReadWhole) {
    const bool overflow = GetParam();
    auto c = provider();
    auto before = create(c, "root", "before.txt");
    // 20 folders of 1000 files make 20000 files, with at least one event each. Linux by default
    // queues 16384 events for an inotify or fanotify reader, so a reader that is held up loses
    // some.
    constexpr int folders = 20, each = 1000;
    // Folders the host watches: every file made in them is an event or two.
    for (int f = 0; f < folders; ++f)
        create(c, "root", "burst" + std::to_string(f), std::nullopt);
    // Held before the first change and released after the last, so the events pile up unread
    // during the whole burst.
    if (overflow) host_->store().holdWatching(true);
    fs::rename(domain() / "before.txt", domain() / "renamed.txt");
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = domain() / ("burst" + std::to_string(f));
        for (int i = 0; i < each; ++i) {
            // O_EXCL makes the open fail if the name already exists, so each file is certainly
            // created here. Nothing is written to it.
            const int fd = ::open((folder / std::to_string(i)).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    if (overflow) host_->store().holdWatching(false);
    std::map<std::string, WireItem> items;
    ASSERT_TRUE(waitUntil(
        [&] {
            items = tree(c);
            // 20 * (1000 + 1) + 1 = 20021: the files, their folders and renamed.txt.
            return items.size() == std::size_t(folders * (each + 1) + 1) &&
                   items.count("renamed.txt");
        },
        3 * bound))
        << items.size();
    std::set<std::string> ids;
    for (const auto& [path, item] : items)
        ids.insert(item.id);
    EXPECT_EQ(ids.size(), items.size());
    ASSERT_TRUE(items.count("renamed.txt"));
    EXPECT_EQ(items.at("renamed.txt").id, before.id);
}

// The parameter is the `overflow` flag; the names make the two runs easy to tell apart in the test
// output.
INSTANTIATE_TEST_SUITE_P(Events, BurstTest, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "Overflowing" : "ReadAsTheyCome";
});

// ---- Fetches ----

// A large fetch is copied elsewhere: the item requests written after it on the same connection
// are answered before it.
TEST_F(IdentityTest, AGigabyteFetchHoldsUpNoOtherRequestOfItsConnection) {
    {
        const int fd = ::open((domain() / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file leaves a hole, so it has a size of 1 GiB without a gigabyte being
        // written. The three bytes at the very end give it some real data.
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, (off_t(1) << 30) - 3), 3);
        ::close(fd);
    }
    // Reads the drive now, so the listing below need not wait for the host to notice the file.
    host_->reload();
    auto c = provider();
    auto list = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(list.items && list.items->size() == 1u);
    const WireItem big = list.items->front();
    ASSERT_EQ(big.size, std::int64_t(1) << 30);

    std::string burst;
    auto fetch = preq::fetch("personal", big.id, big.revision);
    // 1000 marks the fetch and 2000 to 2099 the item requests, so the replies can be told apart by
    // id alone.
    fetch.id = 1000;
    burst += *fetch.line();
    for (int i = 0; i < 100; ++i) {
        auto item = preq::item("personal", big.id);
        item.id = 2000 + i;
        burst += *item.line();
    }
    // All 101 requests go out in one send with the fetch first, so the item requests are already
    // behind it when the copying starts.
    ASSERT_TRUE(c.raw().send(burst));
    std::vector<std::int64_t> order;
    std::optional<ProviderReply> fetched;
    while (order.size() < 101) {
        // Three times the usual limit, because the last reply waits for a gigabyte to be copied.
        auto line = c.raw().next(3 * bound);
        ASSERT_TRUE(line) << order.size() << " replies";
        auto reply = ProviderReply::decode(*line);
        ASSERT_TRUE(reply && reply->id) << *line;
        order.push_back(*reply->id);
        if (*reply->id == 1000) fetched = reply;
    }
    EXPECT_EQ(order.back(), 1000) << "the fetch was answered before some item request";
    // The item requests must also be answered in the order in which they were sent.
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        EXPECT_EQ(order[i], std::int64_t(2000 + i));
    ASSERT_TRUE(fetched && fetched->path) << error(*fetched);
    EXPECT_EQ(fs::file_size(*fetched->path), std::uintmax_t(1) << 30);
}

// Without the grace a copy no longer handed out is given (so the figures show at once).
TEST_F(IdentityTest, TheCacheKeepsOneCopyPerRevisionAndOnlyTheNewest) {
    cacheGrace_ = 0ms;
    // SetUp has already started a host with the default grace; this one takes over the zero.
    start();
    auto c = provider();
    auto item = create(c, "root", "a.txt", "version 0");
    std::set<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        auto r = c.call(preq::fetch("personal", item.id, item.revision));
        ASSERT_TRUE(r.path) << error(r);
        // A set of paths: if all 100 fetches of one revision hand out the same copy, it ends with
        // one entry.
        paths.insert(*r.path);
        EXPECT_EQ(readFile(*r.path), "version 0");
    }
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_EQ(host_->store().cachedCopies("personal"), 1u);
    // A copy someone wrote to in place is not handed out again.
    {
        std::fstream f(*paths.begin(), std::ios::in | std::ios::out | std::ios::binary);
        // The same nine bytes in length, so the size does not give the change away.
        f << "VERSION 0";
    }
    // Moves the time well away from the one the copy had, so the change shows even where file
    // times are coarse.
    fs::last_write_time(*paths.begin(), fs::last_write_time(*paths.begin()) - 10s);
    auto again = c.call(preq::fetch("personal", item.id, item.revision));
    ASSERT_TRUE(again.path) << error(again);
    EXPECT_EQ(readFile(*again.path), "version 0");
    EXPECT_EQ(host_->store().cachedCopies("personal"), 1u);

    // A reader holding an older copy open keeps its bytes after newer ones are handed out.
    const int held = ::open(paths.begin()->c_str(), O_RDONLY | O_CLOEXEC);
    // Opened through the path from the first loop. Reading "version 0" from it below means that
    // the renewed copy stands at that same path.
    ASSERT_GE(held, 0);
    for (int i = 1; i <= 100; ++i) {
        const std::string contents = "version " + std::to_string(i);
        auto changed = c.call(preq::modify("personal", item.id, std::nullopt, std::nullopt,
                                           staged(contents), item.revision));
        ASSERT_TRUE(changed.item) << error(changed);
        // Takes over the new revision, which the next modify must name as the one it builds on and
        // the fetch asks for.
        item = *changed.item;
        auto r = c.call(preq::fetch("personal", item.id, item.revision));
        ASSERT_TRUE(r.path) << error(r);
        EXPECT_EQ(readFile(*r.path), contents);
        // Two leaves room for the previous copy beside the new one; the number must not grow with
        // the revisions.
        EXPECT_LE(host_->store().cachedCopies("personal"), 2u) << i;
    }
    char buffer[16] = {};
    // An open descriptor keeps a file's data alive even after its name is gone. The 9 is the
    // length of "version 0", and the zeroed buffer ends the string.
    EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(std::string(buffer), "version 0");
    ::close(held);
    // A restart keeps the newest copy and hands it out again; deleting the item removes it.
    start();
    {
        // A new connection, since `c` was opened on the host before the restart.
        auto again = provider();
        auto r = again.call(preq::fetch("personal", item.id, item.revision));
        ASSERT_TRUE(r.path);
        EXPECT_EQ(readFile(*r.path), "version 100");
        EXPECT_EQ(host_->store().cachedCopies("personal"), 1u);
        EXPECT_TRUE(again.call(preq::delete_("personal", item.id)).ok);
        EXPECT_EQ(host_->store().cachedCopies("personal"), 0u);
    }
}

// A path handed out stays for a while, whatever comes after: its asker opens it after the reply.
TEST_F(IdentityTest, ACopyHandedOutStaysForItsAskerToOpen) {
    // Runs with the default grace, unlike the test above. The modify outdates the first copy and
    // the delete removes the need for both, yet both paths must still open afterwards.
    auto c = provider();
    auto item = create(c, "root", "a.txt", "one");
    auto first = c.call(preq::fetch("personal", item.id, item.revision));
    ASSERT_TRUE(first.path) << error(first);
    auto changed = c.call(preq::modify("personal", item.id, std::nullopt, std::nullopt,
                                       staged("two"), item.revision));
    ASSERT_TRUE(changed.item) << error(changed);
    auto second = c.call(preq::fetch("personal", item.id, changed.item->revision));
    ASSERT_TRUE(second.path) << error(second);
    EXPECT_EQ(c.call(preq::delete_("personal", item.id)).ok, true);
    EXPECT_EQ(readFile(*first.path), "one");
    EXPECT_EQ(readFile(*second.path), "two");
}

// ---- Uploads ----

TEST_F(IdentityTest, UploadedFilesGetTheModeOfAFileTheUserMade) {
    auto c = provider();
    // With the common umask of 022 this gives 0644, the mode an ordinary program's new file would
    // have.
    const mode_t want = 0666 & ~currentUmask();
    auto created = create(c, "root", "a.txt", "a");
    struct stat st {};
    ASSERT_EQ(::stat((domain() / "a.txt").c_str(), &st), 0);
    // 07777 also takes in the set-user-ID, set-group-ID and sticky bits, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, want) << std::oct << st.st_mode;
    auto changed = c.call(preq::modify("personal", created.id, std::nullopt, std::nullopt,
                                       staged("b"), created.revision));
    ASSERT_TRUE(changed.item) << error(changed);
    // Checked again after the modify, because new contents may arrive as another file in place of
    // the first, with a mode of its own.
    ASSERT_EQ(::stat((domain() / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want) << std::oct << st.st_mode;
}

}  // namespace
