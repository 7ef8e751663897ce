// The mount's pieces without the kernel: the pending reply, the inode table, the directory cache,
// contents with their handles, and write-back, driven through the file system's requests against
// a fake extension that answers when told, on a queue of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "awaited.h"
#include "fake_extension.h"
#include "file_system.h"
#include "host_numbers.h"
#include "inode_table.h"
#include "names.h"
#include "pending_reply.h"
#include "platform/fileprovider/manager.h"

namespace qeldrive::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeExtension;
using testing::item;

constexpr auto bound = 10s;

// ---- Pending reply ----

struct KernelLog {
    std::mutex mutex;
    std::map<fuse_req_t, std::vector<int>> replies;
    fuse_interrupt_func_t interrupt = nullptr;
    void* data = nullptr;

    PendingReplies::Kernel kernel() {
        return {[this](fuse_req_t req, int error) {
                    std::lock_guard lock(mutex);
                    replies[req].push_back(error);
                },
                [this](fuse_req_t, fuse_interrupt_func_t f, void* d) {
                    std::lock_guard lock(mutex);
                    interrupt = f;
                    data = d;
                }};
    }
    std::vector<int> of(fuse_req_t req) {
        std::lock_guard lock(mutex);
        return replies[req];
    }
};

fuse_req_t fakeRequest(std::uintptr_t n) {
    return reinterpret_cast<fuse_req_t>(n * 64);
}

TEST(PendingReply, AnsweredOnceByWhicheverComesFirst) {
    enum class First { completion, timeOut, interrupt };
    struct Case {
        const char* name;
        First first;
        bool claimed;                  // whether the completion may still answer
        std::vector<int> fromPending;  // what the pending reply itself answered
    };
    const Case cases[] = {
        {"completion", First::completion, true, {}},
        {"time-out", First::timeOut, false, {EIO}},
        {"interrupt", First::interrupt, false, {EINTR}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<platform::ManualClock>();
        KernelLog log;
        PendingReplies replies(30s, log.kernel(), clock);
        const fuse_req_t req = fakeRequest(1);
        const Ticket t = replies.add(req);
        bool claimed = false;
        switch (c.first) {
            case First::completion:
                claimed = replies.claim(t);
                break;
            case First::timeOut:
                clock->advanceSeconds(29.9);
                replies.settle();
                EXPECT_TRUE(log.of(req).empty()) << "answered before its time";
                clock->advanceSeconds(0.2);
                replies.settle();
                claimed = replies.claim(t);
                break;
            case First::interrupt:
                log.interrupt(req, log.data);
                replies.settle();
                claimed = replies.claim(t);
                break;
        }
        EXPECT_EQ(claimed, c.claimed);
        // Whatever comes later answers nothing more: the time-out, a second interrupt.
        clock->advanceSeconds(60);
        log.interrupt(req, log.data);
        replies.settle();
        EXPECT_FALSE(replies.claim(t));
        EXPECT_EQ(log.of(req), c.fromPending);
    }
}

TEST(PendingReply, ALateCompletionDoesNotAnswerTheNextRequestAtTheSameAddress) {
    auto clock = std::make_shared<platform::ManualClock>();
    KernelLog log;
    PendingReplies replies(30s, log.kernel(), clock);
    const fuse_req_t req = fakeRequest(2);
    const Ticket first = replies.add(req);
    clock->advanceSeconds(31);
    replies.settle();
    const Ticket second = replies.add(req);  // the kernel reused the address
    EXPECT_FALSE(replies.claim(first));
    EXPECT_TRUE(replies.claim(second));
    EXPECT_EQ(log.of(req), std::vector<int>{EIO});
}

TEST(PendingReply, TheSessionsEndAnswersEveryWaitingRequestOnce) {
    auto clock = std::make_shared<platform::ManualClock>();
    KernelLog log;
    PendingReplies replies(30s, log.kernel(), clock);
    const Ticket waiting = replies.add(fakeRequest(3));
    const Ticket interrupted = replies.add(fakeRequest(4));
    log.interrupt(fakeRequest(4), log.data);  // its answer not yet made by the deadline queue
    replies.answerAll();
    clock->advanceSeconds(60);
    replies.settle();
    EXPECT_FALSE(replies.claim(waiting));
    EXPECT_FALSE(replies.claim(interrupted));
    EXPECT_EQ(log.of(fakeRequest(3)), std::vector<int>{EIO});
    EXPECT_EQ(log.of(fakeRequest(4)), std::vector<int>{EINTR});
}

// ---- Inode table ----

TEST(InodeTableTest, NumbersFollowIdentifiers) {
    InodeTable table;
    ASSERT_NE(table.find(rootIno), nullptr);
    EXPECT_EQ(table.find(platform::fileprovider::ItemIdentifier::rootContainer())->ino, rootIno);
    Node& a = table.make(platform::fileprovider::ItemIdentifier("a"));
    Node& fresh = table.make(std::nullopt);  // a new file, not on the host yet
    EXPECT_NE(a.ino, fresh.ino);
    EXPECT_EQ(table.find(platform::fileprovider::ItemIdentifier("a")), &a);
    table.index(fresh, platform::fileprovider::ItemIdentifier("b"));
    EXPECT_EQ(table.find(platform::fileprovider::ItemIdentifier("b"))->ino, fresh.ino);
    table.unindex(a);  // deleted, still open
    EXPECT_EQ(table.find(platform::fileprovider::ItemIdentifier("a")), nullptr);
    EXPECT_NE(table.find(a.ino), nullptr);
    const fuse_ino_t b = fresh.ino;
    table.erase(b);
    EXPECT_EQ(table.find(b), nullptr);
    EXPECT_EQ(table.find(platform::fileprovider::ItemIdentifier("b")), nullptr);
}

// ---- The file system against the fake extension ----

// What a request's callback handed back, and whether it ran on the extension's queue.
template <class T>
struct Answer {
    std::shared_ptr<Awaited<T>> value = std::make_shared<Awaited<T>>();
    std::shared_ptr<std::atomic<bool>> onProviderQueue = std::make_shared<std::atomic<bool>>();
    std::optional<T> get() { return value->waitFor(bound); }
};

class MountPieces : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qeldrive-mount-pieces.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "host");
        Options options;
        options.mountpoint = dir_ / "mnt";
        options.workingFolder = dir_ / "work";
        options.container = dir_;
        options.timeout = 20s;
        options.cacheSize = cacheSize_;
        files_ = std::make_shared<FileSystem>(Framework{fake_, nullptr, manager_}, options,
                                              log_.kernel());
    }
    void TearDown() override {
        files_->finish();
        files_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A file the host fetched, holding `text`.
    fs::path hostFile(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / "host" / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fuse_entry_param lookup(fuse_ino_t parent, const std::string& name) {
        Answer<std::pair<int, fuse_entry_param>> a;
        files_->lookup(
            parent, name, [] {},
            [a, this](Status s, fuse_entry_param e) {
                *a.onProviderQueue = fake_.queue.isCurrent();
                a.value->set({s.error(), e});
            });
        auto got = a.get();
        EXPECT_TRUE(got.has_value());
        EXPECT_FALSE(*a.onProviderQueue) << "answered on the extension's queue";
        return got ? got->second : fuse_entry_param{};
    }

    // The root listed with `items` (the first listing the fake was asked for).
    void listRoot(platform::fileprovider::Items items) {
        Answer<int> listed;
        files_->opendir(
            rootIno, [] {},
            [listed, this](Status s, DirHandle* dir, bool) {
                files_->releasedir(dir);
                listed.value->set(s.error());
            });
        ASSERT_TRUE(fake_.waitForListings(1));
        fake_.answerListing(0, std::move(items));
        ASSERT_EQ(listed.get(), 0);
    }

    struct Opened {
        int error = 0;
        Handle* handle = nullptr;
    };
    Answer<Opened> open(fuse_ino_t ino, int flags) {
        Answer<Opened> a;
        files_->open(
            ino, flags, [] {},
            [a, this](Status s, Handle* h, bool) {
                *a.onProviderQueue = fake_.queue.isCurrent();
                a.value->set(Opened{s.error(), h});
            });
        return a;
    }

    std::string read(Handle* h) {
        auto file = files_->reading(h);
        if (!file) return "<no file>";
        char buf[256];
        const ssize_t n = ::pread(file->fd, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }

    void write(Handle* h, const std::string& text) {
        std::size_t written = 0;
        ASSERT_TRUE(files_->write(h, text.data(), text.size(), 0, written).ok());
        ASSERT_EQ(written, text.size());
    }

    std::int64_t cacheSize_ = std::numeric_limits<std::int64_t>::max();
    fs::path dir_;
    FakeExtension fake_;
    platform::fileprovider::FileProviderManager manager_{
        platform::fileprovider::FileProviderDomain{"personal", "personal"}};
    KernelLog log_;
    std::shared_ptr<FileSystem> files_;
};

TEST_F(MountPieces, LookupsAreCountedAndARenameKeepsTheInode) {
    listRoot({item("a", "root", "a.txt"), item("f", "root", "folder", true)});
    const fuse_ino_t a = lookup(rootIno, "a.txt").ino;
    ASSERT_NE(a, 0u);
    EXPECT_EQ(lookup(rootIno, "a.txt").ino, a) << "one inode per item";

    Answer<int> renamed;
    files_->rename(
        rootIno, "a.txt", rootIno, "b.txt", 0, [] {},
        [renamed](Status s) { renamed.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForChanges(1));
    fake_.answerChange(0, item("a", "root", "b.txt"));
    ASSERT_EQ(renamed.get(), 0);
    EXPECT_EQ(lookup(rootIno, "b.txt").ino, a) << "renamed, same inode";
    EXPECT_EQ(lookup(rootIno, "a.txt").ino, 0u) << "the old name is gone";

    // A folder the kernel lets go of keeps no listing: its next use lists it again.
    const fuse_ino_t f = lookup(rootIno, "folder").ino;
    ASSERT_EQ(lookup(rootIno, "folder").ino, f);  // the kernel holds it twice
    Answer<int> inside;
    files_->lookup(
        f, "x", [] {}, [inside](Status s, fuse_entry_param) { inside.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(2));
    fake_.answerListing(1, {item("x", "f", "x")});
    ASSERT_EQ(inside.get(), 0);
    EXPECT_NE(lookup(f, "x").ino, 0u);
    EXPECT_EQ(fake_.listings(), 2u) << "a listed folder is not listed again";
    files_->forget(f, 1);
    EXPECT_NE(lookup(f, "x").ino, 0u) << "still held by one lookup: listing kept";
    EXPECT_EQ(fake_.listings(), 2u);
    files_->forget(f, 1);  // the last lookup the kernel had
    Answer<int> again;
    files_->lookup(
        f, "x", [] {}, [again](Status s, fuse_entry_param) { again.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(3)) << "forgotten: listed again";
    fake_.answerListing(2, {});
    ASSERT_EQ(again.get(), 0);
}

TEST_F(MountPieces, AChangeHeardDuringAListingIsAppliedAfterIt) {
    Answer<std::pair<int, fuse_entry_param>> first;
    files_->lookup(
        rootIno, "b", [] {},
        [first](Status s, fuse_entry_param e) {
            first.value->set({s.error(), e});
        });
    ASSERT_TRUE(fake_.waitForListings(1));
    // The host renamed b to c after the listing was read, before it arrived.
    ChangeBatch batch;
    batch.updated = {item("b", "root", "c")};
    files_->applyChanges(batch);
    fake_.answerListing(0, {item("b", "root", "b")});
    auto got = first.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 0);
    EXPECT_EQ(got->second.ino, 0u) << "the listing's old name is not what the folder holds";
    EXPECT_NE(lookup(rootIno, "c").ino, 0u);
}

TEST_F(MountPieces, TwoOpensShareOneFetchAndAnOpenReadsItsVersionToTheEnd) {
    listRoot({item("a", "root", "a.txt", false, "1")});
    const fuse_ino_t a = lookup(rootIno, "a.txt").ino;

    auto first = open(a, O_RDONLY);
    auto second = open(a, O_RDONLY);
    ASSERT_TRUE(fake_.waitForFetches(1));
    EXPECT_EQ(fake_.fetches(), 1u) << "concurrent opens share one fetch";
    fake_.answerFetch(0, hostFile("v1", "old bytes"), item("a", "root", "a.txt", false, "1"));
    auto one = first.get(), two = second.get();
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->error, 0);
    ASSERT_EQ(two->error, 0);
    EXPECT_FALSE(*first.onProviderQueue) << "opened on the extension's queue";
    EXPECT_EQ(read(one->handle), "old bytes");

    // A new version while the file is open: a new open fetches it, the old ones keep theirs.
    ChangeBatch batch;
    batch.updated = {item("a", "root", "a.txt", false, "2")};
    files_->applyChanges(batch);
    auto third = open(a, O_RDONLY);
    ASSERT_TRUE(fake_.waitForFetches(2));
    fake_.answerFetch(1, hostFile("v2", "new bytes, longer"),
                      item("a", "root", "a.txt", false, "2"));
    auto three = third.get();
    ASSERT_TRUE(three);
    ASSERT_EQ(three->error, 0);
    EXPECT_EQ(read(three->handle), "new bytes, longer");
    EXPECT_EQ(read(one->handle), "old bytes") << "an open reads the version it opened";
    EXPECT_EQ(read(two->handle), "old bytes");
    files_->release(one->handle);
    files_->release(two->handle);
    files_->release(three->handle);
    // Once all are closed the new version is what an open gets, without another fetch.
    auto fourth = open(a, O_RDONLY);
    auto four = fourth.get();
    ASSERT_TRUE(four);
    EXPECT_EQ(read(four->handle), "new bytes, longer");
    EXPECT_EQ(fake_.fetches(), 2u);
    files_->release(four->handle);
}

// The mount keeps its own copy of what the host fetched: the host removing its file later changes
// nothing. Should the mount's copy itself go, an open fetches again, whether it reads or writes,
// rather than failing.
TEST_F(MountPieces, AnOpenWhoseHeldCopyIsGoneFetchesAgain) {
    const struct {
        const char* name;
        int flags;
    } cases[] = {{"read", O_RDONLY}, {"write", O_WRONLY}};
    listRoot(
        {item("read", "root", "read", false, "1"), item("write", "root", "write", false, "1")});
    std::size_t fetches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fuse_ino_t a = lookup(rootIno, c.name).ino;
        auto first = open(a, O_RDONLY);
        ASSERT_TRUE(fake_.waitForFetches(fetches + 1));
        const fs::path copy = hostFile(std::string(c.name) + "-1", "the bytes");
        fake_.answerFetch(fetches++, copy, item(c.name, "root", c.name, false, "1"));
        auto one = first.get();
        ASSERT_TRUE(one);
        ASSERT_EQ(one->error, 0);
        files_->release(one->handle);
        fs::remove(copy);
        auto again = open(a, O_RDONLY).get();
        ASSERT_TRUE(again);
        ASSERT_EQ(again->error, 0);
        EXPECT_EQ(read(again->handle), "the bytes");
        files_->release(again->handle);
        EXPECT_EQ(fake_.fetches(), fetches) << "the host's file went; the mount's copy did not";

        for (const auto& e : fs::directory_iterator(dir_ / "work" / "Held"))
            fs::remove(e.path());
        auto second = open(a, c.flags);
        ASSERT_TRUE(fake_.waitForFetches(fetches + 1)) << "the copy held is gone: fetched again";
        fake_.answerFetch(fetches++, hostFile(std::string(c.name) + "-2", "the bytes"),
                          item(c.name, "root", c.name, false, "1"));
        auto two = second.get();
        ASSERT_TRUE(two);
        ASSERT_EQ(two->error, 0);
        if (c.flags != O_RDONLY) write(two->handle, "THE");
        EXPECT_EQ(read(two->handle), c.flags == O_RDONLY ? "the bytes" : "THE bytes");
        files_->release(two->handle);
        files_->settle();
        if (c.flags != O_RDONLY) {
            ASSERT_TRUE(fake_.waitForChanges(1));
            EXPECT_EQ(fake_.stagedContents(0), "THE bytes");
            fake_.answerChange(0, item(c.name, "root", c.name, false, "2"));
        }
    }
}

TEST_F(MountPieces, OneUploadInFlightAndFsyncWaitsForOneHoldingItsWrites) {
    listRoot({});
    Answer<std::pair<int, Handle*>> made;
    fuse_ino_t ino = 0;
    files_->create(
        rootIno, "n.txt", [] {},
        [made, &ino](Status s, fuse_entry_param e, Handle* h) {
            ino = e.ino;
            made.value->set({s.error(), h});
        });
    auto created = made.get();
    ASSERT_TRUE(created);
    ASSERT_EQ(created->first, 0);
    write(created->second, "one");
    files_->release(created->second);  // the last writer closed: sent
    ASSERT_TRUE(fake_.waitForChanges(1));
    EXPECT_EQ(fake_.stagedContents(0), "one");

    // Written again while the first upload is on its way; an fsync now needs these bytes too.
    auto writer = open(ino, O_WRONLY);
    auto w = writer.get();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->error, 0);
    write(w->handle, "two!");
    Answer<int> synced;
    files_->fsync(
        ino, [] {},
        [synced, this](Status s) {
            *synced.onProviderQueue = fake_.queue.isCurrent();
            synced.value->set(s.error());
        });
    files_->release(w->handle);
    files_->settle();
    EXPECT_EQ(fake_.changes(), 1u) << "one upload in flight per file";

    fake_.answerChange(0, item("n1", "root", "n.txt", false, "1"));
    ASSERT_TRUE(fake_.waitForChanges(2)) << "written during the upload: sent again";
    EXPECT_EQ(fake_.stagedContents(1), "two!");
    files_->settle();
    EXPECT_FALSE(synced.value->waitFor(0s)) << "the first upload did not hold what fsync covers";

    fake_.answerChange(1, item("n1", "root", "n.txt", false, "2"));
    EXPECT_EQ(synced.get(), 0);
    EXPECT_FALSE(*synced.onProviderQueue);
    files_->settle();
    EXPECT_EQ(fake_.changes(), 2u) << "nothing more to send";
}

// A new file made in `parent`, written and closed (its creation is then sent): its inode, 0 when
// something failed.
fuse_ino_t createAndClose(FileSystem& files, fuse_ino_t parent, const std::string& name,
                          const std::string& text) {
    auto made = std::make_shared<Awaited<std::tuple<int, fuse_ino_t, Handle*>>>();
    files.create(
        parent, name, [] {},
        [made](Status s, fuse_entry_param e, Handle* h) {
            made->set({s.error(), e.ino, h});
        });
    auto created = made->waitFor(bound);
    if (!created || std::get<0>(*created) != 0) {
        ADD_FAILURE() << "create " << name;
        return 0;
    }
    std::size_t written = 0;
    Handle* handle = std::get<2>(*created);
    EXPECT_TRUE(files.write(handle, text.data(), text.size(), 0, written).ok());
    files.release(handle);
    files.settle();
    return std::get<1>(*created);
}

TEST_F(MountPieces, AFileCreatedWhileItsFolderIsBeingListedStaysInIt) {
    listRoot({item("f", "root", "folder", true)});
    const fuse_ino_t f = lookup(rootIno, "folder").ino;
    Answer<int> listed;
    files_->lookup(
        f, "n.txt", [] {}, [listed](Status s, fuse_entry_param) { listed.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(2));
    fake_.answerListing(1, {});
    ASSERT_EQ(listed.get(), 0);
    const fuse_ino_t n = createAndClose(*files_, f, "n.txt", "new");
    ASSERT_TRUE(fake_.waitForChanges(1));
    // The kernel lets go of the folder; the next lookup lists it again, and the host reads that
    // listing before the creation reaches it, but answers the creation first.
    files_->forget(f, 1);
    Answer<int> relisted;
    files_->lookup(
        f, "other", [] {},
        [relisted](Status s, fuse_entry_param) { relisted.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(3));
    fake_.answerChange(0, item("n1", "f", "n.txt"));
    files_->settle();
    fake_.answerListing(2, {});
    ASSERT_EQ(relisted.get(), 0);
    EXPECT_EQ(lookup(f, "n.txt").ino, n) << "the listing read before the creation hid the file";
}

TEST_F(MountPieces, AListingThatHasAFileBeingCreatedShowsTheOneFile) {
    listRoot({item("f", "root", "folder", true)});
    const fuse_ino_t f = lookup(rootIno, "folder").ino;
    Answer<int> listed;
    files_->lookup(
        f, "n.txt", [] {}, [listed](Status s, fuse_entry_param) { listed.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(2));
    fake_.answerListing(1, {});
    ASSERT_EQ(listed.get(), 0);
    const fuse_ino_t n = createAndClose(*files_, f, "n.txt", "new");
    ASSERT_TRUE(fake_.waitForChanges(1));
    // Listed again after the host made it, before its answer came.
    files_->forget(f, 1);
    Answer<int> relisted;
    files_->lookup(
        f, "other", [] {},
        [relisted](Status s, fuse_entry_param) { relisted.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(3));
    fake_.answerListing(2, {item("n1", "f", "n.txt")});
    ASSERT_EQ(relisted.get(), 0);
    EXPECT_EQ(lookup(f, "n.txt").ino, n) << "the host's item shown as another file";
    fake_.answerChange(0, item("n1", "f", "n.txt"));
    files_->settle();
    EXPECT_EQ(lookup(f, "n.txt").ino, n);
}

TEST_F(MountPieces, AFileMovedWhileBeingCreatedStaysWhereItWasMoved) {
    listRoot({item("f", "root", "from", true), item("g", "root", "to", true)});
    const fuse_ino_t f = lookup(rootIno, "from").ino, g = lookup(rootIno, "to").ino;
    std::size_t listings = 1;
    // Starts a listing of `folder` (a lookup in it): the lookup's answer and the listing's number.
    auto list = [&](fuse_ino_t folder) {
        Answer<int> listed;
        files_->lookup(
            folder, "x", [] {},
            [listed](Status s, fuse_entry_param) { listed.value->set(s.error()); });
        EXPECT_TRUE(fake_.waitForListings(listings + 1));
        return std::pair{listed, listings++};
    };
    for (fuse_ino_t folder : {f, g}) {
        auto [listed, i] = list(folder);
        fake_.answerListing(i, {});
        ASSERT_EQ(listed.get(), 0);
    }
    const fuse_ino_t n = createAndClose(*files_, f, "a.txt", "bytes");
    ASSERT_TRUE(fake_.waitForChanges(1));
    Answer<int> moved;
    files_->rename(
        f, "a.txt", g, "b.txt", 0, [] {}, [moved](Status s) { moved.value->set(s.error()); });
    ASSERT_EQ(moved.get(), 0);
    // The folder it went to is listed again; the creation is answered (where it was sent) and
    // the host told to follow, before that listing arrives.
    files_->forget(g, 1);
    auto [relisted, i] = list(g);
    fake_.answerChange(0, item("a1", "f", "a.txt"));
    ASSERT_TRUE(fake_.waitForChanges(2));
    fake_.answerListing(i, {});
    ASSERT_EQ(relisted.get(), 0);
    EXPECT_EQ(lookup(g, "b.txt").ino, n) << "moved back to where it was created";
    EXPECT_EQ(lookup(f, "a.txt").ino, 0u);
    fake_.answerChange(1, item("a1", "g", "b.txt"));
    files_->settle();
    EXPECT_EQ(lookup(g, "b.txt").ino, n);
}

TEST_F(MountPieces, ANewFileOfANameBeingCreatedWaitsForThatCreation) {
    listRoot({});
    ASSERT_NE(createAndClose(*files_, rootIno, "n.txt", "first"), 0u);
    ASSERT_TRUE(fake_.waitForChanges(1));
    Answer<int> removed;
    files_->remove(
        rootIno, "n.txt", false, [] {}, [removed](Status s) { removed.value->set(s.error()); });
    ASSERT_EQ(removed.get(), 0);
    const fuse_ino_t second = createAndClose(*files_, rootIno, "n.txt", "second");
    // (A short wait: the upload workers would send it by then.)
    EXPECT_FALSE(fake_.waitForChanges(2, 300ms)) << "sent while the first is on its way";
    // The first is made, and deleted again as it was removed; only then the second goes (sent
    // while the host still had the name, it would be made as "n 2.txt").
    fake_.answerChange(0, item("n1", "root", "n.txt"));
    ASSERT_TRUE(fake_.waitForChanges(2));
    EXPECT_EQ(fake_.stagedContents(1), "second");
    const auto deletions = fake_.deletions();
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0], (std::pair<std::string, std::size_t>{"n1", 1}))
        << "the second creation went before the first was deleted";
    fake_.answerChange(1, item("n2", "root", "n.txt"));
    files_->settle();
    EXPECT_EQ(lookup(rootIno, "n.txt").ino, second);
}

TEST_F(MountPieces, AnFsyncWithNothingWrittenSinceIsAnsweredByTheUploadOnItsWay) {
    listRoot({});
    Answer<std::pair<int, Handle*>> made;
    fuse_ino_t ino = 0;
    files_->create(
        rootIno, "r.txt", [] {},
        [made, &ino](Status s, fuse_entry_param e, Handle* h) {
            ino = e.ino;
            made.value->set({s.error(), h});
        });
    auto created = made.get();
    ASSERT_TRUE(created);
    write(created->second, "all of it");
    files_->release(created->second);
    ASSERT_TRUE(fake_.waitForChanges(1));
    Answer<int> synced;
    files_->fsync(
        ino, [] {}, [synced](Status s) { synced.value->set(s.error()); });
    fake_.answerChange(0, item("r1", "root", "r.txt"));
    EXPECT_EQ(synced.get(), 0) << "the upload on its way held everything written";
    files_->settle();
    EXPECT_EQ(fake_.changes(), 1u) << "nothing was written since: not sent again";
}

}  // namespace
}  // namespace qeldrive::mount

namespace qeldrive::mount {
namespace {

using testing::FakeItem;

// Whatever names the host sends, each item is listed once, under a name the kernel can hold, and
// that name leads to that item; one bad name hides nothing after it.
TEST_F(MountPieces, EveryHostItemIsListedOnceUnderANameOfItsOwn) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"slash", "a/b"},
        {"nul", "ok.txt\0evil"s},
        {"ok", "ok.txt"},
        {"empty", ""},
        {"dot", "."},
        {"dotdot", ".."},
        {"long", std::string(300, 'l')},
        {"dup1", "dup"},
        {"dup2", "dup"},
        {"after", "after.txt"},
    };
    platform::fileprovider::Items items;
    for (const auto& [id, name] : hostile)
        items.push_back(item(id, "root", name));
    listRoot(items);

    Answer<std::vector<std::string>> listed;
    files_->opendir(
        rootIno, [] {},
        [listed, this](Status s, DirHandle* dir, bool) {
            std::vector<std::string> names;
            if (s.ok() && dir)
                for (const auto& e : dir->entries)
                    names.push_back(e.name);
            files_->releasedir(dir);
            listed.value->set(names);
        });
    auto names = listed.get();
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), hostile.size() + 2) << "every item, plus . and ..";
    EXPECT_EQ((*names)[0], ".");
    EXPECT_EQ((*names)[1], "..");
    std::set<std::string> unique(names->begin() + 2, names->end());
    EXPECT_EQ(unique.size(), hostile.size()) << "each name once";
    std::set<fuse_ino_t> inodes;
    for (const std::string& name : unique) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(validKernelName(name));
        const fuse_entry_param e = lookup(rootIno, name);
        EXPECT_NE(e.ino, 0u);
        inodes.insert(e.ino);
    }
    EXPECT_EQ(inodes.size(), hostile.size()) << "each name leads to an item of its own";
    // The plain one of two alike is the first listed, and a look-alike never reaches "ok.txt".
    EXPECT_TRUE(unique.count("dup"));
    EXPECT_NE(lookup(rootIno, "ok.txt").ino, lookup(rootIno, shownName("ok.txt\0evil"s)).ino);
}

// Once bytes are held the size is theirs; before, the item's, clamped to what the kernel holds.
TEST_F(MountPieces, SizesComeFromTheBytesHeldAndNeverOverflow) {
    struct Case {
        const char* id;
        std::int64_t itemSize;
        off_t before;
    };
    const Case cases[] = {
        {"small", 2, 2},
        {"huge", std::numeric_limits<std::int64_t>::max(), maxShownSize},
        {"negative", -5, 0},
        {"least", std::numeric_limits<std::int64_t>::min(), 0},
    };
    platform::fileprovider::Items items;
    for (const Case& c : cases)
        items.push_back(
            std::make_shared<const FakeItem>(c.id, "root", c.id, false, "1", c.itemSize));
    listRoot(items);
    std::size_t fetch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fuse_ino_t ino = lookup(rootIno, c.id).ino;
        struct stat st {};
        ASSERT_TRUE(files_->getattr(ino, st).ok());
        EXPECT_EQ(st.st_size, c.before);
        EXPECT_EQ(st.st_blocks, 0) << "nothing of it is on this machine yet";
        auto opening = open(ino, O_RDONLY);
        ASSERT_TRUE(fake_.waitForFetches(fetch + 1));
        fake_.answerFetch(
            fetch++, hostFile(c.id, "four"),
            std::make_shared<const FakeItem>(c.id, "root", c.id, false, "1", c.itemSize));
        auto opened = opening.get();
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->error, 0);
        ASSERT_TRUE(files_->getattr(ino, st).ok());
        EXPECT_EQ(st.st_size, 4) << "the bytes held, not the item";
        EXPECT_GE(st.st_blocks * 512, st.st_size);
        EXPECT_EQ(read(opened->handle), "four");
        files_->release(opened->handle);
    }
}

// A host that pages on for ever: the listing fails once it holds more than a folder may, and
// nothing more is asked for it.
TEST_F(MountPieces, AListingThatNeverEndsFailsAtTheItemBound) {
    Answer<int> listed;
    files_->opendir(
        rootIno, [] {},
        [listed, this](Status s, DirHandle* dir, bool) {
            files_->releasedir(dir);
            listed.value->set(s.error());
        });
    std::size_t page = 0;
    const std::size_t pageItems = static_cast<std::size_t>(suggestedPageSize);
    // One page past the bound is the last asked for.
    for (; page < maxListingItems / pageItems + 1; ++page) {
        if (!fake_.waitForListings(page + 1)) break;
        platform::fileprovider::Items items;
        for (std::size_t i = 0; i < pageItems; ++i)
            items.push_back(item("p" + std::to_string(page) + "-" + std::to_string(i), "root",
                                 "n" + std::to_string(page * pageItems + i)));
        fake_.answerPage(page, std::move(items), "cursor-" + std::to_string(page + 1));
    }
    EXPECT_EQ(listed.get(), EIO);
    EXPECT_EQ(fake_.listings(), maxListingItems / pageItems + 1) << "paged on past the bound";
}

// Each poll reads a host's backlog on in bursts, but follows up a batch that brought nothing (or
// left the anchor where it was) only at the next poll: a host that says "more" for ever is asked
// once a poll, or at most `changeBatchesPerPoll` times when it fills every batch. The test polls
// itself, one call a poll.
TEST_F(MountPieces, ChangesAreReadOnWithinAPollOnlyWhileBatchesBringSomething) {
    using Reply = FakeExtension::ChangeReply;
    using platform::fileprovider::SyncAnchor;
    constexpr std::size_t cap = changeBatchesPerPoll;
    constexpr std::size_t backlog = 2 * cap + cap / 2;
    auto changed = [](std::size_t k) {
        return platform::fileprovider::Items{item("x" + std::to_string(k), "root", "x")};
    };
    auto next = [](std::size_t k) { return SyncAnchor{"a" + std::to_string(k + 1)}; };
    struct Case {
        const char* what;
        std::function<Reply(std::size_t k, const SyncAnchor& from)> batch;  // the kth asked
        std::vector<std::size_t> perPoll;  // batches asked in each of the polls
        bool anchorMoves = true;
    };
    const Case cases[] = {
        {"a backlog in full batches, then its end",
         [&](std::size_t k, const SyncAnchor&) {
             return Reply{changed(k), {}, next(k), k + 1 < backlog};
         },
         {cap, cap, backlog - 2 * cap, 1}},
        {"no more changes",
         [&](std::size_t k, const SyncAnchor&) {
             return Reply{{}, {}, next(k)};
         },
         {1, 1, 1}},
        {"\"more\" for ever with nothing in it, the anchor moving on",
         [&](std::size_t k, const SyncAnchor&) {
             return Reply{{}, {}, next(k), true};
         },
         {1, 1, 1}},
        {"\"more\" for ever, changes in it, the anchor handed back as it was",
         [&](std::size_t k, const SyncAnchor& from) {
             return Reply{changed(k), {}, from, true};
         },
         {1, 1, 1},
         false},
        {"\"more\" for ever, each batch deleting an item nobody has",
         [&](std::size_t k, const SyncAnchor&) {
             return Reply{{},
                          {platform::fileprovider::ItemIdentifier("gone" + std::to_string(k))},
                          next(k),
                          true};
         },
         {cap, cap, cap}},
        {"\"more\" for ever, a batch with changes and an empty one by turns",
         [&](std::size_t k, const SyncAnchor&) {
             return Reply{k % 2 ? platform::fileprovider::Items{} : changed(k), {}, next(k), true};
         },
         {2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t base = fake_.changeBatchesAsked();
        auto froms = std::make_shared<std::vector<std::string>>();
        fake_.answerChangesWith([&c, base, froms](std::size_t n, const SyncAnchor& from) {
            froms->push_back(from.rawValue);
            return c.batch(n - base, from);
        });
        SyncAnchor anchor{"a0"};
        std::size_t asked = 0;
        for (std::size_t poll = 0; poll < c.perPoll.size(); ++poll) {
            auto reached = files_->pollChanges(anchor);
            ASSERT_TRUE(reached.has_value());
            EXPECT_EQ(fake_.changeBatchesAsked() - base - asked, c.perPoll[poll])
                << "in poll " << poll;
            asked = fake_.changeBatchesAsked() - base;
            anchor = *reached;
        }
        // Each batch asked from where the one before it left off, and the next poll from there.
        EXPECT_EQ(anchor.rawValue, c.anchorMoves ? "a" + std::to_string(asked) : "a0");
        for (std::size_t k = 0; k < froms->size(); ++k)
            EXPECT_EQ((*froms)[k], c.anchorMoves ? "a" + std::to_string(k) : "a0");
    }
    fake_.answerChangesWith({});
}

TEST(HostNumbers, TimesAndSizesAtTheEndsOfTheRange) {
    EXPECT_EQ(shownSize(std::nullopt), 0);
    EXPECT_EQ(shownSize(std::numeric_limits<std::int64_t>::max()), maxShownSize);
    EXPECT_EQ(shownSize(std::numeric_limits<std::int64_t>::min()), 0);
    EXPECT_EQ(blocksFor(maxShownSize), maxShownSize / 512);
    EXPECT_EQ(blocksFor(maxShownSize - 1), maxShownSize / 512);
    EXPECT_EQ(blocksFor(513), 2);
    const double ends[] = {9.3e18 / 1000.0,
                           -9.3e18 / 1000.0,
                           1e300,
                           -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -0.5,
                           1.25};
    for (double s : ends) {
        const timespec t = timespecOfSeconds(s);
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000L);
    }
    EXPECT_EQ(timespecOfSeconds(-0.5).tv_sec, -1);
    EXPECT_EQ(timespecOfSeconds(-0.5).tv_nsec, 500000000L);
    EXPECT_EQ(timespecOfSeconds(1.25).tv_sec, 1);
}

}  // namespace
}  // namespace qeldrive::mount

namespace qeldrive::mount {
namespace {

using testing::FakeItem;

// ---- Held bytes: kept across the kernel forgetting, within a budget ----

platform::fileprovider::ItemPointer sized(const std::string& id, const std::string& parent,
                                          std::int64_t size, const std::string& version = "1") {
    return std::make_shared<const FakeItem>(id, parent, id, false, version, size);
}

// A budget of four blocks.
class HeldBudget : public MountPieces {
  protected:
    HeldBudget() { cacheSize_ = 4 * 4096; }

    // Opened, read and closed: the bytes held afterwards (fetched when they were not).
    void readOnce(fuse_ino_t ino, const std::string& id, const std::string& text,
                  const std::string& version = "1") {
        auto opening = open(ino, O_RDONLY);
        // A fetch, when there is one, is asked for before `open` returns.
        if (fake_.fetches() > fetches_) {
            fake_.answerFetch(fetches_++, hostFile(id + "-" + version, text),
                              sized(id, "root", static_cast<std::int64_t>(text.size()), version));
        }
        auto opened = opening.get();
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->error, 0);
        EXPECT_EQ(read(opened->handle), text.substr(0, 256));
        files_->release(opened->handle);
    }
    int openError(fuse_ino_t ino) {
        auto opened = open(ino, O_RDONLY).get();
        if (!opened) return -1;
        if (opened->handle) files_->release(opened->handle);
        return opened->error;
    }
    std::size_t fetches_ = 0;
};

TEST_F(HeldBudget, BytesAndASetTimeOutliveTheKernelForgettingTheFile) {
    listRoot({item("f", "root", "folder", true)});
    const fuse_ino_t f = lookup(rootIno, "folder").ino;
    Answer<int> listed;
    files_->lookup(
        f, "a", [] {}, [listed](Status s, fuse_entry_param) { listed.value->set(s.error()); });
    ASSERT_TRUE(fake_.waitForListings(2));
    fake_.answerListing(1, {sized("a", "f", 5)});
    ASSERT_EQ(listed.get(), 0);
    const fuse_ino_t a = lookup(f, "a").ino;
    readOnce(a, "a", "bytes");
    struct stat times {};
    times.st_mtim = {1577836800, 0};  // 2020-01-01
    Answer<int> set;
    files_->setattr(
        a, times, FUSE_SET_ATTR_MTIME, [] {},
        [set](Status s, struct stat) { set.value->set(s.error()); });
    ASSERT_EQ(set.get(), 0);

    // The kernel lets go of the file (twice looked up) and of its folder: the node goes.
    files_->forget(a, 2);
    files_->forget(f, 1);
    // Seen again through a new listing of the folder: the same number, time and bytes.
    const struct {
        const char* version;
        bool kept;
    } rounds[] = {{"1", true}, {"2", false}};
    std::size_t listings = 2;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.version);
        Answer<std::pair<int, fuse_entry_param>> again;
        files_->lookup(
            f, "a", [] {},
            [again](Status s, fuse_entry_param e) {
                again.value->set({s.error(), e});
            });
        ASSERT_TRUE(fake_.waitForListings(listings + 1)) << "the folder was forgotten";
        fake_.answerListing(listings++, {sized("a", "f", 5, r.version)});
        auto e = again.get();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->second.ino, a) << "the same inode number";
        EXPECT_EQ(files_->contentsHeld(a), r.kept);
        EXPECT_EQ(e->second.attr.st_mtim.tv_sec, r.kept ? 1577836800 : 0)
            << "the time set, while the contents are the version it was set on";
        readOnce(a, "a", r.kept ? "bytes" : "newer", r.version);
        EXPECT_EQ(fake_.fetches(), r.kept ? 1u : 2u)
            << (r.kept ? "read from the bytes kept" : "a new version is fetched");
        files_->forget(a, 2);
        files_->forget(f, 1);
    }
    // Deleted on the host while only kept: its bytes go at once.
    EXPECT_GT(files_->heldBytes(), 0);
    ChangeBatch batch;
    batch.deleted = {platform::fileprovider::ItemIdentifier("a")};
    files_->applyChanges(batch);
    EXPECT_EQ(files_->heldBytes(), 0);
}

TEST_F(HeldBudget, TheLeastRecentlyUsedCleanCopyGoesFirstNeverOneOpenOrUnsent) {
    const std::string block(4000, 'x');  // one block each
    platform::fileprovider::Items items;
    for (const char* id : {"a", "b", "c", "d", "e", "f"})
        items.push_back(sized(id, "root", static_cast<std::int64_t>(block.size())));
    listRoot(items);
    std::map<std::string, fuse_ino_t> ino;
    for (const char* id : {"a", "b", "c", "d", "e", "f"})
        ino[id] = lookup(rootIno, id).ino;
    auto held = [&] {
        std::string which;
        for (const auto& [id, i] : ino)
            if (files_->contentsHeld(i)) which += id;
        return which;
    };

    for (const char* id : {"a", "b", "c"})
        readOnce(ino[id], id, block);
    // A new file written and not yet accepted by the host: a block that cannot go.
    Answer<std::pair<int, Handle*>> made;
    files_->create(
        rootIno, "new", [] {},
        [made](Status s, fuse_entry_param, Handle* h) {
            made.value->set({s.error(), h});
        });
    auto created = made.get();
    ASSERT_TRUE(created);
    ASSERT_EQ(created->first, 0);
    write(created->second, block);
    files_->release(created->second);
    ASSERT_TRUE(fake_.waitForChanges(1));
    EXPECT_EQ(held(), "abc");
    EXPECT_LE(files_->heldBytes(), 4 * 4096);

    readOnce(ino["a"], "a", block);  // a used again: b is the oldest
    readOnce(ino["d"], "d", block);
    EXPECT_EQ(held(), "acd") << "the least recently used went";

    // c open while it is the oldest: a goes in its place.
    auto opened = open(ino["c"], O_RDONLY).get();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->error, 0);
    readOnce(ino["a"], "a", block);
    readOnce(ino["d"], "d", block);
    readOnce(ino["e"], "e", block);
    EXPECT_EQ(held(), "cde") << "an open copy stays, the oldest closed one went";
    EXPECT_EQ(read(opened->handle), block.substr(0, 256));

    // With c and d and e open and the new file unsent, nothing can make room for f.
    auto d = open(ino["d"], O_RDONLY).get();
    auto e = open(ino["e"], O_RDONLY).get();
    ASSERT_TRUE(d && e);
    auto fOpen = open(ino["f"], O_RDONLY);
    ASSERT_TRUE(fake_.waitForFetches(fetches_ + 1));
    fake_.answerFetch(fetches_++, hostFile("f-1", block), sized("f", "root", 4000));
    auto fOpened = fOpen.get();
    ASSERT_TRUE(fOpened);
    EXPECT_EQ(fOpened->error, ENOSPC) << "a fetch that cannot fit";
    EXPECT_EQ(held(), "cde");
    EXPECT_LE(files_->heldBytes(), 4 * 4096);
    for (Handle* h : {opened->handle, d->handle, e->handle})
        files_->release(h);

    // Once the host accepted the new file, it is a clean copy like the others.
    fake_.answerChange(0, sized("n1", "root", 4000));
    files_->settle();
    readOnce(ino["f"], "f", block);
    EXPECT_LE(files_->heldBytes(), 4 * 4096);
    EXPECT_TRUE(files_->contentsHeld(ino["f"]));
}

TEST_F(HeldBudget, AFileLargerThanTheBudgetFailsWithENOSPC) {
    const struct {
        const char* id;
        std::int64_t itemSize;  // what the item says
        bool fetched;           // asked of the host at all
    } cases[] = {
        {"says-so", 5 * 4096, false},
        {"says-less", 10, true},
        // No file is that large: not believed, the bytes fetched tell.
        {"says-impossible", std::numeric_limits<std::int64_t>::max(), true},
    };
    platform::fileprovider::Items items;
    for (const auto& c : cases)
        items.push_back(sized(c.id, "root", c.itemSize));
    listRoot(items);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fuse_ino_t ino = lookup(rootIno, c.id).ino;
        auto opening = open(ino, O_RDONLY);
        if (c.fetched) {
            ASSERT_TRUE(fake_.waitForFetches(fetches_ + 1));
            fake_.answerFetch(fetches_++, hostFile(c.id, std::string(5 * 4096, 'y')),
                              sized(c.id, "root", c.itemSize));
        }
        auto opened = opening.get();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->error, ENOSPC);
        EXPECT_EQ(fake_.fetches(), fetches_);
        EXPECT_EQ(files_->heldBytes(), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "work" / "Held")) << "nothing of it left on disk";
}

}  // namespace
}  // namespace qeldrive::mount
