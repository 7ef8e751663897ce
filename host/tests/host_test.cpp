// The reference host on its own, from the socket side: real sockets in a temporary group
// container, requests written and replies read with the links' own records, every wait bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "descriptors.h"
#include "fake_host.h"
#include "host_support.h"
#include "message_print.h"
#include "mounted.h"
#include "overlaykit/messages.h"
#include "platform/dispatch.h"
#include "platform/files_posix.h"
#include "platform/socket.h"
#include "providerkit/messages.h"
#include "qelfiles/client.h"
#include "qelfinder/channel.h"
#include "qelhost/host.h"
#include "wirejson/lines.h"

namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using namespace std::chrono_literals;
using overlaykit::Message;
using overlaykit::PathState;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;
using providerkit::WireItem;
namespace preq = providerkit::request;
namespace oreq = overlaykit::request;
using namespace hostsupport;

// Threads of this process.
std::size_t threadCount() {
    // The kernel keeps one entry per thread in this directory, the calling thread included, and
    // the iterator skips the dot entries, so the distance is the number of threads at this moment.
    // The figure means something only next to an earlier one taken in the same process.
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

// Gives each test a fresh temporary folder with a running host in it, and helpers that do on the
// client side what the extensions do: stage a file, open a link, create an item. Tests drive the
// host through its sockets and then look at the drive on disk, so a wrong reply and a wrong effect
// both show.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // Starts the host, or replaces the running one when a test calls it again for other limits or
    // domains. Container and drive stay the same, so what lies in them carries over to the new
    // host, while connections to the former one do not. The assertion leaves only this function:
    // in SetUp that keeps the test body from running, but after a call from a test body the test
    // goes on with a null host_.
    void start(std::size_t journalLimit = 1000,
               std::size_t maxUnsentBytes = qelhost::defaultMaxUnsentBytes,
               std::size_t maxConnections = qelhost::defaultMaxConnections,
               std::vector<qelhost::DomainConfig> domains = {{"personal", true},
                                                             {"archive", false}},
               std::size_t maxPendingRequestBytes = qelhost::defaultMaxPendingRequestBytes) {
        // The old host must be gone before the new one starts, because both use the same container
        // and a host refuses to start while another still serves the sockets there.
        host_.reset();
        qelhost::StoreConfig config;
        config.container = dir_.path() / "container";
        config.drive = dir_.path() / "drive";
        config.domains = std::move(domains);
        config.journalLimit = journalLimit;
        std::string error;
        host_ = qelhost::Host::start(config, &error, maxUnsentBytes, maxConnections,
                                     maxPendingRequestBytes);
        ASSERT_TRUE(host_) << error;
    }

    // Waits (bounded) until the host has `count` connections open.
    bool waitConnections(std::size_t count) {
        // The host takes connections and notices closed ones in its own time, so the count has to
        // be polled. The comparison is exact: a count that merely passes through the wanted number
        // satisfies it, so a caller first makes sure that nothing else is still coming or going.
        return waitUntil([&] { return host_->connections() == count; });
    }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path drive() const { return dir_.path() / "drive"; }
    // Staged files lie per domain, for example container/Provider/personal/stage. The tests that
    // plant files or links here, and the one that climbs out with four parent steps, depend on
    // this depth.
    fs::path stage(const std::string& domain = "personal") const {
        return container() / "Provider" / domain / "stage";
    }
    // A staged copy, as the extension makes one before create or modify.
    std::string staged(std::string_view contents, const std::string& name = "staged-1",
                       const std::string& domain = "personal") {
        // A second call with the same name overwrites the file if it is still there. The default
        // name can be used again and again because a create or modify that succeeds takes the
        // staged file away; a refused one leaves it lying.
        writeFile(stage(domain) / name, contents);
        return (stage(domain) / name).string();
    }

    // Opens a new connection at each call, with its request ids starting from 1 again. The
    // connection holds a mutex and a queue and cannot be moved, so it has to be returned directly
    // as the unnamed result that builds the caller's variable in place.
    ProviderConnection provider() { return ProviderConnection(host_->providerSocket()); }

    // Stages the contents under a name made from the item's own, so files created one after
    // another do not share a staged copy, and creates the item in the writable domain. A failure
    // is recorded without ending the test, and the item returned then has empty fields, so what
    // the caller does next with its id fails as well.
    WireItem createFile(ProviderConnection& c, const std::string& parent, const std::string& name,
                        std::string_view contents = "data") {
        auto reply =
            c.call(preq::create("personal", parent, name, false, staged(contents, "s-" + name)));
        EXPECT_TRUE(reply.ok) << reply.error.value_or("");
        return reply.item.value_or(WireItem{});
    }
    // A folder takes no contents, so no staged path goes along. Like createFile it works in the
    // writable domain and returns an empty item after recording a failure.
    WireItem createFolder(ProviderConnection& c, const std::string& parent,
                          const std::string& name) {
        auto reply = c.call(preq::create("personal", parent, name, true, std::nullopt));
        EXPECT_TRUE(reply.ok) << reply.error.value_or("");
        return reply.item.value_or(WireItem{});
    }

    // A provider client that writes listings of a folder and reads nothing, until the host holds
    // it back. Each listing is tens of kilobytes of reply for a request of 100 bytes, and the
    // client's send buffer is small, so few requests wait in the socket: the watermark is reached
    // with a few hundred requests.
    struct HeldBack {
        // Fifty files with names of a little over 200 characters put more than 10,000 bytes of
        // names into one listing. Callers also compare this count with the items of each reply.
        static constexpr std::size_t files = 50;
        std::unique_ptr<LineClient> client;
        std::string folder;
        std::string burst;           // what it meant to write
        std::size_t written = 0;     // what the socket took before the host held it back
        std::size_t replyBytes = 0;  // of one listing, line feed included
    };
    // Leaves `client` null when a step of the set-up fails, so a caller must check it before use.
    // It expects the writable domain to be empty, as it takes the single item at the root for the
    // folder it has just made. The set-up's own connection closes on return, which the host may
    // notice a moment later.
    HeldBack holdBackAClient() {
        HeldBack held;
        // The files are written straight to the disk, which is quicker than fifty uploads but
        // leaves the host unaware of them until the reload below. Names come to 201 or 202
        // characters, which stays under the 255 bytes that common Linux file systems allow.
        for (std::size_t i = 0; i < HeldBack::files; ++i)
            writeFile(drive() / "personal" / "Listed" / (std::string(200, 'n') + std::to_string(i)),
                      "x");
        host_->reload();
        auto c = provider();
        auto root = c.call(preq::list("personal", "root", std::nullopt, 1000));
        EXPECT_TRUE(root.items && root.items->size() == 1u);
        if (!root.items || root.items->size() != 1u) return held;
        held.folder = root.items->front().id;
        ProviderRequest list = preq::list("personal", held.folder, std::nullopt, 1000);
        // A reply carries the id of its request, so its length depends on the number of digits.
        // The burst runs from 1 to 10000, five digits at most, which makes this sample at least as
        // long as any reply to the burst and fit to serve as an upper limit.
        list.id = 99999;  // as many digits as any id of the burst
        EXPECT_TRUE(c.raw().send(*list.line()));
        auto sample = c.raw().next();
        EXPECT_TRUE(sample);
        if (!sample) return held;
        // The line splitter hands lines over without their line feed, which still counts towards
        // what the host holds, hence the one added.
        held.replyBytes = sample->size() + 1;

        // Made without reading, since otherwise the client's queue would take the replies as they
        // come and the host would have nothing to hold back.
        auto client = std::make_unique<LineClient>(host_->providerSocket(), false);
        EXPECT_TRUE(client->connected());
        const int small = 4096;
        ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // Ten thousand requests are far more than the host should take before it stops, so the
        // burst running out is itself a failure and not a normal end. The same request object is
        // reused with only its id changed.
        for (std::int64_t id = 1; id <= 10000; ++id) {
            list.id = id;
            held.burst += *list.line();
        }
        // The check on the host's figures is made when the socket takes nothing more, so a full
        // socket alone does not end the writing: it goes on until the host really counts a
        // held-back client, or for 30 seconds. The cut can fall in the middle of a line, and
        // whoever continues must send the rest of that line first.
        held.written =
            client->writeWithoutReading(held.burst, std::chrono::steady_clock::now() + 3 * bound,
                                        [&] { return host_->stats().heldBack == 1; });
        EXPECT_LT(held.written, held.burst.size()) << "the host read the whole burst";
        EXPECT_EQ(host_->stats().heldBack, 1u);
        // Handed over only if the host did stop the burst. If everything was written the client
        // stays null, so callers stop at their check instead of testing a client that was not held
        // back.
        if (held.written < held.burst.size()) held.client = std::move(client);
        return held;
    }

    // Declared before the host, so it is destroyed after it: the host must let go of its sockets
    // and files before the folder beneath them goes away.
    testsupport::TempDir dir_;
    std::unique_ptr<qelhost::Host> host_;
};

// Turns a reply into one word that can be compared with an expected code. Success gives "ok" and a
// failure without a code gives "(none)", so neither can pass for a real code and both read well in
// a failed comparison.
std::string error(const ProviderReply& r) {
    return r.ok ? "ok" : r.error.value_or("(none)");
}

// ---- Provider: hello, lookups, failures ----

TEST_F(HostTest, HelloListsDomainsWithWritabilityAndRefusesOtherVersions) {
    auto c = provider();
    auto reply = c.call(preq::hello());
    ASSERT_TRUE(reply.ok);
    ASSERT_TRUE(reply.domains);
    // The comparison covers the order too: domains come back in the order in which start()
    // configured them.
    EXPECT_EQ(*reply.domains,
              (std::vector<providerkit::DomainInfo>{{"personal", true}, {"archive", false}}));

    // A version the host does not speak and a version left out are told apart: 2 gives
    // unsupported_version, while none at all makes the request malformed. All three hellos go over
    // one connection, so a refused hello does not end the link.
    ProviderRequest v2 = preq::hello();
    v2.version = 2;
    EXPECT_EQ(error(c.call(v2)), "unsupported_version");
    ProviderRequest none = preq::hello();
    none.version.reset();
    EXPECT_EQ(error(c.call(none)), "invalid");
}

TEST_F(HostTest, RequestsThatCannotBeServedGetTheirFailureCode) {
    auto c = provider();
    struct Case {
        const char* what;
        ProviderRequest request;
        const char* error;
    };
    // Built by hand so that a field can be left out or an operation named that the host does not
    // have, which the typed builders used in the table give no way to do.
    ProviderRequest noDomain("item", std::nullopt);
    noDomain.item = "root";
    ProviderRequest unknownOp("rename", "personal");
    ProviderRequest noItem("item", "personal");
    const Case cases[] = {
        {"unknown domain", preq::item("team", "root"), "unknown_domain"},
        {"no domain", noDomain, "invalid"},
        {"unknown operation", unknownOp, "invalid"},
        {"item missing its id", noItem, "invalid"},
        {"unknown item", preq::item("personal", "i999"), "not_found"},
        {"working set is no item", preq::item("personal", "workingSet"), "not_found"},
        {"fetch of unknown item", preq::fetch("personal", "i999", std::nullopt), "not_found"},
        {"fetch of a folder", preq::fetch("personal", "root", std::nullopt), "invalid"},
        {"list of unknown folder", preq::list("personal", "i999", std::nullopt, 10), "not_found"},
        {"list with a foreign cursor", preq::list("personal", "root", "zz", 10), "invalid"},
        {"delete of unknown item", preq::delete_("personal", "i999"), "not_found"},
        {"delete of the root", preq::delete_("personal", "root"), "invalid"},
        {"rename of the root",
         preq::modify("personal", "root", "x", std::nullopt, std::nullopt, std::nullopt),
         "invalid"},
        {"create in unknown folder", preq::create("personal", "i999", "x", true, std::nullopt),
         "not_found"},
        {"create a file without contents",
         preq::create("personal", "root", "x", false, std::nullopt), "invalid"},
    };
    // All cases share one connection. A refusal that closed the link or left a stray line behind
    // would show in the case after it, because call() checks the id of the reply it reads.
    for (const auto& k : cases) {
        auto reply = c.call(k.request);
        EXPECT_FALSE(reply.ok) << k.what;
        EXPECT_EQ(error(reply), k.error) << k.what;
        EXPECT_FALSE(reply.item) << k.what;
    }
}

TEST_F(HostTest, RootItemOfEachDomain) {
    auto c = provider();
    auto reply = c.call(preq::item("archive", "root"));
    ASSERT_TRUE(reply.item);
    EXPECT_TRUE(reply.item->isRoot());
    EXPECT_TRUE(reply.item->isFolder());
    EXPECT_FALSE(reply.item->parentId);
    EXPECT_EQ(reply.item->name, "archive");
    // The test makes neither folder and asks only about one domain, so it is the start of the host
    // that creates a folder on the drive for each configured domain, the read-only one included.
    EXPECT_TRUE(fs::is_directory(drive() / "personal"));
    EXPECT_TRUE(fs::is_directory(drive() / "archive"));
}

// ---- Provider: changes to the drive ----

TEST_F(HostTest, CreateTakesTheStagedFileAndFetchServesItFromTheCache) {
    auto c = provider();
    auto folder = createFolder(c, "root", "Docs");
    EXPECT_TRUE(folder.isFolder());
    EXPECT_EQ(folder.parentId, "root");
    EXPECT_TRUE(fs::is_directory(drive() / "personal" / "Docs"));

    const std::string path = staged("hello world");
    auto reply = c.call(preq::create("personal", folder.id, "a.txt", false, path));
    ASSERT_TRUE(reply.item) << error(reply);
    const WireItem file = *reply.item;
    EXPECT_EQ(file.parentId, folder.id);
    EXPECT_EQ(file.name, "a.txt");
    EXPECT_EQ(file.kind, "file");
    // "hello world" is 11 bytes, so the size is that of the contents taken from the staged file.
    EXPECT_EQ(file.size, 11);
    EXPECT_TRUE(file.revision);
    EXPECT_TRUE(file.modifiedMs);
    EXPECT_TRUE(file.uploaded);
    EXPECT_FALSE(file.pinned);
    // Versions can be compared between items: the file was made after the folder and has the
    // higher one.
    EXPECT_GT(file.version, folder.version);
    EXPECT_FALSE(fs::exists(path)) << "the staged file now belongs to the host";
    EXPECT_EQ(readFile(drive() / "personal" / "Docs" / "a.txt"), "hello world");

    auto fetched = c.call(preq::fetch("personal", file.id, file.revision));
    ASSERT_TRUE(fetched.path) << error(fetched);
    ASSERT_TRUE(fetched.item);
    // Equality covers every field the item type compares, version and revision among them, so
    // serving contents must not count as a change to the item.
    EXPECT_EQ(*fetched.item, file);
    EXPECT_EQ(readFile(*fetched.path), "hello world");
    EXPECT_TRUE(fs::path(*fetched.path).string().starts_with(container().string()));

    // Same name again: the host picks a free one rather than overwrite.
    auto again = c.call(preq::create("personal", folder.id, "a.txt", false, staged("2")));
    ASSERT_TRUE(again.item);
    // The number goes between the stem and the extension, so "a.txt" becomes "a 2.txt" and keeps
    // its type.
    EXPECT_EQ(again.item->name, "a 2.txt");
    EXPECT_NE(again.item->id, file.id);
}

TEST_F(HostTest, ModifyRenamesMovesAndReplacesContents) {
    auto c = provider();
    auto folder = createFolder(c, "root", "Docs");
    auto file = createFile(c, "root", "a.txt", "one");

    // After the item's id come the new name, the new parent, the staged contents and the revision
    // those contents were based on; nullopt leaves that part alone. The steps here change one part
    // at a time, and each is compared with the item the step before returned, so the version must
    // rise at each real change.
    auto renamed = c.call(
        preq::modify("personal", file.id, "b.txt", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(renamed.item) << error(renamed);
    EXPECT_EQ(renamed.item->id, file.id);
    EXPECT_EQ(renamed.item->name, "b.txt");
    EXPECT_GT(renamed.item->version, file.version);
    EXPECT_EQ(renamed.item->revision, file.revision) << "contents unchanged";
    EXPECT_TRUE(fs::exists(drive() / "personal" / "b.txt"));
    EXPECT_FALSE(fs::exists(drive() / "personal" / "a.txt"));

    auto moved = c.call(
        preq::modify("personal", file.id, std::nullopt, folder.id, std::nullopt, std::nullopt));
    ASSERT_TRUE(moved.item) << error(moved);
    EXPECT_EQ(moved.item->parentId, folder.id);
    EXPECT_GT(moved.item->version, renamed.item->version);
    EXPECT_EQ(readFile(drive() / "personal" / "Docs" / "b.txt"), "one");

    // The revision sent is the current one, which neither the rename nor the move has changed. An
    // outdated one would be accepted as well but would put the file in conflict, as
    // ProviderChangesArePushedToSubscribersOnly shows.
    auto written = c.call(preq::modify("personal", file.id, std::nullopt, std::nullopt,
                                       staged("three"), moved.item->revision));
    ASSERT_TRUE(written.item) << error(written);
    EXPECT_NE(written.item->revision, file.revision);
    EXPECT_EQ(written.item->size, 5);
    EXPECT_GT(written.item->version, moved.item->version);
    EXPECT_EQ(readFile(drive() / "personal" / "Docs" / "b.txt"), "three");

    auto back =
        c.call(preq::modify("personal", file.id, std::nullopt, "root", std::nullopt, std::nullopt));
    ASSERT_TRUE(back.item);
    EXPECT_EQ(back.item->parentId, "root");

    // A folder cannot go into itself or below itself.
    auto inner = createFolder(c, folder.id, "Inner");
    // The folder itself and a child of it are both tried: a check that only compared the target
    // with the moved item would let the second through and cut the folder off from the root.
    for (const auto& target : {folder.id, inner.id}) {
        auto loop = c.call(
            preq::modify("personal", folder.id, std::nullopt, target, std::nullopt, std::nullopt));
        EXPECT_EQ(error(loop), "invalid");
    }
    EXPECT_TRUE(fs::is_directory(drive() / "personal" / "Docs" / "Inner"));

    // Nothing to change: the current item.
    auto same = c.call(
        preq::modify("personal", file.id, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // A request that asks for nothing is a success and not an error, and the comparison with the
    // item from the last move shows that it does not raise the version either.
    ASSERT_TRUE(same.item);
    EXPECT_EQ(*same.item, *back.item);
}

TEST_F(HostTest, DeleteTakesAFolderWithItsContents) {
    auto c = provider();
    auto folder = createFolder(c, "root", "Docs");
    auto inner = createFolder(c, folder.id, "Inner");
    auto file = createFile(c, inner.id, "a.txt");
    auto reply = c.call(preq::delete_("personal", folder.id));
    EXPECT_TRUE(reply.ok) << error(reply);
    EXPECT_FALSE(fs::exists(drive() / "personal" / "Docs"));
    // The index must lose the whole subtree, not just the folder that was named: an id left over
    // for the inner folder or its file would point at something no longer on the drive.
    for (const auto& id : {folder.id, inner.id, file.id})
        EXPECT_EQ(error(c.call(preq::item("personal", id))), "not_found") << id;
    EXPECT_EQ(error(c.call(preq::delete_("personal", folder.id))), "not_found");
}

TEST_F(HostTest, ReadOnlyDomainRefusesChangesButServesLookupsAndActions) {
    // Put there on disk, because the provider link refuses to create anything in this domain; the
    // reload then makes the host read it.
    writeFile(drive() / "archive" / "old.txt", "kept");
    host_->reload();
    auto c = provider();
    auto list = c.call(preq::list("archive", "root", std::nullopt, 10));
    ASSERT_TRUE(list.items);
    ASSERT_EQ(list.items->size(), 1u);
    const std::string id = list.items->front().id;

    EXPECT_EQ(error(c.call(preq::create("archive", "root", "x", true, std::nullopt))), "read_only");
    EXPECT_EQ(
        error(c.call(preq::modify("archive", id, "y", std::nullopt, std::nullopt, std::nullopt))),
        "read_only");
    EXPECT_EQ(error(c.call(preq::delete_("archive", id))), "read_only");
    EXPECT_EQ(readFile(drive() / "archive" / "old.txt"), "kept");

    // Reading contents and setting the pinned flag are allowed here. What the domain refuses are
    // changes to the files on the drive, and neither of these touches them.
    EXPECT_TRUE(c.call(preq::fetch("archive", id, std::nullopt)).path);
    auto pinned = c.call(preq::action("archive", providerkit::FinderAction::keepDownloaded, {id}));
    EXPECT_TRUE(pinned.ok) << error(pinned);
    EXPECT_TRUE(c.call(preq::item("archive", id)).item->pinned);
}

TEST_F(HostTest, ActionsSetThePinnedFlagAndMaterializedIsRecorded) {
    using providerkit::FinderAction;
    auto c = provider();
    auto file = createFile(c, "root", "a.txt");
    auto keep = c.call(preq::action("personal", FinderAction::keepDownloaded, {file.id}));
    EXPECT_TRUE(keep.ok);
    auto pinned = *c.call(preq::item("personal", file.id)).item;
    EXPECT_TRUE(pinned.pinned);
    // Pinning counts as a change to the item even though the file stays the same, so its version
    // rises.
    EXPECT_GT(pinned.version, file.version);

    for (auto a : {FinderAction::shareLink, FinderAction::viewOnWeb, FinderAction::showInApp}) {
        EXPECT_TRUE(c.call(preq::action("personal", a, {file.id})).ok);
    }
    EXPECT_TRUE(c.call(preq::item("personal", file.id)).item->pinned);

    // The file is pinned anew in each round, since the action before it has already cleared the
    // flag and the next one would otherwise have nothing left to prove.
    for (auto a : {FinderAction::stopKeeping, FinderAction::removeDownload}) {
        EXPECT_TRUE(c.call(preq::action("personal", FinderAction::keepDownloaded, {file.id})).ok);
        EXPECT_TRUE(c.call(preq::action("personal", a, {file.id})).ok);
        EXPECT_FALSE(c.call(preq::item("personal", file.id)).item->pinned);
    }

    // One unknown id among good ones fails the whole request with its code.
    EXPECT_EQ(
        error(c.call(preq::action("personal", FinderAction::keepDownloaded, {file.id, "i999"}))),
        "not_found");
    // The action is overwritten as text because the builder takes the enum and could not produce a
    // spelling the host does not know.
    ProviderRequest unknown = preq::action("personal", FinderAction::shareLink, {file.id});
    unknown.action = "ShareLink";
    EXPECT_EQ(error(c.call(unknown)), "invalid");

    // A report may include the root and may also be empty: having no contents on this machine is a
    // valid state to report.
    EXPECT_TRUE(c.call(preq::materialized("personal", {file.id, "root"})).ok);
    EXPECT_TRUE(c.call(preq::materialized("personal", {})).ok);
}

// ---- Provider: listings, the working set and its journal ----

TEST_F(HostTest, ListPagesThroughAFolderWithTheHostsCursors) {
    auto c = provider();
    // Created out of order on purpose, so that the sorted names found below come from the listing
    // and not from the order of creation.
    for (const char* name : {"e", "b", "d", "a", "c"})
        createFile(c, "root", name);
    std::vector<std::string> names;
    std::optional<std::string> page;
    std::vector<std::size_t> sizes;
    // Five items in pages of two give 2, 2 and 1, and the last page carries no cursor. The limit
    // of ten rounds keeps a cursor that leads back to itself from looping for good; the sizes
    // would then not match.
    for (int i = 0; i < 10; ++i) {
        auto reply = c.call(preq::list("personal", "root", page, 2));
        ASSERT_TRUE(reply.items) << error(reply);
        sizes.push_back(reply.items->size());
        for (const auto& item : *reply.items)
            names.push_back(item.name);
        page = reply.next;
        if (!page) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    // A cursor stays good while the folder changes: nothing is repeated or skipped.
    auto first = c.call(preq::list("personal", "root", std::nullopt, 2));
    // The first page holds "a" and "b", and the new "0" sorts before both. A cursor that counted
    // places would now give "b" a second time; one that remembers where it stopped goes on with
    // "c", "d" and "e", the three items expected.
    ASSERT_TRUE(first.next);
    createFile(c, "root", "0");
    auto rest = c.call(preq::list("personal", "root", first.next, 1000));
    ASSERT_TRUE(rest.items);
    ASSERT_EQ(rest.items->size(), 3u);
    EXPECT_EQ(rest.items->front().name, "c");
    EXPECT_FALSE(rest.next);

    auto empty = c.call(preq::list("personal", createFolder(c, "root", "F").id, std::nullopt, 5));
    ASSERT_TRUE(empty.items);
    EXPECT_TRUE(empty.items->empty());
    EXPECT_FALSE(empty.next);

    auto workingSet = c.call(preq::list("personal", "workingSet", std::nullopt, 1000));
    ASSERT_TRUE(workingSet.items);
    // Five files from the start, then "0" and the folder "F" make seven. The working set covers
    // the domain at any depth but leaves out the root.
    EXPECT_EQ(workingSet.items->size(), 7u) << "every item but the root";
}

TEST_F(HostTest, TheWorkingSetPagesByIdAcrossChanges) {
    auto c = provider();
    std::set<std::string> made;
    // Twelve files, a folder and a file within it give fourteen items, enough for several pages of
    // three, with one item that is not directly beneath the root.
    for (int i = 0; i < 12; ++i)
        made.insert(createFile(c, "root", "f" + std::to_string(i)).id);
    auto folder = createFolder(c, "root", "Docs");
    made.insert(folder.id);
    made.insert(createFile(c, folder.id, "inner").id);
    // Pages of 3, ids in order; between pages one item goes and one comes.
    std::vector<std::string> seen;
    std::optional<std::string> page;
    std::string gone, added;
    for (int i = 0; i < 20; ++i) {
        auto reply = c.call(preq::list("personal", "workingSet", page, 3));
        ASSERT_TRUE(reply.items) << error(reply);
        EXPECT_LE(reply.items->size(), 3u);
        for (const auto& item : *reply.items)
            seen.push_back(item.id);
        page = reply.next;
        if (!page) break;
        // After the second page up to six ids have been given. Deleting the last of them removes
        // the very item the cursor was taken from, which is the hard case for a listing that
        // continues by id.
        if (i == 1) {
            // The last id given goes: the cursor still leads on.
            gone = seen.back();
            ASSERT_TRUE(c.call(preq::delete_("personal", gone)).ok);
            added = createFile(c, "root", "late").id;
        }
    }
    // The order is that of the ids as text, not as numbers, and this comparison of strings follows
    // the same rule.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "repeated";
    // Everything there throughout was listed.
    for (const auto& id : made) {
        if (id != gone) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << id;
        }
    }
    // A listing from the start matches the index after the changes.
    auto all = c.call(preq::list("personal", "workingSet", std::nullopt, 1000));
    ASSERT_TRUE(all.items);
    std::set<std::string> now;
    for (const auto& item : *all.items)
        now.insert(item.id);
    // Only the deleted id itself is taken out of the expected set, so the item that goes must be
    // one without children. The late file is not required in the paged listing, since its id may
    // sort before or after the cursor, but a listing from the start must have it.
    made.erase(gone);
    made.insert(added);
    EXPECT_EQ(now, made);
}

TEST_F(HostTest, ChangesSinceAnAnchorReportUpdatesAndDeletions) {
    auto c = provider();
    auto a = createFile(c, "root", "a");
    auto anchor = c.call(preq::anchor("personal"));
    ASSERT_TRUE(anchor.anchor);

    auto none = c.call(preq::changes("personal", *anchor.anchor, 100));
    // With nothing changed the reply is a success with empty lists and hands back the same anchor,
    // so a client can ask again without its place moving.
    ASSERT_TRUE(none.ok);
    EXPECT_FALSE(none.expired.value_or(false));
    EXPECT_TRUE(none.updated->empty());
    EXPECT_TRUE(none.deleted->empty());
    EXPECT_EQ(none.anchor, anchor.anchor);
    EXPECT_FALSE(none.more.value_or(false));

    auto b = createFile(c, "root", "b");
    c.call(preq::modify("personal", b.id, "b2", std::nullopt, std::nullopt, std::nullopt));
    c.call(preq::delete_("personal", a.id));
    // Another domain's changes are not this one's.
    c.call(preq::action("archive", providerkit::FinderAction::keepDownloaded, {"root"}));

    // Since the anchor, "b" was created and renamed and "a" was deleted. The two changes to "b"
    // come back as one entry with its latest name, and "a" appears only among the deletions.
    auto since = c.call(preq::changes("personal", *anchor.anchor, 100));
    ASSERT_TRUE(since.ok) << error(since);
    ASSERT_EQ(since.updated->size(), 1u);
    EXPECT_EQ(since.updated->front().id, b.id);
    EXPECT_EQ(since.updated->front().name, "b2");
    EXPECT_EQ(*since.deleted, std::vector<std::string>{a.id});
    EXPECT_FALSE(since.more.value_or(false));
    ASSERT_TRUE(since.anchor);

    // The anchor returned stands after all that was reported, so asking from there must not bring
    // the same changes again.
    auto after = c.call(preq::changes("personal", *since.anchor, 100));
    EXPECT_TRUE(after.updated->empty());
    EXPECT_TRUE(after.deleted->empty());
}

TEST_F(HostTest, ChangesComeInBatchesOfTheLimit) {
    auto c = provider();
    auto anchor = *c.call(preq::anchor("personal")).anchor;
    std::vector<std::string> ids;
    for (const char* name : {"a", "b", "c", "d", "e"})
        ids.push_back(createFile(c, "root", name).id);
    std::vector<std::string> seen;
    // Each round continues from the anchor the last batch returned and stops when no more is
    // announced. Comparing with the ids in order of creation shows that five changes in batches of
    // at most two are neither lost, repeated nor reordered.
    for (int i = 0; i < 10; ++i) {
        auto batch = c.call(preq::changes("personal", anchor, 2));
        ASSERT_TRUE(batch.ok);
        EXPECT_LE(batch.updated->size(), 2u);
        for (const auto& item : *batch.updated)
            seen.push_back(item.id);
        anchor = *batch.anchor;
        if (!batch.more.value_or(false)) break;
    }
    EXPECT_EQ(seen, ids);
}

TEST_F(HostTest, AnAnchorTheJournalNoLongerReachesIsExpired) {
    // A journal of four entries is small enough to overrun with a few creations. The second anchor
    // is taken after "a", so "b", "c" and "d" are the three changes it still has to be given.
    start(4);
    auto c = provider();
    auto anchor = *c.call(preq::anchor("personal")).anchor;
    createFile(c, "root", "a");
    auto recent = *c.call(preq::anchor("personal")).anchor;
    for (const char* name : {"b", "c", "d"})
        createFile(c, "root", name);
    auto kept = c.call(preq::changes("personal", recent, 100));
    EXPECT_FALSE(kept.expired.value_or(false));
    EXPECT_EQ(kept.updated->size(), 3u);

    // The fifth creation pushes the first out of the journal. The oldest anchor would need all
    // five changes and only four are kept, so the host says it has expired, without a partial list
    // that would look complete.
    createFile(c, "root", "e");
    auto expired = c.call(preq::changes("personal", anchor, 100));
    EXPECT_TRUE(expired.ok);
    EXPECT_TRUE(expired.expired.value_or(false));
    EXPECT_FALSE(expired.updated);

    // Text that is no anchor of the host's is treated like one that is too old, not as a bad
    // request, so the client starts over from a full listing. The last two are a real anchor with
    // something added: they must not be read as the anchor they begin with.
    for (const std::string& foreign :
         std::vector<std::string>{"", "0", "nonsense", "abc.1", recent + "x", recent + "999"}) {
        auto reply = c.call(preq::changes("personal", foreign, 100));
        EXPECT_TRUE(reply.expired.value_or(false)) << foreign;
    }

    // A reload starts a new epoch: every earlier anchor expires.
    host_->reload();
    // The recent anchor has just four changes after it, "b" to "e", which the journal of four
    // still holds. It is therefore the reload that ends it and not the limit.
    EXPECT_TRUE(c.call(preq::changes("personal", recent, 100)).expired.value_or(false));
}

// ---- Bad input ----

TEST_F(HostTest, NamesThatLeaveTheirFolderAreRefused) {
    auto c = provider();
    auto file = createFile(c, "root", "a.txt");
    // The length is given for the last name because a plain literal would end at the zero byte and
    // test the harmless name "a". Creation and renaming are both tried with each name, as either
    // could carry a path out of the folder.
    for (const std::string& name : std::vector<std::string>{"../escape", "..", ".", "a/b", "/abs",
                                                            "", std::string("a\0b", 3)}) {
        EXPECT_EQ(error(c.call(preq::create("personal", "root", name, true, std::nullopt))),
                  "invalid")
            << name;
        EXPECT_EQ(error(c.call(preq::modify("personal", file.id, name, std::nullopt, std::nullopt,
                                            std::nullopt))),
                  "invalid")
            << name;
    }
    // "../escape", taken beneath the domain's folder, would have landed right here in the drive,
    // next to the domains.
    EXPECT_FALSE(fs::exists(drive() / "escape"));
    EXPECT_FALSE(fs::exists(dir_.path() / "abs"));
    EXPECT_TRUE(fs::exists(drive() / "personal" / "a.txt"));
}

TEST_F(HostTest, ContentsComeOnlyFromTheDomainsStagingFolder) {
    auto c = provider();
    auto file = createFile(c, "root", "a.txt", "original");
    const fs::path outside = dir_.path() / "secret.txt";
    writeFile(outside, "secret");
    // The set-up gives most of the refused paths something real to point at: a file of the other
    // domain, one in a subfolder, a link to a file outside. They are then refused for where they
    // lie or what they are, and not because nothing is there.
    staged("other domain", "s1", "archive");
    writeFile(stage() / "sub" / "deep", "deep");
    fs::create_symlink(outside, stage() / "link");
    fs::create_directories(container() / "Host");
    writeFile(stage() / "real", "real");

    // Four parent steps lead from the stage folder back to the temporary folder, so the second
    // path names the same file as the first. The last one names a good staged file and differs
    // only in its spelling, with a dot in the middle: the path has to be given in plain form.
    const std::vector<std::string> refused = {
        outside.string(),
        (stage() / ".." / ".." / ".." / ".." / "secret.txt").string(),
        (stage("archive") / "s1").string(),
        (stage() / "sub" / "deep").string(),
        (stage() / "link").string(),
        (stage() / "missing").string(),
        stage().string(),
        "staged-relative",
        (stage() / "." / "real").string(),
    };
    for (const auto& contents : refused) {
        EXPECT_EQ(error(c.call(preq::create("personal", "root", "n", false, contents))), "invalid")
            << contents;
        EXPECT_EQ(error(c.call(preq::modify("personal", file.id, std::nullopt, std::nullopt,
                                            contents, std::nullopt))),
                  "invalid")
            << contents;
    }
    // A host that accepted the path would have moved the file away, so finding it still in place
    // matters as much as its contents do.
    EXPECT_EQ(readFile(outside), "secret");
    EXPECT_TRUE(fs::is_symlink(stage() / "link"));
    EXPECT_EQ(readFile(drive() / "personal" / "a.txt"), "original");
    EXPECT_FALSE(fs::exists(drive() / "personal" / "n"));
}

TEST_F(HostTest, LinesThatAreNotRequestsAreAnsweredInvalidOrSkipped) {
    auto c = provider();
    // With an id: a failure reply under that id.
    for (std::string line : {R"({"id":7,"op":5})", R"({"id":7})",
                             R"({"id":7,"op":"item","domain":"personal","item":3})",
                             R"({"id":7,"op":"list","domain":"personal","limit":1.5})"}) {
        // Sent past call(), so the connection's own numbering is not advanced and read() can be
        // told to expect 7. The lines are valid JSON with a usable id, which is what makes an
        // answer possible.
        ASSERT_TRUE(c.raw().send(line + "\n"));
        auto reply = c.read(7);
        EXPECT_EQ(error(reply), "invalid") << line;
    }
    // Without one (or with one that is not an integer): skipped, and the next request is served.
    for (std::string line : {"not json", "[1,2]", R"({"op":"hello","version":1})",
                             R"({"id":"7","op":"hello","version":1})", "", "\xff\xfe"}) {
        ASSERT_TRUE(c.raw().send(line + "\n"));
    }
    // This reply is also the proof for the lines before it: call() reads the very next line and
    // checks its id, so an answer to a skipped line would be found here in place of the hello.
    auto hello = c.call(preq::hello());
    EXPECT_TRUE(hello.domains);
    // Unknown keys are ignored.
    ASSERT_TRUE(c.raw().send(R"({"extra":[1],"id":9,"op":"item","domain":"personal","item":"root"})"
                             "\n"));
    EXPECT_TRUE(c.read(9).item);
}

TEST_F(HostTest, AnOverlongLineEndsOnlyItsConnection) {
    auto bad = provider();
    // One byte over the limit and no line feed: the host has to give up while the line is still
    // growing, without waiting for its end.
    ASSERT_TRUE(bad.raw().send(std::string(qelhost::maxRequestLineBytes + 1, 'x')));
    EXPECT_TRUE(bad.raw().waitClosed());
    auto good = provider();
    EXPECT_TRUE(good.call(preq::hello()).ok);
}

// Many clients each leave a large request line unfinished: what the host holds for all of them
// together stays within its bound, the connections that would take it past are closed (and only
// those), and other clients are answered meanwhile. Clients that then finish their line are
// answered, and the room their line took is given back.
TEST_F(HostTest, UnfinishedLinesOfAllConnectionsStayWithinTheBound) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        std::size_t budget, lineBytes, clients;
    } cases[] = {
        {8 * MiB, 1 * MiB, 12},                                 // lines of 12 MiB in all
        {qelhost::defaultMaxPendingRequestBytes, 6 * MiB, 16},  // 96 MiB, at the host's own bound
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.clients) + " lines of " + std::to_string(k.lineBytes));
        // With a budget of 8 MiB and lines of 1 MiB at most eight of the twelve clients can fit,
        // so at least four have to be closed.
        const std::size_t budget = k.budget, lineBytes = k.lineBytes, clients = k.clients;
        start(1000, qelhost::defaultMaxUnsentBytes, qelhost::defaultMaxConnections,
              {{"personal", true}, {"archive", false}}, budget);

        // A hello with `lineBytes` of blanks after its opening brace: valid once it is finished.
        std::vector<std::string> hellos;
        std::vector<std::unique_ptr<LineClient>> flood;
        for (std::size_t i = 0; i < clients; ++i) {
            // Ids start at 100 plus the client's index, so an answer can be matched to the client
            // that asked.
            auto line = oreq::hello(std::int64_t(100 + i)).line();
            ASSERT_TRUE(line && line->front() == '{');
            // The opening brace is cut off here and sent with the blanks instead. JSON allows
            // white space after a brace, so the two parts together make a valid hello however long
            // the gap is.
            hellos.push_back(line->substr(1));
            flood.push_back(std::make_unique<LineClient>(host_->overlaySocket()));
            ASSERT_TRUE(flood.back()->connected());
        }
        // The brace and one blank fewer than `lineBytes` make exactly `lineBytes`, the figure by
        // which the host's pending bytes are reckoned below.
        const std::string unfinished = "{" + std::string(lineBytes - 1, ' ');
        const auto deadline = std::chrono::steady_clock::now() + 3 * bound;
        std::vector<std::future<std::size_t>> writers;
        for (auto& client : flood) {
            // One thread per client, so the lines grow side by side and compete for the budget.
            // The tasks refer to the line and the deadline of this round, which is why all of them
            // are collected before the round goes on. A client the host has closed stops writing
            // instead of waiting for the deadline.
            writers.push_back(std::async(std::launch::async, [&, c = client.get()] {
                return c->writeWithoutReading(unfinished, deadline, [c] { return c->closed(); });
            }));
        }
        for (auto& w : writers)
            w.get();
        auto closedCount = [&] {
            return std::size_t(std::count_if(flood.begin(), flood.end(),
                                             [](const auto& c) { return c->closed(); }));
        };
        // Settled: each client the host closed knows it, and those left have their line read whole.
        ASSERT_TRUE(waitUntil([&] {
            // A client learns that it was closed a little after the host has counted it, and bytes
            // already written may still be on their way to the host. Only when the two counts
            // agree and the remaining lines have arrived in full do the figures below stand still.
            const auto stats = host_->stats();
            const std::size_t closed = closedCount();
            return closed == stats.overBudget &&
                   stats.pendingRequestBytes >= (clients - closed) * lineBytes;
        })) << closedCount()
            << " closed, " << host_->stats().overBudget << " over the bound";
        auto stats = host_->stats();
        EXPECT_LE(stats.peakPendingRequestBytes, budget);
        EXPECT_LE(stats.pendingRequestBytes, budget);
        // Rounded down, the budget divided by the line length is the number of lines that fit at
        // once; the clients beyond that number must have been closed. For the first case that is
        // 12 - 8 = 4.
        EXPECT_GE(stats.overBudget, clients - budget / lineBytes);
        EXPECT_LT(stats.overBudget, clients) << "nobody's line fits";

        // Other clients are answered while the flood holds what it may.
        auto p = provider();
        // These requests need room of their own, small as it is, so the host may close another of
        // the flood to answer them. That is why the number closed is not taken as fixed from here
        // on.
        EXPECT_TRUE(p.call(preq::hello()).ok);
        OverlayConnection o(host_->overlaySocket());
        EXPECT_TRUE(o.request(oreq::hello(o.id())).ok);

        // Those left finish their line and get their answer, unless closed to make room meanwhile.
        for (std::size_t i = 0; i < clients; ++i) {
            if (!flood[i]->closed()) flood[i]->send(hellos[i]);
        }
        std::size_t answered = 0, closedUnanswered = 0;
        for (std::size_t i = 0; i < clients; ++i) {
            SCOPED_TRACE(i);
            if (flood[i]->closed()) {
                ++closedUnanswered;
                continue;
            }
            // next() gives nothing both when the connection is closed and when its wait runs out.
            // The branch below tells the two apart: closed is an accepted end, silence on an open
            // connection is not.
            if (auto line = flood[i]->next()) {
                auto m = overlaykit::decode(*line);
                ASSERT_TRUE(m && std::holds_alternative<Message::Reply>(m->value)) << *line;
                EXPECT_EQ(std::get<Message::Reply>(m->value).id, std::int64_t(100 + i));
                EXPECT_TRUE(std::get<Message::Reply>(m->value).ok);
                ++answered;
            } else {
                EXPECT_TRUE(flood[i]->closed()) << "neither answered nor closed";
                ++closedUnanswered;
            }
        }
        EXPECT_GE(answered, 1u);
        // Counted as each client is looked at: one answered may be closed afterwards to make room.
        EXPECT_EQ(answered + closedUnanswered, clients);
        // Being closed for want of room is counted apart from being cut off for not reading; this
        // flood must not show up under the latter.
        EXPECT_EQ(host_->stats().cutOff, 0u);
        // Their lines done, the clients hold no more than a little room each.
        EXPECT_TRUE(waitUntil([&] {
            // A finished line must give its memory back apart from a small buffer that a
            // connection may keep. The check waits because the host may still be tidying up after
            // it has sent the last answer.
            return host_->stats().pendingRequestBytes <=
                   host_->connections() * qelhost::retainedRequestBytes;
        })) << host_->stats().pendingRequestBytes
            << " bytes held";
        EXPECT_LE(host_->stats().peakPendingRequestBytes, budget);
    }
}

// A connection whose peer never reads: its replies and events pile up on the host's side.
class SilentPeer {
  public:
    // Holds just the descriptor, without the queue and read source of LineClient, so nothing takes
    // incoming bytes off the socket. It is also cheap enough to open by the hundred.
    explicit SilentPeer(const fs::path& path) : fd_(posix::connectStream(path.string()).fd) {}
    ~SilentPeer() {
        if (fd_ >= 0) posix::closeFd(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes) { return fd_ >= 0 && posix::writeAll(fd_, bytes); }
    // True once the host has closed its end, within `wait`.
    bool closedByHost(std::chrono::milliseconds wait) const {
        // Asks for the far end's hang-up and not for readable data, so replies lying unread in the
        // socket do not count as a close. A wait of zero only looks at the state of the moment,
        // which serves to check that a connection is still open.
        pollfd p{fd_, POLLRDHUP, 0};
        return fd_ >= 0 && ::poll(&p, 1, int(wait.count())) == 1 &&
               (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

  private:
    int fd_;
};

TEST_F(HostTest, AClientThatStopsReadingHoldsUpNoOtherConnection) {
    auto c = provider();
    auto folder = createFolder(c, "root", "Many");
    for (int i = 0; i < 300; ++i)
        createFile(c, folder.id, "file-with-a-longish-name-" + std::to_string(i));

    // A provider client that sends many requests for large replies and reads none of them.
    SilentPeer stuckProvider(host_->providerSocket());
    ProviderRequest list = preq::list("personal", folder.id, std::nullopt, 1000);
    std::string burst;
    for (int i = 1; i <= 100; ++i) {
        // A hundred listings of 300 files each, so the replies far outweigh the requests and have
        // nowhere to go once the socket is full.
        list.id = i;
        burst += *list.line();
    }
    ASSERT_TRUE(stuckProvider.send(burst));

    // An overlay subscriber that reads nothing, and another that reads everything.
    SilentPeer stuckOverlay(host_->overlaySocket());
    ASSERT_TRUE(stuckOverlay.send(*oreq::subscribe(1).line()));
    OverlayConnection reader(host_->overlaySocket());
    ASSERT_EQ(reader.subscribe().size(), 4u);

    // Each rename of the folder changes the path of all 300 files: one large event per rename,
    // more than the silent subscriber's socket holds after a few.
    for (int i = 0; i < 20; ++i) {
        auto renamed = c.call(preq::modify("personal", folder.id, "Many" + std::to_string(i),
                                           std::nullopt, std::nullopt, std::nullopt));
        // The renames are asked for over a connection that does read. Its reply and the event for
        // the reading subscriber must both arrive in each round while the events for the silent
        // one are piling up.
        ASSERT_TRUE(renamed.item) << i;
        auto event = reader.next();
        ASSERT_TRUE(event) << i;
        EXPECT_TRUE(std::holds_alternative<Message::Changed>(event->value));
    }
    auto other = provider();
    EXPECT_TRUE(other.call(preq::hello()).ok);
}

// Clients that write a long burst of requests before they read a reply: the Finder extension
// asking for the badges of a large folder, the file provider with thousands of calls in flight.
// The host must go on reading while replies wait for the client, or both sides end up blocked,
// each writing into a full socket.
TEST_F(HostTest, ABurstOfRequestsWrittenBeforeAnyReplyIsReadIsAnsweredInFull) {
    auto c = provider();
    const WireItem file = createFile(c, "root", "a.txt");
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    std::vector<std::string> paths;
    // The files do not exist, and need not: an unknown path is answered with no state, which still
    // counts as an answer. The names only have to be about as long as real ones.
    for (int i = 0; i < 256; ++i)
        paths.push_back(d + "/personal/Some Folder/a file with an ordinary name " +
                        std::to_string(i) + ".pdf");
    // A reply line's id and how many of its request's answers it carries.
    using Answers = std::function<std::pair<std::int64_t, std::size_t>(const std::string&)>;
    // Checks one reply line and reduces it to an id and a count, so the loop further down can
    // treat both links alike. A line that is not what was expected gives the id 0, which no
    // request has, and so ends the test there.
    const Answers providerAnswers = [&](const std::string& line) {
        auto reply = ProviderReply::decode(line);
        EXPECT_TRUE(reply && reply->item) << line.substr(0, 200);
        if (!reply || !reply->item) return std::pair<std::int64_t, std::size_t>(0, 0);
        EXPECT_EQ(reply->item->id, file.id);
        return std::pair<std::int64_t, std::size_t>(reply->id.value_or(0), 1);
    };
    // Counts states instead of lines, because the host may spread the answer to one request over
    // several replies under the same id.
    const Answers overlayAnswers = [&](const std::string& line) {
        auto m = overlaykit::decode(line);
        EXPECT_TRUE(m && std::holds_alternative<Message::Reply>(m->value)) << line.substr(0, 200);
        if (!m || !std::holds_alternative<Message::Reply>(m->value))
            return std::pair<std::int64_t, std::size_t>(0, 0);
        const auto& reply = std::get<Message::Reply>(m->value);
        return std::pair<std::int64_t, std::size_t>(reply.id,
                                                    reply.states ? reply.states->size() : 0);
    };
    struct Case {
        const char* what;
        fs::path socket;
        std::int64_t requests;
        std::function<std::string(std::int64_t id)> line;
        Answers answers;
        std::size_t answersPerRequest;
        bool blocksInWrite;  // reads nothing until the whole burst is written
    };
    // The first case comes to 79 x 256 = 20224 paths of more than 56 bytes each, over a megabyte
    // of requests. The second has many small requests and replies instead, written while the
    // client is reading.
    const Case cases[] = {
        {"badge requests for a large folder, from a client that blocks in write",
         host_->overlaySocket(), 79,
         [&](std::int64_t id) { return *oreq::states(id, paths).line(); }, overlayAnswers, 256,
         true},
        {"lookups in flight, queued at once by a client that reads while they go out",
         host_->providerSocket(), 20000,
         [&](std::int64_t id) {
             ProviderRequest r = preq::item("personal", file.id);
             r.id = id;
             return *r.line();
         },
         providerAnswers, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LineClient client(k.socket, !k.blocksInWrite);
        ASSERT_TRUE(client.connected());
        std::string burst;
        for (std::int64_t id = 1; id <= k.requests; ++id)
            burst += k.line(id);
        // One deadline of 60 seconds covers writing and reading together, so a host that only
        // creeps along fails as well as one that stands still.
        const auto deadline = std::chrono::steady_clock::now() + 6 * bound;
        if (k.blocksInWrite) {
            // No early stop is given here, so a short count means that the socket failed or stayed
            // full until the deadline: the host no longer read, because it was waiting for this
            // client to take its replies.
            ASSERT_EQ(client.writeWithoutReading(burst, deadline), burst.size())
                << "the host stopped reading";
            client.startReading();
        } else {
            // Queues the whole burst at once and returns; the client's queue then writes as room
            // comes up and reads replies in between.
            ASSERT_TRUE(client.send(burst));
        }
        // Every request answered in full, in the order they were written.
        std::int64_t id = 1;
        std::size_t answered = 0;
        // `id` is the first request not yet answered in full and `answered` counts what has come
        // for it. If its 256 states came as two replies, the first would leave `id` where it is
        // and the second would move it on. A reply for another request, or too many answers, ends
        // the test.
        while (id <= k.requests) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Past the deadline the remainder is negative, and it is raised to zero so that a line
            // already received is still taken.
            auto line = client.next(std::max(left, 0ms));
            ASSERT_TRUE(line) << "answered " << id - 1 << " of " << k.requests;
            const auto [replyId, answers] = k.answers(*line);
            ASSERT_EQ(replyId, id);
            answered += answers;
            ASSERT_LE(answered, k.answersPerRequest);
            if (answered == k.answersPerRequest) {
                ++id;
                answered = 0;
            }
        }
        EXPECT_FALSE(client.next(0ms)) << "nothing more";
    }
    EXPECT_EQ(host_->stats().cutOff, 0u);
}

// A client that writes requests and never reads: the host stops handling its requests once the
// replies it holds pass the watermark, and stops reading from it, so its memory stays bounded; the
// client is held back, not cut off, and once it reads, every request it wrote is answered.
TEST_F(HostTest, AClientThatNeverReadsIsHeldBackWithinTheWatermark) {
    HeldBack held = holdBackAClient();
    ASSERT_TRUE(held.client);
    auto stats = host_->stats();
    EXPECT_EQ(stats.heldBack, 1u);
    // The host stops handling requests after a reply has taken it past the watermark, not before.
    // So the peak lies above the mark, but by no more than one reply, and the measured listing is
    // the largest there is.
    EXPECT_GT(stats.peakUnsent, qelhost::outputWatermarkBytes);
    EXPECT_LE(stats.peakUnsent, qelhost::outputWatermarkBytes + held.replyBytes);

    // Others are served meanwhile, and the held-back client holds no more than before.
    auto other = provider();
    EXPECT_TRUE(other.call(preq::hello()).ok);
    EXPECT_TRUE(other.call(preq::list("personal", held.folder, std::nullopt, 1000)).items);
    // The set-up's own connection is closed, but the host may not have let go of it yet.
    EXPECT_TRUE(waitConnections(2)) << host_->connections() << " connections";
    stats = host_->stats();
    EXPECT_EQ(stats.heldBack, 1u);
    EXPECT_EQ(stats.cutOff, 0u);
    EXPECT_LE(stats.peakUnsent, qelhost::outputWatermarkBytes + held.replyBytes);

    // Once it reads (and finishes the line it was cut short in), each request is answered in order.
    const std::string& burst = held.burst;
    // Finds the end of the line in which the writing stopped. If the cut fell within the fifth
    // request, four line feeds come before this one and `complete` is 5: the host owes answers to
    // the first five and to nothing further on in the burst.
    const std::size_t lineEnd = burst.find('\n', held.written);
    ASSERT_NE(lineEnd, std::string::npos);
    const auto complete =
        std::int64_t(std::count(burst.begin(), burst.begin() + lineEnd, '\n')) + 1;
    // Reading starts before the rest of the line is sent, since the host takes no more from this
    // client until its waiting replies have drained.
    held.client->startReading();
    ASSERT_TRUE(held.client->send(
        std::string_view(burst).substr(held.written, lineEnd + 1 - held.written)));
    for (std::int64_t id = 1; id <= complete; ++id) {
        auto line = held.client->next();
        ASSERT_TRUE(line) << "answered " << id - 1 << " of " << complete;
        auto reply = ProviderReply::decode(*line);
        ASSERT_TRUE(reply && reply->items) << line->substr(0, 200);
        ASSERT_EQ(reply->id, id);
        EXPECT_EQ(reply->items->size(), HeldBack::files);
    }
    // The last reply can reach the client before the host has updated its count, so this is waited
    // for and not read once.
    EXPECT_TRUE(waitUntil([&] { return host_->stats().heldBack == 0; }));
    EXPECT_FALSE(held.client->next(0ms)) << "nothing more";
}

// Events cannot wait for a subscriber the way replies wait for a client's next request: one that
// does not read is cut off once what it has not taken would pass the bound, and no sooner.
TEST_F(HostTest, ASubscriberThatLetsEventsPileUpIsCutOff) {
    struct Case {
        const char* what;
        std::size_t bound;
        // In the folder renamed again and again, each rename one burst of events.
        int files;
        std::size_t nameBytes;
    };
    for (const Case& k : {Case{"a small bound", 64 * 1024, 300, 30},
                          Case{"the default bound", qelhost::defaultMaxUnsentBytes, 500, 200}}) {
        SCOPED_TRACE(k.what);
        // The running host goes first, so that the drive is not cleared away beneath it; start()
        // then brings up one on the emptied drive, with this case's bound.
        host_.reset();
        fs::remove_all(drive());
        start(1000, k.bound);
        // Four digits, 1000 upwards, complete a name to exactly `nameBytes` characters: 26 letters
        // and "1000" make 30. A fixed length keeps the size of a rename's events about the same
        // from one file to the next.
        for (int i = 0; i < k.files; ++i)
            writeFile(drive() / "personal" / "Many" /
                          (std::string(k.nameBytes - 4, 'n') + std::to_string(1000 + i)),
                      "x");
        host_->reload();
        auto c = provider();
        auto root = c.call(preq::list("personal", "root", std::nullopt, 10));
        ASSERT_TRUE(root.items && root.items->size() == 1u);
        const std::string folder = root.items->front().id;
        {
            SilentPeer silent(host_->overlaySocket());
            ASSERT_TRUE(silent.send(*oreq::subscribe(1).line()));
            OverlayConnection reader(host_->overlaySocket());
            ASSERT_EQ(reader.subscribe().size(), 4u);
            // The provider link and the two overlay links. The silent one's connection has to be
            // in place before the renames start, or it would miss the events meant to pile up.
            ASSERT_TRUE(waitConnections(3));
            // Each rename changes the folder and every file in it, at the old path and the new.
            const std::size_t statesPerRename = 2 * std::size_t(k.files + 1);
            // Far more than the bound and both sockets' buffers take: the silent one must go.
            const std::size_t enough = 4 * (k.bound + 1024 * 1024) / (statesPerRename * 30) + 4;
            // For the small bound a rename brings 2 x 301 = 602 states. At no less than 30 bytes a
            // state the limit comes to 4456448 / 18060 + 4 = 250 renames, by which time the silent
            // subscriber must have been cut off.
            std::size_t renames = 0;
            while (host_->stats().cutOff == 0 && renames < enough) {
                ASSERT_TRUE(
                    c.call(preq::modify("personal", folder, "Many" + std::to_string(renames),
                                        std::nullopt, std::nullopt, std::nullopt))
                        .item);
                ++renames;
                std::size_t states = 0;
                // The events of one rename may be spread over several lines, so states are added
                // up until the rename is complete. That also leaves nothing unread for the next
                // round, or for the request at the end, which takes the next line as its reply.
                while (states < statesPerRename) {
                    auto m = reader.next();
                    ASSERT_TRUE(m && std::holds_alternative<Message::Changed>(m->value))
                        << "the reading subscriber gets every event; rename " << renames;
                    states += std::get<Message::Changed>(m->value).states.size();
                }
                EXPECT_EQ(states, statesPerRename);
            }
            EXPECT_TRUE(waitConnections(2)) << "the silent subscriber is let go";
            const auto stats = host_->stats();
            EXPECT_EQ(stats.cutOff, 1u);
            // The bound is checked before more is queued, so even the moment of the cut does not
            // take the host past it.
            EXPECT_LE(stats.peakUnsent, k.bound);
            EXPECT_GT(renames, 1u) << "not at the first burst";
            EXPECT_TRUE(reader.request(oreq::hello(reader.id())).ok);
        }
        EXPECT_TRUE(c.call(preq::hello()).ok);
    }
}

// ---- Overlay ----

TEST_F(HostTest, SubscribeBringsLabelsAndTheDriveAsRoot) {
    OverlayConnection o(host_->overlaySocket());
    auto lines = o.subscribe();
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_TRUE(std::holds_alternative<Message::Reply>(lines[0].value));
    EXPECT_TRUE(std::get<Message::Reply>(lines[0].value).ok) << "hello";
    EXPECT_TRUE(std::get<Message::Reply>(lines[1].value).ok) << "subscribe";
    ASSERT_TRUE(std::holds_alternative<Message::Labels>(lines[2].value));
    const auto& labels = std::get<Message::Labels>(lines[2].value).labels;
    for (const char* key : {"synced", "syncing", "waiting", "conflict", "error", "excluded",
                            "readOnly", "viewOnWeb", "showInApp", "resolveConflict", "syncAgain"}) {
        // Presence is asserted before the text is read, because at() would throw for a key that is
        // not there and end the test without naming it.
        ASSERT_TRUE(labels.count(key)) << key;
        EXPECT_FALSE(labels.at(key).empty()) << key;
    }
    ASSERT_TRUE(std::holds_alternative<Message::Roots>(lines[3].value));
    EXPECT_EQ(std::get<Message::Roots>(lines[3].value),
              (Message::Roots{{fs::absolute(drive()).lexically_normal().string()}, true}));

    // Built without the typed builders to get a version and an operation that the host does not
    // know. Both are refused in a reply, and the connection stays usable from the first to the
    // second.
    auto v2 = o.request(overlaykit::Request(o.id(), "hello", 2));
    EXPECT_FALSE(v2.ok);
    EXPECT_FALSE(o.request(overlaykit::Request(o.id(), "bogus")).ok);
}

// ---- Where the domains are mounted ----

// A record as `qeldrive mount` leaves one, written here by hand: `locked` as a live mount holds
// it, or left unlocked as a mount that died leaves it.
struct HandRecord {
    // Writes the folder and file with the permissions the host expects, for the owner alone, so
    // that in the cases below the text, the name or the lock decides and not the access rights.
    HandRecord(const fs::path& container, const std::string& name, const std::string& text,
               bool locked) {
        const fs::path folder = qeldrive::mountedFolder(container);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        writeFile(folder / name, text);
        fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
        fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (locked) {
            // The lock belongs to this opening of the file, not to the process. The host opens the
            // file for itself and meets the lock as it would another process's, although both run
            // in the same process here.
            EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        }
    }
    // Closing the descriptor also gives up the lock, and the file stays behind. A record has to be
    // kept alive for as long as it should count as a live mount.
    ~HandRecord() { ::close(fd); }
    int fd;
};

TEST_F(HostTest, AMountedDomainIsARootAnsweredBeneathItsMountPoint) {
    auto c = provider();
    createFile(c, "root", "a.txt");
    createFile(c, "root", "scratch.tmp");
    OverlayConnection o(host_->overlaySocket());
    o.subscribe();
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    const fs::path point = fs::absolute(dir_.path() / "mnt").lexically_normal();
    const std::string m = point.string();

    std::string error;
    // The record names the mounted domain and its folder for as long as the returned object lives.
    // Nothing is really mounted, and the host answers for the paths from its own store.
    auto record = qeldrive::MountRecord::publish(container(), "personal", point, error);
    ASSERT_TRUE(record) << error;
    // The host sees the record come without being asked.
    auto roots = o.next();
    ASSERT_TRUE(roots);
    EXPECT_EQ(*roots, (Message{Message::Roots{{d, m}, true}}));
    EXPECT_EQ(host_->mounts(), (std::vector<qeldrive::MountedDomain>{{"personal", point}}));

    // Besides the known files the list has two traps: a folder whose name merely begins like the
    // mount point, and a path that would lead to a real file but goes through a parent step.
    // Neither gets a state, as paths are compared part by part and only in normal form.
    const std::vector<std::string> paths = {m,
                                            m + "/a.txt",
                                            m + "/scratch.tmp",
                                            m + "/missing",
                                            m + "2/a.txt",
                                            m + "/../drive/personal/a.txt",
                                            d + "/personal/a.txt"};
    auto reply = o.request(oreq::states(o.id(), paths));
    ASSERT_TRUE(reply.states);
    const overlaykit::StateMap expected = {
        {paths[0], PathState::synced},   {paths[1], PathState::synced},
        {paths[2], PathState::excluded}, {paths[3], std::nullopt},
        {paths[4], std::nullopt},        {paths[5], std::nullopt},
        {paths[6], PathState::synced},
    };
    EXPECT_EQ(*reply.states, expected);

    // An action on a mounted path is done to the item at the same place in the domain, and the
    // change is told for both places.
    o.send(oreq::action(o.id(), overlaykit::Action::syncAgain, {m + "/scratch.tmp"}));
    // Declarations in one statement are carried out from left to right, so the first line read is
    // the reply and the second the pushed change. The test relies on the host sending them in that
    // order.
    auto done = o.next(), changed = o.next();
    ASSERT_TRUE(done && changed);
    ASSERT_TRUE(std::holds_alternative<Message::Reply>(done->value));
    EXPECT_TRUE(std::get<Message::Reply>(done->value).ok);
    EXPECT_EQ(*changed, (Message{Message::Changed{{{d + "/personal/scratch.tmp", PathState::synced},
                                                   {m + "/scratch.tmp", PathState::synced}}}}));
    // Changes made through the provider, too.
    createFile(c, "root", "b.txt");
    changed = o.next();
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Message{Message::Changed{{{d + "/personal/b.txt", PathState::synced},
                                                   {m + "/b.txt", PathState::synced}}}}));

    // The mount stops: its record goes, and so does the root.
    record.reset();
    // The host must notice by itself that the record has gone and send the shorter list of roots.
    // The list is complete each time, not a difference from the last one.
    roots = o.next();
    ASSERT_TRUE(roots);
    EXPECT_EQ(*roots, (Message{Message::Roots{{d}, true}}));
    reply = o.request(oreq::states(o.id(), {m + "/a.txt"}));
    ASSERT_TRUE(reply.states);
    EXPECT_EQ(*reply.states, (overlaykit::StateMap{{m + "/a.txt", std::nullopt}}));
}

TEST_F(HostTest, OnlyWellFormedRecordsOfLiveMountsNameARoot) {
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    struct Case {
        const char* what;
        const char* name;
        const char* text;
        bool locked;
    };
    // The first text is fine and only its lock is lacking; the others are locked and each has one
    // thing wrong with its text or name; the last is right in both. A single root from nine
    // records shows that a bad one is passed over and does not spoil the others.
    const Case cases[] = {
        {"left by a mount that died", "101.mount", "domain personal\nfolder /srv/a\n", false},
        {"relative folder", "102.mount", "domain personal\nfolder srv/b\n", true},
        {"folder not in normal form", "103.mount", "domain personal\nfolder /srv/../c\n", true},
        {"no last line feed", "104.mount", "domain personal\nfolder /srv/d", true},
        {"domain with a slash", "105.mount", "domain a/b\nfolder /srv/e\n", true},
        {"fields swapped", "106.mount", "folder /srv/f\ndomain personal\n", true},
        {"a third line", "107.mount", "domain personal\nfolder /srv/g\nfolder /srv/h\n", true},
        {"not a record's name", "x108.mount", "domain personal\nfolder /srv/i\n", true},
        {"a record", "109.mount", "domain personal\nfolder /srv/live\n", true},
    };
    // Held by pointer so that no record is copied or moved as the list grows: a copy would close
    // the same descriptor twice, and the lock would be gone too early.
    std::vector<std::unique_ptr<HandRecord>> records;
    for (const auto& k : cases)
        records.push_back(std::make_unique<HandRecord>(container(), k.name, k.text, k.locked));
    OverlayConnection o(host_->overlaySocket());
    auto lines = o.subscribe();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], (Message{Message::Roots{{d, "/srv/live"}, true}}));

    // Nor in a folder others can reach.
    fs::permissions(qeldrive::mountedFolder(container()), fs::perms::group_read,
                    fs::perm_options::add);
    // A new connection is used because its subscription brings the roots as they are now in a
    // known place, the fourth line. The first one may have been sent updates since.
    OverlayConnection again(host_->overlaySocket());
    lines = again.subscribe();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], (Message{Message::Roots{{d}, true}}));
}

// A new mount clears what mounts that died left behind, and leaves live ones alone.
TEST_F(HostTest, PublishingARecordRemovesOnlyStaleOnes) {
    // Two records in the same form that differ only in the lock, so the lock alone decides which
    // of them is cleared away.
    HandRecord dead(container(), "101.mount", "domain personal\nfolder /srv/dead\n", false);
    HandRecord live(container(), "102.mount", "domain personal\nfolder /srv/live\n", true);
    std::string error;
    auto record = qeldrive::MountRecord::publish(container(), "archive", "/srv/new", error);
    ASSERT_TRUE(record) << error;
    const fs::path folder = qeldrive::mountedFolder(container());
    EXPECT_FALSE(fs::exists(folder / "101.mount"));
    EXPECT_TRUE(fs::exists(folder / "102.mount"));
    // The record is named after the publishing process, which here is the test itself. The number
    // also keeps it apart from the records of other mounts.
    const fs::path mine = folder / (std::to_string(::getpid()) + ".mount");
    EXPECT_EQ(readFile(mine), "domain archive\nfolder /srv/new\n");
    EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The locked record and the newly published one. The host picks them up in its own time, hence
    // the wait.
    EXPECT_TRUE(waitUntil([&] { return host_->mounts().size() == 2; }));
    record.reset();
    EXPECT_FALSE(fs::exists(mine));
}

TEST_F(HostTest, StatesComeFromTheStoreAndUnknownPathsGetNone) {
    auto c = provider();
    createFile(c, "root", "a.txt");
    createFile(c, "root", "scratch.tmp");
    // This domain does not accept files from the provider, so the file is put on disk and read in
    // by the reload. Its state is readOnly where the writable domain would give synced.
    writeFile(drive() / "archive" / "old.txt", "x");
    host_->reload();
    OverlayConnection o(host_->overlaySocket());
    o.subscribe();
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    // After the known places come paths that must not match by accident: a domain that does not
    // exist, a neighbour whose name begins like the drive, a file elsewhere on the system, and
    // real files spelled with a parent step, a double slash or no leading slash.
    const std::vector<std::string> paths = {d + "/personal",
                                            d + "/personal/a.txt",
                                            d + "/personal/scratch.tmp",
                                            d + "/archive/old.txt",
                                            d + "/personal/missing",
                                            d + "/team/x",
                                            d,
                                            d + "2/personal/a.txt",
                                            "/etc/passwd",
                                            d + "/personal/../archive/old.txt",
                                            d + "/personal//a.txt",
                                            "relative/a.txt"};
    auto reply = o.request(oreq::states(o.id(), paths));
    ASSERT_TRUE(reply.ok);
    ASSERT_TRUE(reply.states);
    const overlaykit::StateMap expected = {
        {paths[0], PathState::synced},   {paths[1], PathState::synced},
        {paths[2], PathState::excluded}, {paths[3], PathState::readOnly},
        {paths[4], std::nullopt},        {paths[5], std::nullopt},
        {paths[6], PathState::synced},   {paths[7], std::nullopt},
        {paths[8], std::nullopt},        {paths[9], std::nullopt},
        {paths[10], std::nullopt},       {paths[11], std::nullopt},
    };
    EXPECT_EQ(*reply.states, expected);

    // At most 256 paths are answered.
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(d + "/personal/f" + std::to_string(i));
    overlaykit::Request big(o.id(), "states", std::nullopt, many);
    auto capped = o.request(big);
    ASSERT_TRUE(capped.states);
    EXPECT_EQ(capped.states->size(), 256u);
    // The first 256 paths are the ones answered, so the one at index 255 is the last to get an
    // entry. Even paths without a state have one in the map.
    EXPECT_TRUE(capped.states->count(many[255]));
    EXPECT_FALSE(o.request(overlaykit::Request(o.id(), "states")).ok) << "no paths";
}

TEST_F(HostTest, ProviderChangesArePushedToSubscribersOnly) {
    OverlayConnection subscriber(host_->overlaySocket());
    subscriber.subscribe();
    OverlayConnection bystander(host_->overlaySocket());
    // Says hello without subscribing and takes the reply, so that whatever arrives on this
    // connection afterwards could only be an event.
    bystander.send(oreq::hello(1));
    ASSERT_TRUE(bystander.next());

    auto c = provider();
    auto file = createFile(c, "root", "a.txt");
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    auto m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/a.txt", PathState::synced}}}}));

    c.call(preq::modify("personal", file.id, "b.txt", std::nullopt, std::nullopt, std::nullopt));
    m = subscriber.next();
    ASSERT_TRUE(m);
    // A rename is told as two places: the old path loses its state and the new one gains one, so
    // an icon does not linger at the former name.
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/a.txt", std::nullopt},
                                             {d + "/personal/b.txt", PathState::synced}}}}));

    // New contents on top of an old revision: a conflict, until it is resolved.
    c.call(preq::modify("personal", file.id, std::nullopt, std::nullopt, staged("new"), "r0"));
    m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/b.txt", PathState::conflict}}}}));
    // request() takes the next line as the reply, so this also checks that the reply goes out
    // ahead of the change it causes.
    auto resolved = subscriber.request(oreq::action(
        subscriber.id(), overlaykit::Action::resolveConflict, {d + "/personal/b.txt"}));
    EXPECT_TRUE(resolved.ok);
    m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/b.txt", PathState::synced}}}}));

    c.call(preq::delete_("personal", file.id));
    m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/b.txt", std::nullopt}}}}));

    // Nothing can be waited for here, so the test gives an event 200 ms to turn up. By then the
    // subscriber has received several for changes made earlier.
    EXPECT_FALSE(bystander.next(200ms)) << "not subscribed: nothing pushed";
}

// Contents that came to this machine, or left it, change no state but are told, so whatever
// shows the download state looks again; an unchanged report tells nothing.
TEST_F(HostTest, AChangedMaterializedSetIsToldForTheItemsThatCameOrWent) {
    auto c = provider();
    auto a = createFile(c, "root", "a.txt");
    auto b = createFile(c, "root", "b.txt");
    OverlayConnection subscriber(host_->overlaySocket());
    subscriber.subscribe();
    const std::string d = fs::absolute(drive()).lexically_normal().string();

    EXPECT_TRUE(c.call(preq::materialized("personal", {a.id})).ok);
    auto m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/a.txt", PathState::synced}}}}));

    // The repeated report must stay silent, or its event would be read below in place of the
    // expected one. The second report replaces {a} by {b}: one file went and one came, so both are
    // told although their states are the same as before.
    EXPECT_TRUE(c.call(preq::materialized("personal", {a.id})).ok);
    EXPECT_TRUE(c.call(preq::materialized("personal", {b.id, "i999"})).ok);
    m = subscriber.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{Message::Changed{{{d + "/personal/a.txt", PathState::synced},
                                             {d + "/personal/b.txt", PathState::synced}}}}))
        << "the same report again tells nothing; an unknown item is left out";
}

TEST_F(HostTest, SyncAgainTakesInAnExcludedFile) {
    auto c = provider();
    auto file = createFile(c, "root", "scratch.tmp");
    // The name is enough to have the file excluded: it is created and kept, but marked as not
    // uploaded, with the reason given.
    EXPECT_FALSE(file.uploaded);
    EXPECT_EQ(file.uploadError, "not_allowed");
    OverlayConnection o(host_->overlaySocket());
    o.subscribe();
    const std::string path =
        fs::absolute(drive()).lexically_normal().string() + "/personal/scratch.tmp";
    // A path outside the drive goes along with the good one and must not fail the action, unlike
    // an unknown id in an action over the provider link.
    o.send(oreq::action(o.id(), overlaykit::Action::syncAgain, {path, "/elsewhere"}));
    // The reply goes out at once; the pushed change follows it on the same connection.
    auto reply = o.next(), changed = o.next();
    ASSERT_TRUE(reply && changed);
    ASSERT_TRUE(std::holds_alternative<Message::Reply>(reply->value));
    EXPECT_TRUE(std::get<Message::Reply>(reply->value).ok);
    EXPECT_EQ(*changed, (Message{Message::Changed{{{path, PathState::synced}}}}));

    auto now = *c.call(preq::item("personal", file.id)).item;
    EXPECT_TRUE(now.uploaded);
    EXPECT_FALSE(now.uploadError);
    EXPECT_GT(now.version, file.version);

    // Spelled differently from the known action on purpose, and built by hand because the typed
    // builder could not express it.
    auto unknown = o.request(overlaykit::Request(o.id(), "action", std::nullopt,
                                                 std::vector<std::string>{path}, "SyncAgain"));
    EXPECT_FALSE(unknown.ok);
}

TEST_F(HostTest, ReloadResetsSubscribersAndKeepsIds) {
    auto c = provider();
    auto file = createFile(c, "root", "a.txt");
    OverlayConnection o(host_->overlaySocket());
    o.subscribe();
    writeFile(drive() / "personal" / "added.txt", "behind the host's back");
    host_->reload();
    auto m = o.next();
    ASSERT_TRUE(m);
    // After a reload the host does not work out what is different: one reset tells subscribers to
    // ask again for all they show.
    EXPECT_TRUE(std::holds_alternative<Message::Reset>(m->value));
    auto list = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(list.items);
    ASSERT_EQ(list.items->size(), 2u);
    // The dot sorts before the letter "d", so "a.txt" comes ahead of "added.txt" and the places in
    // the list are certain. The id has to survive the reload because the provider's side knows the
    // file by it.
    EXPECT_EQ(list.items->at(0).id, file.id) << "a.txt keeps its id";
    EXPECT_EQ(list.items->at(1).name, "added.txt");
}

TEST_F(HostTest, OverlayLinesThatAreNotRequests) {
    OverlayConnection o(host_->overlaySocket());
    ASSERT_TRUE(o.raw().send("{\"id\":4,\"op\":\"states\",\"paths\":\"/x\"}\n"));
    auto m = o.next();
    ASSERT_TRUE(m);
    // A line with a usable id but a field of the wrong type is answered as a failure under that
    // id, so the asker is not left waiting.
    EXPECT_EQ(*m, (Message{Message::Reply{4, false, {}, {}, {}, {}}}));
    ASSERT_TRUE(o.raw().send("garbage\n{\"op\":\"hello\"}\n"));
    // Neither line sent before has an id to answer to. Had the host replied to one of them, that
    // failure would be read here in place of the hello's success.
    EXPECT_TRUE(o.request(oreq::hello(5)).ok);
}

// ---- The extensions' own link objects against the host ----

TEST_F(HostTest, TheProviderClientAndTheFinderChannelTalkToTheHost) {
    auto client = qelfiles::Client::create(host_->providerSocket().string());
    std::promise<ProviderReply> hello;
    // The callback refers to the promise on this stack, so the reply is waited for before the test
    // goes on, and the client is closed while the promise still exists.
    client->call(preq::hello(), [&](ProviderReply r) { hello.set_value(std::move(r)); });
    auto future = hello.get_future();
    ASSERT_EQ(future.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(future.get().domains->size(), 2u);
    client->close();

    auto channel = qelfinder::Channel::create(host_->overlaySocket().string());
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Message> got;
    // The handler is stored in the channel itself. Holding it by a strong pointer there would keep
    // the channel alive for good, and the reset at the end would not end it.
    std::weak_ptr<qelfinder::Channel> weak = channel;
    channel->onConnect = [weak] {
        if (auto ch = weak.lock()) {
            ch->send([](std::int64_t id) { return oreq::hello(id); });
            ch->send([](std::int64_t id) { return oreq::subscribe(id); });
        }
    };
    // Called on the channel's side while the test waits on this thread, which is why the list is
    // shared under the mutex. Both handlers are set before start(), so the first connection and
    // its first lines find them in place.
    channel->onMessage = [&](Message m) {
        std::lock_guard lock(mutex);
        got.push_back(std::move(m));
        cv.notify_all();
    };
    channel->start();
    std::unique_lock lock(mutex);
    // The four are the replies to hello and subscribe, then the labels and the roots, sent over a
    // channel that hands out the request ids itself.
    ASSERT_TRUE(cv.wait_for(lock, bound, [&] { return got.size() >= 4; }));
    EXPECT_TRUE(std::holds_alternative<Message::Roots>(got[3].value));
    // Released before the channel is let go, because a message arriving just then needs the mutex
    // to finish its handler.
    lock.unlock();
    channel.reset();
}

TEST_F(HostTest, StopRemovesTheSocketsAndEndsConnections) {
    auto c = provider();
    EXPECT_TRUE(c.call(preq::hello()).ok);
    EXPECT_TRUE(fs::exists(host_->providerSocket()));
    // Copied while the host runs, so the checks after the stop do not have to ask a stopped host
    // for its paths.
    const fs::path p = host_->providerSocket(), o = host_->overlaySocket();
    host_->stop();
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(o));
    EXPECT_TRUE(c.raw().waitClosed());
}

// Clients that do not read hold up nothing at stop: a held-back one with replies waiting, a
// subscriber with events waiting. Nothing of the host stays behind.
TEST_F(HostTest, StopDoesNotWaitForClientsThatDoNotRead) {
    // The host that SetUp started is taken down first, so the descriptors and threads counted next
    // are those of the process without one. The same state must come back at the end.
    host_.reset();
    const std::size_t descriptors = testsupport::openDescriptors();
    const std::size_t threads = threadCount();
    start();
    {
        HeldBack heldBack = holdBackAClient();
        ASSERT_TRUE(heldBack.client);
        // Taken out of the struct so that this client can be let go by itself further down, while
        // the folder's id stays in use for the renames.
        auto held = std::move(heldBack.client);
        auto c = provider();
        SilentPeer subscriber(host_->overlaySocket());
        ASSERT_TRUE(subscriber.send(*oreq::subscribe(1).line()));
        // More events than its socket takes: the rest wait on the host's side.
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(
                c.call(preq::modify("personal", heldBack.folder, "Listed" + std::to_string(i),
                                    std::nullopt, std::nullopt, std::nullopt))
                    .item);
        }

        // The stop runs on a thread of its own so that this one can put a time limit on it. If it
        // hangs, closing the client that does not read gives the host a way out, and the test ends
        // with a failure instead of hanging too.
        auto stopping = std::async(std::launch::async, [&] { host_->stop(); });
        const bool stoppedInTime = stopping.wait_for(bound) == std::future_status::ready;
        if (!stoppedInTime) held.reset();  // lets a host blocked on this client go on
        stopping.wait();
        EXPECT_TRUE(stoppedInTime);
        EXPECT_FALSE(fs::exists(container() / "provider.sock"));
        EXPECT_FALSE(fs::exists(container() / "overlay.sock"));
        EXPECT_TRUE(subscriber.closedByHost(bound));
        if (held) {
            // The end of the connection can be read only after the replies that lie before it in
            // the socket, so this client has to start reading before it can notice that it was
            // closed.
            held->startReading();
            EXPECT_TRUE(held->waitClosed());
        }
        EXPECT_TRUE(c.raw().waitClosed());
        // The host and the clients of this block have to be gone before the counts are compared,
        // since each holds descriptors and threads of its own.
        host_.reset();
    }
    EXPECT_TRUE(testsupport::descriptorsBackTo(descriptors))
        << testsupport::openDescriptors() << " open, " << descriptors << " before";
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }))
        << threadCount() << " threads, " << threads << " before";
}

TEST_F(HostTest, ASecondHostDoesNotTakeOverLiveSocketsButReplacesStaleOnes) {
    // A copy, since the host it comes from is destroyed further down and the same settings are
    // then used to start the next one.
    qelhost::StoreConfig config = host_->store().config();
    std::string error;
    EXPECT_FALSE(qelhost::Host::start(config, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(provider().call(preq::hello()).ok) << "the first host still serves";

    host_.reset();
    // A socket file nobody listens on any more, as a crashed host leaves it.
    int fd = posix::listenPath((container() / "provider.sock").string());
    ASSERT_GE(fd, 0);
    posix::closeFd(fd);
    ASSERT_TRUE(fs::exists(container() / "provider.sock"));
    host_ = qelhost::Host::start(config, &error);
    ASSERT_TRUE(host_) << error;
    EXPECT_TRUE(provider().call(preq::hello()).ok);
}

// Lines the host writes to the Finder extension must fit its line limit, or it drops the link.
TEST_F(HostTest, LargeChangesAndStateRepliesAreSplitWithinTheLineLimit) {
    const std::string d = fs::absolute(drive()).lexically_normal().string();
    // The folder and its 600 files make 601 paths, and removing the folder must report each of
    // them. With names of over 100 characters that is more than 60,000 bytes of paths.
    std::set<std::string> expected = {d + "/personal/Big"};
    for (int i = 0; i < 600; ++i) {
        const fs::path p =
            drive() / "personal" / "Big" / (std::string(100, 'n') + std::to_string(i));
        writeFile(p, "x");
        expected.insert(d + "/personal/Big/" + p.filename().string());
    }
    host_->reload();
    OverlayConnection o(host_->overlaySocket());
    o.subscribe();
    auto c = provider();
    auto root = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(root.items && root.items->size() == 1u);
    ASSERT_TRUE(c.call(preq::delete_("personal", root.items->front().id)).ok);

    std::set<std::string> seen;
    int lines = 0;
    // Ends when the set of paths is complete, however many lines that takes. The raw lines are
    // read here because the decoded message no longer shows how long its line was.
    while (seen.size() < expected.size()) {
        auto line = o.raw().next();
        ASSERT_TRUE(line) << "only " << seen.size() << " of " << expected.size() << " paths";
        EXPECT_LE(line->size(), overlaykit::maxLineBytes);
        auto m = overlaykit::decode(*line);
        ASSERT_TRUE(m && std::holds_alternative<Message::Changed>(m->value)) << line->substr(0, 80);
        ++lines;
        for (const auto& [path, state] : std::get<Message::Changed>(m->value).states) {
            // The entries carry no state, as the files are gone.
            EXPECT_FALSE(state) << path;
            seen.insert(std::string(path));
        }
    }
    EXPECT_GT(lines, 1);
    EXPECT_EQ(seen, expected);

    // 256 long paths: a request far longer than a provider line, answered in several replies
    // under the request's id.
    std::vector<std::string> paths;
    // At over 1000 characters each these paths come to more than 256,000 bytes, and the reply has
    // to repeat them as keys. None exists, yet each must be answered.
    for (int i = 0; i < 256; ++i)
        paths.push_back(d + "/personal/" + std::string(1000, 'p') + std::to_string(i));
    const std::int64_t id = o.id();
    // Sent without request(), which would take the first reply for the whole answer. Here the
    // replies are collected until the paths are complete, with the same id checked on each.
    o.send(overlaykit::Request(id, "states", std::nullopt, paths));
    std::set<std::string> answered;
    int replies = 0;
    while (answered.size() < paths.size()) {
        auto line = o.raw().next();
        ASSERT_TRUE(line) << "only " << answered.size() << " of 256 paths";
        EXPECT_LE(line->size(), overlaykit::maxLineBytes);
        auto m = overlaykit::decode(*line);
        ASSERT_TRUE(m && std::holds_alternative<Message::Reply>(m->value));
        const auto& reply = std::get<Message::Reply>(m->value);
        EXPECT_EQ(reply.id, id);
        EXPECT_TRUE(reply.ok);
        ASSERT_TRUE(reply.states);
        ++replies;
        for (const auto& [path, state] : *reply.states)
            answered.insert(std::string(path));
    }
    EXPECT_GT(replies, 1);
    // Compared as sets, since the order in which the paths are spread over the replies does not
    // matter.
    EXPECT_EQ(answered, std::set<std::string>(paths.begin(), paths.end()));
}

// With every slot taken, a new connection still gets in: refusing it would let connections that
// never go away lock the extensions out. The one idle longest makes room.
TEST_F(HostTest, ANewConnectionBeyondTheCapClosesTheOneIdleLongest) {
    start(1000, qelhost::defaultMaxUnsentBytes, 3, {{"personal", true}});
    platform::LogCapture log;
    auto a = provider();
    OverlayConnection b(host_->overlaySocket());
    auto c = provider();
    // The order of these requests decides the outcome. After a, b, c and a again, b is the one
    // whose last request lies furthest back, although a was the first to connect.
    EXPECT_TRUE(a.call(preq::hello()).ok);
    EXPECT_TRUE(b.request(oreq::hello(b.id())).ok);
    EXPECT_TRUE(c.call(preq::hello()).ok);
    EXPECT_TRUE(a.call(preq::hello()).ok) << "a is now the most recent to ask";
    // All three slots must be taken before the fourth connection comes, or there would be no need
    // to make room.
    ASSERT_TRUE(waitConnections(3));

    auto d = provider();
    EXPECT_TRUE(d.call(preq::hello()).ok);
    EXPECT_TRUE(b.raw().waitClosed()) << "b has been idle longest";
    EXPECT_TRUE(
        log.waitFor("all 3 connection slots taken; closing the overlay connection idle longest"));
    EXPECT_TRUE(a.call(preq::hello()).ok);
    EXPECT_TRUE(c.call(preq::hello()).ok);
    // One went and one came, so the host is full again and has closed no more than it had to.
    EXPECT_EQ(host_->connections(), 3u);
    EXPECT_EQ(host_->stats().evicted, 1u);
}

// A flood of connections that never send anything: each new one closes the oldest of them, never
// a subscribed Finder extension or a provider link that has spoken and is merely quiet.
TEST_F(HostTest, SilentConnectionsGoBeforeQuietOnesThatHaveSpoken) {
    // Four descriptors per connection (the host's socket, its queue's two, the test's end): the
    // real default when the process may open that many, fewer slots otherwise.
    std::size_t cap = qelhost::defaultMaxConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Four descriptors for each slot, with eight connections and 256 descriptors to spare for
        // the rest of the process. The soft limit is raised towards this as far as the hard limit
        // allows.
        const rlim_t wanted = 4 * (cap + 8) + 256;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = std::min(wanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        // The same sum solved for the number of slots. With a limit of 1024 it gives (1024 - 256)
        // / 4 - 8 = 184, and 4 x (184 + 8) + 256 is 1024 again. No fewer than eight are used, so
        // the rounds below have silent connections to close and others that must stay.
        if (limit.rlim_cur < wanted) cap = std::max<std::size_t>(8, (limit.rlim_cur - 256) / 4 - 8);
    }
    start(1000, qelhost::defaultMaxUnsentBytes, cap);
    platform::LogCapture log;

    OverlayConnection subscriber(host_->overlaySocket());
    ASSERT_EQ(subscriber.subscribe().size(), 4u);
    auto quiet = provider();
    EXPECT_TRUE(quiet.call(preq::hello()).ok);
    // The first few one by one, so that which is oldest does not depend on the order the host
    // takes connections from its two sockets; the rest in batches the listening backlog holds.
    std::vector<std::unique_ptr<SilentPeer>> silent;
    // The subscriber and the quiet provider already hold two slots, so cap - 2 silent connections
    // fill the host exactly and none has to be closed yet.
    while (silent.size() < cap - 2) {
        const std::size_t batch = silent.size() < 3 ? 1 : 32;
        for (std::size_t i = 0; i < batch && silent.size() < cap - 2; ++i) {
            // Even places go to the overlay socket and odd ones to the provider socket, so both
            // kinds are among the three that will be closed. The place is that before the new one
            // is added: the first is 0 and goes to the overlay.
            silent.push_back(std::make_unique<SilentPeer>(
                silent.size() % 2 ? host_->providerSocket() : host_->overlaySocket()));
            ASSERT_TRUE(silent.back()->connected()) << silent.size();
        }
        ASSERT_TRUE(waitConnections(silent.size() + 2)) << silent.size();
    }

    // Each stays: the next one must make room again.
    std::vector<std::unique_ptr<ProviderConnection>> providers;
    std::vector<std::unique_ptr<OverlayConnection>> overlays;
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round % 2) {
            overlays.push_back(std::make_unique<OverlayConnection>(host_->overlaySocket()));
            EXPECT_TRUE(overlays.back()->request(oreq::hello(overlays.back()->id())).ok);
        } else {
            providers.push_back(std::make_unique<ProviderConnection>(host_->providerSocket()));
            EXPECT_TRUE(providers.back()->call(preq::hello()).ok);
        }
        // Silent connections must go in the order they came, which the set-up made certain for the
        // first three by opening them one at a time.
        EXPECT_TRUE(silent[round]->closedByHost(bound)) << "the oldest silent one goes";
        EXPECT_EQ(host_->stats().evicted, round + 1);
    }
    // Of the three closed, only the one at place 1 was on the provider socket, so this is the
    // message of the second round.
    EXPECT_TRUE(log.waitFor("all " + std::to_string(cap) +
                                " connection slots taken; closing the provider connection idle "
                                "longest (it never sent a request)",
                            1));
    // A look without waiting at the rest: three newcomers may cost three silent connections and no
    // more.
    for (std::size_t i = 3; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedByHost(0ms)) << i;

    // The quiet ones are still served, and the subscriber still gets what changes.
    EXPECT_TRUE(quiet.call(preq::hello()).ok);
    EXPECT_TRUE(quiet.call(preq::create("personal", "root", "new", true, std::nullopt)).ok);
    auto changed = subscriber.next();
    ASSERT_TRUE(changed);
    EXPECT_TRUE(std::holds_alternative<Message::Changed>(changed->value));
    EXPECT_TRUE(subscriber.request(oreq::hello(subscriber.id())).ok);
    EXPECT_EQ(host_->connections(), cap);
}

// A modify that fails changes nothing: neither the contents, nor the place, nor the version.
TEST_F(HostTest, AFailedModifyLeavesTheItemAsItWas) {
    auto c = provider();
    auto file = createFile(c, "root", "a.txt", "one");
    // Not served, so its name looks free to the host, but it is in the way on disk.
    fs::create_symlink(dir_.path() / "elsewhere", drive() / "personal" / "link");
    struct Case {
        const char* what;
        std::string newName;
        bool linkedStage;  // the staged file has a second link, so it is not taken
        const char* code;
    };
    // Both cases send a new name and new contents in one request, so that one half could succeed
    // before the other fails. The host must then leave or put back everything as it was.
    for (const Case& k :
         std::vector<Case>{{"rename onto something in the way", "link", false, "failed"},
                           {"contents that are not taken", "c.txt", true, "invalid"}}) {
        const std::string contents = staged("two", "s-two");
        if (k.linkedStage) fs::create_hard_link(contents, stage() / "second-link");
        auto reply = c.call(
            preq::modify("personal", file.id, k.newName, std::nullopt, contents, file.revision));
        EXPECT_EQ(error(reply), k.code) << k.what;
        EXPECT_EQ(readFile(drive() / "personal" / "a.txt"), "one") << k.what;
        EXPECT_FALSE(fs::exists(drive() / "personal" / "c.txt")) << k.what;
        auto now = c.call(preq::item("personal", file.id));
        ASSERT_TRUE(now.item) << k.what;
        // The comparison includes the version: a change that was begun and undone must not be
        // visible to a client that watches for new versions.
        EXPECT_EQ(*now.item, file) << k.what;
        std::error_code ec;
        // The staged file and its second link are cleared for the next case. The second link
        // exists in one case only, and the error code keeps its absence in the other from
        // throwing.
        fs::remove(stage() / "second-link", ec);
        fs::remove(contents, ec);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

// The cache lies in the group container, which clients can write to: links planted there are
// replaced, never written through, and a linked cache folder is refused.
TEST_F(HostTest, FetchWritesThroughNoLinkPlantedInTheCache) {
    auto c = provider();
    auto file = createFile(c, "root", "a.txt", "secret");
    const fs::path cache = container() / "Host" / "Cache" / "personal";
    const fs::path outside = dir_.path() / "outside";
    writeFile(outside / "victim-1", "keep");
    writeFile(outside / "victim-2", "keep");
    fs::create_directories(cache);
    // The links lie under the two names a fetch uses: the temporary one it writes first and the
    // final one made of the id and the revision. Each leads to a file of its own, so a failure
    // shows at which of the two a link was followed.
    fs::create_symlink(outside / "victim-1", cache / (file.id + ".part"));
    fs::create_symlink(outside / "victim-2", cache / (file.id + "-" + *file.revision));
    auto reply = c.call(preq::fetch("personal", file.id, *file.revision));
    ASSERT_TRUE(reply.path) << error(reply);
    EXPECT_EQ(fs::path(*reply.path), cache / (file.id + "-" + *file.revision));
    // Asks about the entry itself. A status that followed links would call a link to a regular
    // file a regular file too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*reply.path)));
    EXPECT_EQ(readFile(*reply.path), "secret");
    EXPECT_EQ(readFile(outside / "victim-1"), "keep");
    EXPECT_EQ(readFile(outside / "victim-2"), "keep");

    // Now the folder itself is the link. Replacing the last name of the path is no help here, so
    // the fetch has to fail, and nothing may turn up in the folder the link leads to.
    fs::remove_all(cache);
    fs::create_directories(outside / "cache");
    fs::create_symlink(outside / "cache", cache);
    EXPECT_EQ(error(c.call(preq::fetch("personal", file.id, *file.revision))), "failed");
    EXPECT_TRUE(fs::is_empty(outside / "cache"));
}

// A folder swapped for a link after the host read it must not lead the host outside the drive.
TEST_F(HostTest, LinksPutInTheDriveBehindTheHostsBackAreNotFollowed) {
    auto c = provider();
    auto folder = createFolder(c, "root", "Docs");
    auto file = createFile(c, folder.id, "a.txt", "inside");
    const fs::path outside = dir_.path() / "outside";
    // The file outside has the same name as the one the host knows. A host that followed the link
    // would find it and succeed, so the failures below are due to the link and not to a missing
    // file.
    writeFile(outside / "a.txt", "outside");
    fs::remove_all(drive() / "personal" / "Docs");
    fs::create_symlink(outside, drive() / "personal" / "Docs");

    EXPECT_EQ(error(c.call(preq::fetch("personal", file.id, *file.revision))), "failed");
    EXPECT_EQ(error(c.call(preq::create("personal", folder.id, "new", true, std::nullopt))),
              "failed");
    // The rename and the new contents go together; either one carried out through the link would
    // leave a trace in the folder outside, which is looked at below.
    EXPECT_EQ(error(c.call(preq::modify("personal", file.id, "b.txt", std::nullopt,
                                        staged("x", "s-x"), std::nullopt))),
              "failed");
    EXPECT_EQ(error(c.call(preq::delete_("personal", file.id))), "failed");
    EXPECT_EQ(error(c.call(preq::delete_("personal", folder.id))), "failed");
    EXPECT_EQ(readFile(outside / "a.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "b.txt"));

    // A file swapped for a link is no file to serve either.
    auto other = createFile(c, "root", "b.txt", "inside");
    fs::remove(drive() / "personal" / "b.txt");
    // Here the link is the last part of the path and not a folder on the way, and its target is an
    // ordinary readable file.
    fs::create_symlink(outside / "a.txt", drive() / "personal" / "b.txt");
    EXPECT_EQ(error(c.call(preq::fetch("personal", other.id, *other.revision))), "failed");
}

TEST_F(HostTest, LeftoversOfAnInterruptedUploadOrRemovalAreClearedAtStart) {
    // The leftovers have to be there before a host starts, as it is the start that clears them.
    host_.reset();
    writeFile(container() / "Host" / "Incoming" / "upload.0123", "half");
    writeFile(container() / "Host" / "Deleting" / "i7.0123" / "a" / "b" / "c", "gone");
    start();
    // fs::is_empty throws for a path that does not exist, so these checks also require that the
    // folders themselves are kept and only their contents go.
    EXPECT_TRUE(fs::is_empty(container() / "Host" / "Incoming"));
    EXPECT_TRUE(fs::is_empty(container() / "Host" / "Deleting"));
    // Removing a folder leaves nothing behind in the host's own folder either.
    auto c = provider();
    auto folder = createFolder(c, "root", "Docs");
    createFile(c, folder.id, "a.txt");
    EXPECT_TRUE(c.call(preq::delete_("personal", folder.id)).ok);
    EXPECT_TRUE(fs::is_empty(container() / "Host" / "Deleting"));
    EXPECT_TRUE(fs::is_empty(container() / "Host" / "Incoming"));
}

TEST_F(HostTest, ATreeDeeperThanAPathCanNameIsReadFromDisk) {
    // Made on disk behind the host's back, beyond what one path can name.
    std::vector<std::string> names;
    // With a slash each, the names come to 10 x 8 + 90 x 9 + 400 x 10 = 4890 bytes, more than the
    // 4096 that Linux takes in one path. The tree can be made and read only step by step from an
    // open folder.
    for (int i = 0; i < 500; ++i)
        names.push_back("level-" + std::to_string(i));
    // The views point into the strings of `names`, which must stay unchanged until the folders are
    // made.
    std::vector<std::string_view> views(names.begin(), names.end());
    auto domain = platform::posix::Folder::openPath((drive() / "personal").string());
    auto bottom = domain.make(views);
    ASSERT_TRUE(bottom.valid());
    ASSERT_TRUE(bottom.makeFolder("last"));
    host_->reload();
    auto c = provider();
    auto all = c.call(preq::list("personal", "workingSet", std::nullopt, 1000));
    ASSERT_TRUE(all.items);
    // The 500 levels and the folder "last" at the bottom. One page of 1000 holds them all, so no
    // cursor may follow.
    EXPECT_EQ(all.items->size(), 501u);
    EXPECT_FALSE(all.next);
}

// Stands apart from the fixture, which puts the container and the drive into one temporary folder
// and so on one file system.
TEST(HostAcrossFileSystemsTest, UploadsAndRemovalsWorkWithTheContainerOnAnotherFileSystem) {
    // The container in memory, the drive on disk: staged files cannot be renamed into the drive,
    // and removed folders cannot be moved out of it.
    const fs::path memory = "/dev/shm";
    testsupport::TempDir disk;
    std::error_code ec;
    if (!fs::is_directory(memory, ec)) GTEST_SKIP() << "no /dev/shm";
    testsupport::TempDir other(memory);
    auto diskFolder = platform::posix::Folder::openPath(disk.path().string());
    auto memoryFolder = platform::posix::Folder::openPath(other.path().string());
    // The test means something only if a rename between the two fails, so it compares the devices
    // themselves and is skipped where both folders turn out to be on the same one.
    if (diskFolder.status()->device == memoryFolder.status()->device) {
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
    }
    qelhost::StoreConfig config;
    config.container = other.path() / "container";
    config.drive = disk.path() / "drive";
    config.domains = {{"personal", true}};
    std::string message;
    // Declared after the two temporary folders and before the connection, so that at the end the
    // connection closes first, then the host stops, and the folders go last.
    auto host = qelhost::Host::start(config, &message);
    ASSERT_TRUE(host) << message;
    const fs::path stage = config.container / "Provider" / "personal" / "stage";
    writeFile(stage / "s1", "first");
    ProviderConnection c(host->providerSocket());
    auto created =
        c.call(preq::create("personal", "root", "a.txt", false, (stage / "s1").string()));
    ASSERT_TRUE(created.item) << created.error.value_or("");
    writeFile(stage / "s2", "second");
    // Replacing contents is tried as well as creating, since here too the staged file has to be
    // copied into the drive and cannot simply be renamed.
    auto changed = c.call(preq::modify("personal", created.item->id, std::nullopt, std::nullopt,
                                       (stage / "s2").string(), created.item->revision));
    ASSERT_TRUE(changed.item) << changed.error.value_or("");
    EXPECT_EQ(readFile(config.drive / "personal" / "a.txt"), "second");
    // Fetching crosses the boundary the other way, from the drive into the cache in the container.
    // The revision asked for is the one after the change.
    auto fetched = c.call(preq::fetch("personal", created.item->id, changed.item->revision));
    ASSERT_TRUE(fetched.path);
    EXPECT_EQ(readFile(*fetched.path), "second");
    auto folder = c.call(preq::create("personal", "root", "Docs", true, std::nullopt));
    ASSERT_TRUE(folder.item);
    writeFile(stage / "s3", "inside");
    ASSERT_TRUE(
        c.call(preq::create("personal", folder.item->id, "b.txt", false, (stage / "s3").string()))
            .item);
    // The folder still has a file in it, so a whole tree has to go without being moved to the
    // container.
    EXPECT_TRUE(c.call(preq::delete_("personal", folder.item->id)).ok);
    // Only the item is left in the drive: no temporary copy, nothing staged left behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(config.drive / "personal"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt"}));
    // The staged files were copied and not moved, so the host had to remove the originals itself
    // after taking them.
    EXPECT_TRUE(fs::is_empty(stage));
    EXPECT_TRUE(fs::is_empty(config.container / "Host" / "Incoming"));
    // The deleted folder went whole to the host's folder beside the domains, and from there.
    EXPECT_TRUE(fs::is_empty(config.drive / ".qeldrive-deleting"));
}

}  // namespace
