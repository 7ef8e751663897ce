// The reference host against a hostile local process: one that can write to the drive folder and
// to the group container, and swaps folders there for symbolic links (and back) while the host
// works, or talks to the host's sockets as another user. Whatever such a process does, the host
// must not change, create or remove anything outside the drive and the container, nor serve
// another folder's bytes as an item's.
//
// Each test runs a real host in a fresh temporary folder (container and drive inside it) next to
// an OUTSIDE folder of files with known contents, and compares OUTSIDE before and after.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "attacker.h"
#include "fake_host.h"
#include "host_support.h"
#include "overlaykit/messages.h"
#include "providerkit/messages.h"
#include "qelhost/host.h"

namespace {

namespace fs = std::filesystem;
using namespace hostsupport;
using providerkit::ProviderReply;
using providerkit::WireItem;
namespace preq = providerkit::request;
namespace oreq = overlaykit::request;

// Bounds of one swapping run: a few milliseconds of exchanges cover one request, and no run goes
// on for long whatever the machine.
constexpr std::size_t maxSwaps = 20000;
constexpr auto maxSwapTime = std::chrono::milliseconds(5000);

// Everything below a folder, links not followed: relative path → what it is ("folder",
// "file:<contents>", "link:<target>", "other").
using Listing = std::map<std::string, std::string>;

Listing listing(const fs::path& root) {
    Listing out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.lexically_relative(root).string();
        const auto status = fs::symlink_status(p, ec);
        if (fs::is_symlink(status)) {
            out[name] = "link:" + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(status)) {
            out[name] = "folder";
        } else if (fs::is_regular_file(status)) {
            out[name] = "file:" + readFile(p);
        } else {
            out[name] = "other";
        }
    }
    return out;
}

std::string octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", mode);
    return text;
}

std::string error(const ProviderReply& r) {
    return r.ok ? "ok" : r.error.value_or("(none)");
}

class HostAttackTest : public ::testing::Test {
  protected:
    // The temporary folder goes after the host; it removes trees deeper than paths reach too.
    ~HostAttackTest() override { host_.reset(); }

    void start() {
        host_.reset();
        qelhost::StoreConfig config;
        config.container = container();
        config.drive = drive();
        config.domains = {{"personal", true}};
        std::string message;
        host_ = qelhost::Host::start(config, &message);
        ASSERT_TRUE(host_) << message;
    }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path drive() const { return dir_.path() / "drive"; }
    fs::path domain() const { return drive() / "personal"; }
    fs::path outside() const { return dir_.path() / "outside"; }
    fs::path stage() const { return container() / "Provider" / "personal" / "stage"; }
    // A symbolic link to OUTSIDE beside the container and the drive (on their file system), to
    // swap with one of their folders.
    fs::path linkToOutside(const std::string& name) {
        const fs::path link = dir_.path() / name;
        fs::create_symlink(outside(), link);
        return link;
    }

    // A staged copy, as the extension makes one before create or modify.
    std::string staged(std::string_view contents, const std::string& name) {
        writeFile(stage() / name, contents);
        return (stage() / name).string();
    }

    ProviderConnection provider() { return ProviderConnection(host_->providerSocket()); }

    WireItem createFile(ProviderConnection& c, const std::string& parent, const std::string& name,
                        std::string_view contents) {
        auto reply =
            c.call(preq::create("personal", parent, name, false, staged(contents, "s-" + name)));
        EXPECT_TRUE(reply.item) << error(reply);
        return reply.item.value_or(WireItem{});
    }
    WireItem createFolder(ProviderConnection& c, const std::string& parent,
                          const std::string& name) {
        auto reply = c.call(preq::create("personal", parent, name, true, std::nullopt));
        EXPECT_TRUE(reply.item) << error(reply);
        return reply.item.value_or(WireItem{});
    }

    // Runs up to `trials` trials: `prepare` while nothing is swapped, then `trial` while `folder`
    // is being exchanged with `link` (a link to OUTSIDE). After each (the swapping stopped, the
    // folder back in place) OUTSIDE must be as it was; stops at the first trial that failed.
    void whileSwapped(const fs::path& folder, const fs::path& link, int trials,
                      const std::function<void()>& prepare, const std::function<void()>& trial) {
        const Listing before = listing(outside());
        for (int i = 0; i < trials && !HasFailure(); ++i) {
            SCOPED_TRACE("trial " + std::to_string(i));
            prepare();
            if (HasFailure()) return;
            testsupport::Swapper swapper(folder.string(), link.string(), maxSwaps, maxSwapTime);
            ASSERT_TRUE(swapper.waitFirstSwap()) << "cannot exchange " << folder << " and " << link;
            trial();
            swapper.stop();
            if (!swapper.restored()) restore(folder, link);
            ASSERT_EQ(listing(outside()), before) << "OUTSIDE changed";
        }
    }

    // After a swapping run that could not put both names back (the host removed or replaced what
    // it found at `folder`, which it may do to a link there): a plain folder at `folder` and the
    // link to OUTSIDE at `link` again. Nothing here reaches into OUTSIDE.
    void restore(const fs::path& folder, const fs::path& link) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(folder, ec))) fs::remove(folder, ec);
        if (!fs::is_symlink(fs::symlink_status(link, ec))) {
            if (fs::is_directory(fs::symlink_status(link, ec)) && !fs::exists(folder, ec)) {
                fs::rename(link, folder, ec);
            }
            fs::remove_all(link, ec);
            fs::create_symlink(outside(), link);
        }
        fs::create_directories(folder, ec);
    }

    testsupport::TempDir dir_;
    std::unique_ptr<qelhost::Host> host_;
};

// ---- Staged uploads ----

// The staged file passes through the host's incoming folder on its way into the drive: with that
// folder a link, the host must neither replace nor remove what the link leads to.
TEST_F(HostAttackTest, ALinkedIncomingFolderNeverLetsAnUploadTouchOutside) {
    start();
    auto c = provider();
    auto file = createFile(c, "root", "a.txt", "first");
    ASSERT_EQ(file.id, "i1");
    for (int i = 1; i <= 4; ++i)
        writeFile(outside() / ("i" + std::to_string(i)), "outside i" + std::to_string(i));
    fs::create_directories(container() / "Host");
    fs::remove_all(container() / "Host" / "Incoming");
    fs::create_symlink(outside(), container() / "Host" / "Incoming");
    const Listing before = listing(outside());

    auto created =
        c.call(preq::create("personal", "root", "b.txt", false, staged("created bytes", "s-b")));
    EXPECT_EQ(listing(outside()), before) << "after create: " << error(created);
    if (created.item) {
        EXPECT_EQ(created.item->id, "i2") << "the id OUTSIDE has a file for";
        EXPECT_EQ(readFile(domain() / created.item->name), "created bytes");
    }

    auto modified = c.call(preq::modify("personal", file.id, std::nullopt, std::nullopt,
                                        staged("modified bytes", "s-a"), file.revision));
    EXPECT_EQ(listing(outside()), before) << "after modify: " << error(modified);
    if (modified.ok) {
        EXPECT_EQ(readFile(domain() / "a.txt"), "modified bytes");
    }
}

// ---- Folders swapped while the host works in them ----

// The host deletes items inside a folder that keeps turning into a link to OUTSIDE, where files
// of the same names lie. Each trial deletes twenty items, so that a host that checks the folder and
// then uses its path is caught within a few trials.
TEST_F(HostAttackTest, ASwappedFolderNeverLetsADeleteReachOutside) {
    start();
    auto c = provider();
    auto dir = createFolder(c, "root", "dir");
    constexpr int perTrial = 20, trials = 30;
    for (int k = 0; k < perTrial; ++k)
        writeFile(outside() / ("victim-" + std::to_string(k)),
                  "outside victim " + std::to_string(k));
    writeFile(outside() / "other", "outside other");
    const fs::path link = linkToOutside("swap-link");

    std::map<std::string, std::string> victims;  // name → id, of those the host still has
    int deleted = 0;
    whileSwapped(
        domain() / "dir", link, trials,
        [&] {
            for (int k = 0; k < perTrial; ++k) {
                const std::string name = "victim-" + std::to_string(k);
                if (victims.count(name)) continue;
                auto item = createFile(c, dir.id, name, "inside " + name);
                ASSERT_EQ(item.name, name);
                victims[name] = item.id;
            }
        },
        [&] {
            for (auto it = victims.begin(); it != victims.end();) {
                if (c.call(preq::delete_("personal", it->second)).ok) {
                    it = victims.erase(it);
                    ++deleted;
                } else {
                    ++it;
                }
            }
        });
    if (HasFatalFailure()) return;
    // A delete answered ok took the drive's file.
    for (int k = 0; k < perTrial; ++k) {
        const std::string name = "victim-" + std::to_string(k);
        EXPECT_EQ(fs::exists(fs::symlink_status(domain() / "dir" / name)), victims.count(name) == 1)
            << name;
    }
    std::cout << "[          ] deletes answered ok: " << deleted << "\n";
}

// Fetching an item inside a folder that keeps turning into a link to OUTSIDE, where a file of the
// same name lies: the copy handed back holds the drive's bytes, never OUTSIDE's. Twenty fetches
// a trial.
TEST_F(HostAttackTest, ASwappedFolderNeverLetsAFetchServeOutsideBytes) {
    start();
    auto c = provider();
    auto dir = createFolder(c, "root", "dir");
    auto file = createFile(c, dir.id, "victim", "inside bytes");
    writeFile(outside() / "victim", "outside bytes");
    const fs::path link = linkToOutside("swap-link");

    int served = 0;
    whileSwapped(
        domain() / "dir", link, 20, [] {},
        [&] {
            for (int k = 0; k < 20; ++k) {
                auto reply = c.call(preq::fetch("personal", file.id, file.revision));
                if (!reply.path) continue;
                ++served;
                // Read once the reply is in: the cache copy is the host's, not the swapped folder.
                ASSERT_EQ(readFile(*reply.path), "inside bytes") << *reply.path;
            }
        });
    std::cout << "[          ] fetches answered ok: " << served << "\n";
}

// The fetch cache folder keeps turning into a link to OUTSIDE, which holds files named like the
// cache's entries: the host must not remove, replace or create anything there.
TEST_F(HostAttackTest, ASwappedCacheFolderNeverLetsAFetchWriteOutside) {
    start();
    auto c = provider();
    auto file = createFile(c, "root", "a.txt", "inside bytes");
    ASSERT_TRUE(file.revision);
    ASSERT_TRUE(c.call(preq::fetch("personal", file.id, file.revision)).path);
    const fs::path cache = container() / "Host" / "Cache" / "personal";
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(cache)));
    writeFile(outside() / (file.id + "-" + *file.revision), "outside entry");
    writeFile(outside() / (file.id + ".part"), "outside partial");
    const fs::path link = linkToOutside("cache-link");

    // 300 fetches in runs of 10, each run under its own bounded swapping.
    int served = 0;
    whileSwapped(
        cache, link, 30, [] {},
        [&] {
            for (int i = 0; i < 10; ++i) {
                auto reply = c.call(preq::fetch("personal", file.id, file.revision));
                if (reply.path) ++served;
            }
        });
    std::cout << "[          ] fetches answered ok: " << served << "\n";
}

// The host's whole folder in the container is a link to OUTSIDE before anything was fetched or
// uploaded: neither a fetch nor a create may make or change anything there.
TEST_F(HostAttackTest, ALinkedHostFolderNeverLetsTheCacheOrUploadsLandOutside) {
    writeFile(domain() / "a.txt", "inside bytes");
    start();
    writeFile(outside() / "keep", "outside keep");
    std::error_code ec;
    fs::remove_all(container() / "Host", ec);
    fs::create_symlink(outside(), container() / "Host");
    const Listing before = listing(outside());

    auto c = provider();
    auto root = c.call(preq::list("personal", "root", std::nullopt, 10));
    ASSERT_TRUE(root.items && root.items->size() == 1u) << error(root);
    const WireItem file = root.items->front();
    auto fetched = c.call(preq::fetch("personal", file.id, std::nullopt));
    EXPECT_EQ(listing(outside()), before) << "after fetch: " << error(fetched);
    EXPECT_FALSE(fs::exists(outside() / "Cache"));
    if (fetched.path) {
        EXPECT_EQ(readFile(*fetched.path), "inside bytes");
    }

    auto created =
        c.call(preq::create("personal", "root", "b.txt", false, staged("created bytes", "s-b")));
    EXPECT_EQ(listing(outside()), before) << "after create: " << error(created);
    EXPECT_FALSE(fs::exists(outside() / "Incoming"));
    if (created.item) {
        EXPECT_EQ(readFile(domain() / created.item->name), "created bytes");
    }
}

// ---- The overlay socket ----

// A path far longer than any line the Finder extension reads must not make the host write such a
// line (the extension would drop the link), nor end the connection.
TEST_F(HostAttackTest, AnOverlongStatesPathGetsNoLineBeyondTheLimitAndTheLinkStaysUp) {
    start();
    const std::string root = fs::absolute(drive()).lexically_normal().string();
    constexpr std::size_t length = 200000;
    struct Case {
        const char* what;
        std::string prefix;
    };
    const Case cases[] = {
        {"inside the drive", root + "/personal/"},
        {"outside the drive", "/elsewhere/"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        OverlayConnection o(host_->overlaySocket());
        ASSERT_TRUE(o.request(oreq::hello(o.id())).ok);
        std::string path = k.prefix;
        path.resize(length, 'p');
        const std::int64_t longId = o.id();
        o.send(overlaykit::Request(longId, "states", std::nullopt, std::vector<std::string>{path}));
        const std::int64_t normalId = o.id();
        o.send(overlaykit::Request(normalId, "states", std::nullopt,
                                   std::vector<std::string>{root + "/personal"}));
        bool answered = false;
        while (!answered) {
            auto line = o.raw().next();
            ASSERT_TRUE(line) << "no answer to the states request that followed";
            EXPECT_LE(line->size(), overlaykit::maxLineBytes);
            if (line->size() > overlaykit::maxLineBytes) continue;
            auto m = overlaykit::decode(*line);
            ASSERT_TRUE(m) << line->substr(0, 200);
            ASSERT_TRUE(std::holds_alternative<Message::Reply>(m->value)) << line->substr(0, 200);
            const auto& reply = std::get<Message::Reply>(m->value);
            if (reply.id == longId) continue;
            EXPECT_EQ(reply.id, normalId);
            EXPECT_TRUE(reply.ok);
            ASSERT_TRUE(reply.states);
            EXPECT_EQ(reply.states->count(root + "/personal"), 1u);
            answered = true;
        }
    }
}

// ---- Who may reach the host ----

// Whatever the process's umask, the sockets and the host's own folders are the user's alone.
TEST_F(HostAttackTest, SocketsAndHostFoldersAreTheUsersAloneUnderAnOpenUmask) {
    {
        testsupport::ScopedUmask open(0);
        start();
        auto c = provider();
        auto file = createFile(c, "root", "a.txt", "bytes");
        ASSERT_TRUE(c.call(preq::fetch("personal", file.id, file.revision)).path);
        auto folder = createFolder(c, "root", "Docs");
        ASSERT_TRUE(c.call(preq::delete_("personal", folder.id)).ok);
    }
    struct Case {
        fs::path path;
        unsigned mode;
    };
    const Case cases[] = {
        {host_->providerSocket(), 0600},
        {host_->overlaySocket(), 0600},
        {container() / "Host", 0700},
        {container() / "Host" / "Cache", 0700},
        {container() / "Host" / "Cache" / "personal", 0700},
        {container() / "Host" / "Incoming", 0700},
        {container() / "Host" / "Deleting", 0700},
    };
    for (const Case& k : cases) {
        const auto mode = testsupport::permissionBits(k.path.string());
        ASSERT_TRUE(mode) << k.path;
        EXPECT_EQ(octal(*mode), octal(k.mode)) << k.path;
    }
}

// Another user's process gets no answer on either socket, whatever umask the host started under.
TEST_F(HostAttackTest, AnotherUserIsNotServed) {
    if (!testsupport::runningAsRoot()) {
        GTEST_SKIP() << "acting as another user takes the superuser; this runs as a plain user";
    }
    constexpr unsigned nobody = 65534;
    providerkit::ProviderRequest hello = preq::hello();
    hello.id = 1;
    const std::string providerHello = *hello.line();
    const std::string overlayHello = *oreq::hello(1).line();
    for (unsigned mask : {022u, 0u}) {
        SCOPED_TRACE(mask == 0 ? "umask 0" : "umask 022");
        {
            testsupport::ScopedUmask umask(mask);
            start();
        }
        // Every folder on the way may be passed by anyone: only the host keeps others out. Inside
        // the test's own folder that is arranged here; above it, it must already hold.
        for (fs::path p = host_->providerSocket().parent_path(); p != p.root_path();
             p = p.parent_path()) {
            const auto mode = testsupport::permissionBits(p.string());
            if (!mode || (*mode & 0001) != 0) continue;
            const auto inside = p.lexically_relative(dir_.path());
            if (inside.empty() || *inside.begin() == "..") {
                GTEST_SKIP() << p << " cannot be passed by another user";
            }
            testsupport::setPermissionBits(p.string(), *mode | 0111);
        }
        struct Case {
            const char* what;
            fs::path socket;
            const std::string& line;
        };
        const Case cases[] = {{"provider socket", host_->providerSocket(), providerHello},
                              {"overlay socket", host_->overlaySocket(), overlayHello}};
        for (const Case& k : cases) {
            const auto outcome =
                testsupport::talkAsOtherUser(k.socket.string(), k.line, nobody, nobody, 3000ms);
            EXPECT_TRUE(outcome == testsupport::ForeignOutcome::refused ||
                        outcome == testsupport::ForeignOutcome::closedWithoutReply)
                << k.what << ": " << testsupport::describe(outcome);
        }
        // The user's own process is still served.
        EXPECT_TRUE(provider().call(preq::hello()).ok);
    }
}

// ---- Paths longer than the system's limit ----

// Folders nested through create far beyond PATH_MAX: each is made, a file at the bottom is
// served, the top can be renamed, and deleting the top takes the whole chain off the disk.
TEST_F(HostAttackTest, AChainOfNestedFoldersBeyondThePathLimitIsServedAndRemoved) {
    start();
    auto c = provider();
    constexpr int depth = 2000;
    const std::string name = "nested-folder";  // 2,000 of these: 28,000 bytes of path
    static_assert(depth * 14 > 4096);
    std::string top, parent = "root";
    for (int level = 0; level < depth; ++level) {
        auto reply = c.call(preq::create("personal", parent, name, true, std::nullopt));
        ASSERT_TRUE(reply.item) << "level " << level << ": " << error(reply);
        parent = reply.item->id;
        if (level == 0) top = parent;
    }
    auto file = createFile(c, parent, "bottom.txt", "bottom bytes");
    ASSERT_FALSE(file.id.empty());
    auto fetched = c.call(preq::fetch("personal", file.id, file.revision));
    ASSERT_TRUE(fetched.path) << error(fetched);
    EXPECT_EQ(readFile(*fetched.path), "bottom bytes");

    auto renamed = c.call(
        preq::modify("personal", top, "renamed-top", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(renamed.item) << error(renamed);
    EXPECT_EQ(renamed.item->name, "renamed-top");
    EXPECT_TRUE(fs::is_directory(domain() / "renamed-top" / name));
    auto again = c.call(preq::fetch("personal", file.id, file.revision));
    ASSERT_TRUE(again.path) << error(again);
    EXPECT_EQ(readFile(*again.path), "bottom bytes");

    auto deleted = c.call(preq::delete_("personal", top));
    EXPECT_TRUE(deleted.ok) << error(deleted);
    EXPECT_TRUE(fs::is_empty(domain())) << "the chain is still on disk";
    EXPECT_EQ(error(c.call(preq::item("personal", file.id))), "not_found");
}

}  // namespace
