// qeldrive mount's journal: what was written and not yet accepted by the host survives the kernel
// forgetting inodes, a killed mount and an unmount with the host away, and reaches the drive where
// the user put it, once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "mount_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::bound;
using endtoend::childPid;
using endtoend::Drive;
using endtoend::dropCaches;
using endtoend::errnoName;
using endtoend::fuseUnusable;
using endtoend::HeldFolder;
using endtoend::isMounted;
using endtoend::linesOf;
using endtoend::readFile;
using endtoend::unmountLazily;
using endtoend::waitUntil;
using endtoend::writeAll;
using endtoend::writeFile;

int fsyncOf(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// `qeldrive mount` of the drive's domain, its standard error in a file.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() {
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
    }
    const fs::path& point() const { return point_; }
    bool start(bool verbose = true) {
        fs::create_directories(point_);
        log_ = drive_.scratch() / ("mount-" + std::to_string(++runs_) + ".log");
        auto argv = drive_.argvFor({"mount", "--poll", "0.2", "--timeout", "2"});
        if (verbose) argv.push_back("--verbose");
        argv.push_back(point_.string());
        child_ = endtoend::startLogged(log_, argv);
        return endtoend::announcedMount(*child_, point_);
    }
    // Its exit status after SIGTERM (or `signal`).
    std::optional<int> stop(int signal = SIGTERM) {
        if (!child_) return std::nullopt;
        child_->signal(signal);
        const auto status = child_->wait(bound);
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
        return status;
    }
    std::string errors() const { return readFile(log_); }
    std::string log() const { return endtoend::logTail(log_, 40); }

  private:
    const Drive& drive_;
    const fs::path point_;
    fs::path log_;
    int runs_ = 0;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

class MountJournalTest : public ::testing::Test {
  protected:
    MountJournalTest() : mount(drive, drive.scratch() / "mnt") {}
    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(drive.startHost());
        ASSERT_TRUE(mount.start()) << mount.log();
    }
    void TearDown() override { mount.stop(); }
    fs::path at(const std::string& rel) const { return mount.point() / rel; }
    static std::string name(const char* prefix, int i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%03d", prefix, i);
        return buffer;
    }
    // The lines `qeldrive mount --pending` prints.
    std::vector<std::string> pending() const {
        const auto listed = drive.run({"mount", "--pending"});
        EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.err;
        return linesOf(listed.out);
    }
    // Every file `files` names (path -> bytes) is in the drive and seen through the mount.
    void expectEverywhere(const std::map<std::string, std::string>& files) {
        for (const auto& file : files) {
            const std::string& path = file.first;
            const std::string& bytes = file.second;
            EXPECT_TRUE(waitUntil([&] { return readFile(drive.domain() / path) == bytes; }))
                << path << ": the drive holds \"" << readFile(drive.domain() / path) << "\""
                << mount.log();
            EXPECT_EQ(readFile(at(path)), bytes) << path;
        }
    }

    Drive drive;
    Mount mount;
};

TEST_F(MountJournalTest, NewFilesOutliveTheKernelForgettingTheirFolder) {
    if (!dropCaches()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    // With the host away: the file waits for it in a folder the kernel has let go of.
    ASSERT_EQ(::mkdir(at("g").c_str(), 0755), 0) << errnoName(errno);
    ASSERT_TRUE(fs::is_empty(at("g")));
    HeldFolder g(at("g"));
    ASSERT_TRUE(g.valid());
    ASSERT_TRUE(drive.stopHost());
    ASSERT_EQ(writeAll(at("g/new.txt"), "data\n"), 0) << mount.log();
    g.release();
    ASSERT_TRUE(dropCaches());
    ASSERT_TRUE(drive.startHost());
    expectEverywhere({{"g/new.txt", "data\n"}});

    // With the host there: 200 new files in 20 folders, the caches dropped between writes.
    std::map<std::string, std::string> files;
    for (int d = 0; d < 20; ++d)
        ASSERT_EQ(::mkdir(at(name("d", d)).c_str(), 0755), 0) << errnoName(errno);
    for (int i = 0; i < 200; ++i) {
        const std::string path = name("d", i % 20) + "/" + name("f", i);
        files[path] = "file " + std::to_string(i);
        ASSERT_EQ(writeAll(at(path), files[path]), 0) << path << mount.log();
        if (i % 10 == 9) {
            ASSERT_TRUE(dropCaches());
        }
    }
    expectEverywhere(files);
    for (int d = 0; d < 20; ++d)
        EXPECT_EQ(std::distance(fs::directory_iterator(drive.domain() / name("d", d)), {}), 10)
            << name("d", d);
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); }));
}

TEST_F(MountJournalTest, AKilledMountsWritesAreShownAndSentByTheNextMount) {
    ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0) << errnoName(errno);
    ASSERT_TRUE(fs::is_empty(at("docs")));
    HeldFolder docs(at("docs"));
    ASSERT_TRUE(docs.valid());
    writeFile(drive.domain() / "old.txt", "old");
    ASSERT_TRUE(waitUntil([&] { return readFile(at("old.txt")) == "old"; })) << mount.log();
    ASSERT_TRUE(drive.stopHost());
    std::map<std::string, std::string> files;
    for (int i = 0; i < 100; ++i) {
        const std::string path = (i % 2 ? "docs/" : "") + name("n", i);
        files[path] = "written before the kill " + std::to_string(i);
        ASSERT_EQ(writeAll(at(path), files[path]), 0) << path << mount.log();
    }
    ASSERT_EQ(writeAll(at("old.txt"), "new contents"), 0) << mount.log();
    files["old.txt"] = "new contents";
    ASSERT_EQ(mount.stop(SIGKILL), std::optional<int>(-SIGKILL));
    EXPECT_EQ(pending().size(), files.size());

    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(mount.start()) << mount.log();
    expectEverywhere(files);
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.domain() / "docs"), {}), 50);
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.domain()), {}), 52);  // docs, old.txt
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); }));
}

TEST_F(MountJournalTest, AnUnmountWithTheHostAwaySaysWhatStaysAndTheNextMountSendsIt) {
    ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0) << errnoName(errno);
    ASSERT_TRUE(fs::is_empty(at("docs")));
    ASSERT_EQ(mount.stop(), std::optional<int>(0)) << mount.log();
    ASSERT_TRUE(mount.start(false)) << mount.log();  // not verbose: it is said anyway
    ASSERT_TRUE(fs::is_empty(at("docs")));
    HeldFolder docs(at("docs"));
    ASSERT_TRUE(docs.valid());
    ASSERT_TRUE(drive.stopHost());
    const std::map<std::string, std::string> files = {{"a.txt", "a"}, {"docs/b.txt", "b"}};
    for (const auto& [path, bytes] : files)
        ASSERT_EQ(writeAll(at(path), bytes), 0) << path << mount.log();
    EXPECT_EQ(mount.stop(), std::optional<int>(1)) << mount.log();
    const std::string said = mount.errors();
    for (const auto& [path, bytes] : files)
        EXPECT_NE(said.find("kept in the journal: /" + path + "\n"), std::string::npos)
            << path << mount.log();
    const auto listed = pending();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].rfind("/a.txt\tnew file\t", 0), 0u) << listed[0];
    EXPECT_EQ(listed[1].rfind("/docs/b.txt\tnew file\t", 0), 0u) << listed[1];

    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(mount.start()) << mount.log();
    expectEverywhere(files);
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); }));
    EXPECT_EQ(mount.stop(), std::optional<int>(0)) << mount.log();
    EXPECT_FALSE(fs::exists(drive.container() / "Mount" / "personal" / "journal"));
}

// New contents written while the host was away, to a file someone deleted there meanwhile: they
// become a new file at the same place, whether the mount finds out when it sends them or when a
// new mount reads them back from the journal of a killed one.
TEST_F(MountJournalTest, NewContentsOfAFileDeletedOnTheHostBecomeANewFile) {
    const struct {
        const char* name;
        bool killed;  // the mount is killed before the host comes back
    } cases[] = {{"at-send.txt", false}, {"at-restore.txt", true}};
    ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0) << errnoName(errno);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("docs/") + c.name;
        writeFile(drive.domain() / path, "theirs");
        ASSERT_TRUE(waitUntil([&] { return readFile(at(path)) == "theirs"; })) << mount.log();
        HeldFolder docs(at("docs"));
        ASSERT_TRUE(docs.valid());
        ASSERT_TRUE(drive.stopHost());
        ASSERT_EQ(writeAll(at(path), "mine, written while it was deleted"), 0) << mount.log();
        fs::remove(drive.domain() / path);
        if (c.killed) {
            ASSERT_EQ(mount.stop(SIGKILL), std::optional<int>(-SIGKILL));
            const auto listed = pending();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].rfind("/" + path + "\tnew contents\t", 0), 0u) << listed[0];
        }
        ASSERT_TRUE(drive.startHost());
        if (c.killed) {
            ASSERT_TRUE(mount.start()) << mount.log();
        }
        expectEverywhere({{path, "mine, written while it was deleted"}});
        EXPECT_TRUE(waitUntil([&] { return pending().empty(); })) << mount.log();
        EXPECT_EQ(std::distance(fs::directory_iterator(at("docs")), {}), 1);
        fs::remove(drive.domain() / path);
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(at(path)); })) << mount.log();
    }
}

// A new file written while the host was away, in a folder someone deleted there meanwhile: it
// reaches the top of the drive rather than going with the folder.
TEST_F(MountJournalTest, ANewFileWhoseFolderWasDeletedOnTheHostGoesToTheTop) {
    ASSERT_EQ(::mkdir(at("gone").c_str(), 0755), 0) << errnoName(errno);
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(drive.domain() / "gone"); }));
    ASSERT_TRUE(fs::is_empty(at("gone")));
    {
        HeldFolder folder(at("gone"));
        ASSERT_TRUE(folder.valid());
        ASSERT_TRUE(drive.stopHost());
        ASSERT_EQ(writeAll(at("gone/new.txt"), "written in a folder deleted meanwhile"), 0)
            << mount.log();
        fs::remove_all(drive.domain() / "gone");
        ASSERT_TRUE(drive.startHost());
    }
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); })) << mount.log();
    expectEverywhere({{"new.txt", "written in a folder deleted meanwhile"}});
    EXPECT_FALSE(fs::exists(drive.domain() / "gone"));
}

TEST_F(MountJournalTest, ACreationOutlivingTheTimeOutMakesOneItem) {
    ASSERT_TRUE(fs::is_empty(at("")));
    const auto host = childPid([&](const std::vector<std::string>& argv) {
        return argv.size() > 2 && argv[1] == "host" &&
               std::find(argv.begin(), argv.end(), drive.container().string()) != argv.end();
    });
    ASSERT_TRUE(host);
    // The host hangs (stopped, its connection kept) while the creation is on its way, for longer
    // than the mount's time-out: two fsync calls each wait it out.
    ASSERT_EQ(::kill(*host, SIGSTOP), 0);
    ASSERT_EQ(writeAll(at("note.txt"), "a note"), 0) << mount.log();
    EXPECT_EQ(fsyncOf(at("note.txt")), EIO);
    EXPECT_EQ(fsyncOf(at("note.txt")), EIO);
    ASSERT_EQ(::kill(*host, SIGCONT), 0);

    EXPECT_TRUE(waitUntil([&] { return readFile(drive.domain() / "note.txt") == "a note"; }))
        << mount.log();
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); })) << mount.log();
    EXPECT_EQ(fsyncOf(at("note.txt")), 0);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(drive.domain()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"note.txt"});
    EXPECT_EQ(readFile(at("note.txt")), "a note");
}

TEST_F(MountJournalTest, ACreationAKilledMountSentIsNotMadeTwiceByTheNext) {
    ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0) << errnoName(errno);
    ASSERT_TRUE(fs::is_empty(at("docs")));
    HeldFolder docs(at("docs"));
    ASSERT_TRUE(docs.valid());
    const auto host = childPid([&](const std::vector<std::string>& argv) {
        return argv.size() > 2 && argv[1] == "host" &&
               std::find(argv.begin(), argv.end(), drive.container().string()) != argv.end();
    });
    ASSERT_TRUE(host);
    ASSERT_EQ(::kill(*host, SIGSTOP), 0);
    for (const char* path : {"note.txt", "docs/inner.txt"})
        ASSERT_EQ(writeAll(at(path), "sent, never answered"), 0) << path << mount.log();
    // On its way to the host (or, if the host took it before it stopped, made).
    const int synced = fsyncOf(at("note.txt"));
    EXPECT_TRUE(synced == EIO || synced == 0) << errnoName(synced);
    ASSERT_EQ(mount.stop(SIGKILL), std::optional<int>(-SIGKILL));
    ASSERT_EQ(::kill(*host, SIGCONT), 0);

    ASSERT_TRUE(mount.start()) << mount.log();
    expectEverywhere(
        {{"note.txt", "sent, never answered"}, {"docs/inner.txt", "sent, never answered"}});
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); })) << mount.log();
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(drive.domain()))
        names.insert(fs::relative(entry.path(), drive.domain()).string());
    EXPECT_EQ(names, (std::set<std::string>{"docs", "docs/inner.txt", "note.txt"}));
}

TEST_F(MountJournalTest, NamesOver255BytesAreRefusedAtOnce) {
    const std::string longest(255, 'a'), tooLong(256, 'b');
    ASSERT_EQ(writeAll(at("short.txt"), "short"), 0) << mount.log();
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"create", [&] { return writeAll(at(tooLong), "x"); }},
        {"mkdir", [&] { return ::mkdir(at(tooLong).c_str(), 0755) == 0 ? 0 : errno; }},
        {"rename",
         [&] { return ::rename(at("short.txt").c_str(), at(tooLong).c_str()) == 0 ? 0 : errno; }},
        {"lookup",
         [&] {
             struct stat st {};
             return ::stat(at(tooLong).c_str(), &st) == 0 ? 0 : errno;
         }},
        {"unlink", [&] { return ::unlink(at(tooLong).c_str()) == 0 ? 0 : errno; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ENAMETOOLONG);
    }
    // The longest name there is works, and reaches the drive.
    ASSERT_EQ(writeAll(at(longest), "longest"), 0) << mount.log();
    expectEverywhere({{longest, "longest"}, {"short.txt", "short"}});
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); }));
}

TEST_F(MountJournalTest, AnItemKeepsItsInodeNumberWhateverTheKernelForgets) {
    if (!dropCaches()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    fs::create_directories(drive.domain() / "dir");
    writeFile(drive.domain() / "dir" / "file.txt", "bytes");
    ASSERT_EQ(writeAll(at("made.txt"), "made here"), 0) << mount.log();
    expectEverywhere({{"made.txt", "made here"}});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(at("dir/file.txt")); })) << mount.log();
    auto inodes = [&] {
        std::map<std::string, ino_t> out;
        for (const char* path : {"dir", "dir/file.txt", "made.txt"}) {
            struct stat st {};
            out[path] = ::stat(at(path).c_str(), &st) == 0 ? st.st_ino : 0;
        }
        return out;
    };
    const auto before = inodes();
    for (const auto& [path, ino] : before)
        ASSERT_NE(ino, 0u) << path;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(dropCaches());
        EXPECT_EQ(inodes(), before) << "after drop_caches " << round + 1;
    }
}

TEST_F(MountJournalTest, ATimeTheUserSetsIsShownWhileTheContentsStayTheSame) {
    writeFile(drive.domain() / "there.txt", "there");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(at("there.txt")); })) << mount.log();
    const timespec set2020[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    auto mtimeOf = [&](const char* path) {
        struct stat st {};
        return ::stat(at(path).c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    // As `touch -d` does it, on a file the host has; and as `rsync -a` does it, on a new file
    // written, closed and then given its time, before and after it is sent.
    ASSERT_EQ(::utimensat(AT_FDCWD, at("there.txt").c_str(), set2020, 0), 0) << errnoName(errno);
    EXPECT_EQ(mtimeOf("there.txt"), 1577836800);
    ASSERT_EQ(writeAll(at("copied.txt"), "copied"), 0) << mount.log();
    ASSERT_EQ(::utimensat(AT_FDCWD, at("copied.txt").c_str(), set2020, 0), 0) << errnoName(errno);
    EXPECT_EQ(mtimeOf("copied.txt"), 1577836800);
    expectEverywhere({{"copied.txt", "copied"}});
    EXPECT_TRUE(waitUntil([&] { return pending().empty(); }));
    EXPECT_EQ(mtimeOf("copied.txt"), 1577836800);
    EXPECT_EQ(mtimeOf("there.txt"), 1577836800);

    // New contents from elsewhere: the host's time.
    writeFile(drive.domain() / "there.txt", "changed elsewhere");
    EXPECT_TRUE(waitUntil([&] { return readFile(at("there.txt")) == "changed elsewhere"; }))
        << mount.log();
    // The kernel is told from the invalidation thread, so it may still hold the old attributes for
    // a moment after the new bytes are read.
    EXPECT_TRUE(waitUntil([&] { return mtimeOf("there.txt") != 1577836800; })) << mount.log();
}

TEST_F(MountJournalTest, ANewFileWhoseNameWasTakenMeanwhileIsShownBesideTheOther) {
    ASSERT_TRUE(fs::is_empty(at("")));
    ASSERT_TRUE(drive.stopHost());
    // Of the same size: the mount must not take the other for the one it made.
    ASSERT_EQ(writeAll(at("note.txt"), "mine!"), 0) << mount.log();
    writeFile(drive.domain() / "note.txt", "their");
    ASSERT_TRUE(drive.startHost());

    EXPECT_TRUE(waitUntil([&] { return pending().empty(); })) << mount.log();
    const std::map<std::string, std::string> files = {{"note.txt", "their"},
                                                      {"note 2.txt", "mine!"}};
    expectEverywhere(files);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(at("")))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"note.txt", "note 2.txt"}));
}

}  // namespace
