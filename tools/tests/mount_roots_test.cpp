// Where a mounted domain is shown, end to end: `qeldrive mount` records its mount point while it
// serves, the reference host names it as a root and answers for the paths beneath it, and
// `qeldrive finder` badges and acts on the mounted files as on the drive folder.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "mount_support.h"
#include "naive_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::bound;
using endtoend::Drive;
using endtoend::fuseUnusable;
using endtoend::isMounted;
using endtoend::linesOf;
using endtoend::readFile;
using endtoend::unmountLazily;
using endtoend::writeFile;

// `qeldrive mount` of the drive's container at `point`, its log in a file.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() { kill(); }

    bool start(const std::vector<std::string>& options = {}) {
        fs::create_directories(point_);
        log_ = drive_.scratch() / ("mount-" + point_.filename().string() + ".log");
        auto command = drive_.argvFor({"mount", "--poll", "0.2", "--verbose"});
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(point_.string());
        child_ = endtoend::startLogged(log_, command);
        return endtoend::announcedMount(*child_, point_);
    }
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        EXPECT_EQ(child_->wait(bound), std::optional<int>(0)) << readFile(log_);
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
    }
    // Ends the program outright: it cleans up nothing.
    void kill() {
        if (child_) {
            child_->signal(SIGKILL);
            child_->wait(bound);
            child_.reset();
        }
        if (isMounted(point_)) unmountLazily(point_);
    }
    const fs::path& point() const { return point_; }
    testsupport::ChildProcess* child() const { return child_.get(); }

  private:
    const Drive& drive_;
    const fs::path point_;
    fs::path log_;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

class MountRoots : public ::testing::Test {
  protected:
    MountRoots() : mount(drive, drive.scratch() / "mnt") {}
    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
    }

    std::vector<std::string> roots() {
        auto r = drive.run({"finder", "roots"});
        EXPECT_EQ(r.status, 0) << r.err;
        return linesOf(r.out);
    }

    Drive drive;
    Mount mount;
};

TEST_F(MountRoots, TheHostNamesTheMountPointWhileTheMountServes) {
    ASSERT_TRUE(drive.startHost());
    const std::vector<std::string> driveOnly = {drive.drive().string()};
    const std::vector<std::string> both = {drive.drive().string(), mount.point().string()};
    EXPECT_EQ(roots(), driveOnly);
    ASSERT_TRUE(mount.start());
    EXPECT_EQ(roots(), both);
    mount.stop();
    EXPECT_EQ(roots(), driveOnly) << "after the mount ended";

    // Killed, the mount leaves its record behind: the host tells it from a live one.
    ASSERT_TRUE(mount.start());
    EXPECT_EQ(roots(), both);
    mount.kill();
    EXPECT_EQ(roots(), driveOnly) << "after the mount was killed";
}

// The record goes when the kernel's mount ends, not once what is pending has been handed over
// (which, with the host gone, waits out the mount's time-out): the host stops naming a folder
// that shows nothing of the drive any more.
TEST_F(MountRoots, TheRecordGoesWhenTheKernelMountEnds) {
    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(mount.start({"--timeout", "6"}));
    const fs::path records = drive.container() / "Mounted";
    auto recorded = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(records, ec))
            if (e.path().extension() == ".mount") return true;
        return false;
    };
    ASSERT_TRUE(recorded());
    // A change the host never answers for stays pending at the unmount.
    writeFile(mount.point() / "late.txt", "written while the host answers");
    ASSERT_TRUE(endtoend::waitUntil([&] { return fs::exists(drive.domain() / "late.txt"); }));
    ASSERT_TRUE(drive.stopHost());
    testsupport::StuckHost stuck((drive.container() / "provider.sock").string());
    ASSERT_TRUE(stuck.listening());
    writeFile(mount.point() / "late.txt", "changed while the host does not answer");
    unmountLazily(mount.point());
    EXPECT_FALSE(isMounted(mount.point()));
    EXPECT_TRUE(endtoend::waitUntil([&] { return !recorded(); }));
    EXPECT_EQ(mount.child()->wait(0ms), std::nullopt)
        << "the mount ended before the check could tell";
    EXPECT_EQ(mount.child()->wait(bound), std::optional<int>(1)) << "changes stay pending";
}

TEST_F(MountRoots, LsBadgesEveryFileOfALargeMountedFolder) {
    fs::create_directories(drive.domain() / "Big");
    const auto files = endtoend::makeEmptyFiles(drive.domain() / "Big", 2000, "f", ".txt");
    ASSERT_EQ(files.size(), 2000u);
    writeFile(drive.domain() / "Big" / "scratch.tmp", "x");
    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(mount.start());

    auto r = drive.runWithin(endtoend::largeBound,
                             {"finder", "--json", "ls", (mount.point() / "Big").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 2001u);
    std::size_t synced = 0;
    for (const auto& line : lines) {
        const std::string prefix =
            "{\"badge\":\"synced\",\"path\":\"" + (mount.point() / "Big").string() + "/f";
        if (line.starts_with(prefix)) ++synced;
    }
    EXPECT_EQ(synced, 2000u);
    EXPECT_EQ(lines.back(), "{\"badge\":\"excluded\",\"path\":\"" +
                                (mount.point() / "Big" / "scratch.tmp").string() + "\"}");
}

TEST_F(MountRoots, AnActionOnAMountedPathReachesTheItemItShows) {
    writeFile(drive.domain() / "draft.tmp", "scratch");
    writeFile(drive.domain() / "other.tmp", "scratch");
    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(mount.start());
    const fs::path mounted = mount.point() / "draft.tmp";
    auto r = drive.run({"finder", "run", "syncAgain", mounted.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    // The item at the same place in the domain is taken in, and only it.
    auto ls = drive.run({"finder", "--json", "ls", drive.domain().string()});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(linesOf(ls.out),
              (std::vector<std::string>{"{\"badge\":\"synced\",\"path\":\"" +
                                            (drive.domain() / "draft.tmp").string() + "\"}",
                                        "{\"badge\":\"excluded\",\"path\":\"" +
                                            (drive.domain() / "other.tmp").string() + "\"}"}));
    ls = drive.run({"finder", "--json", "ls", mount.point().string()});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(linesOf(ls.out), (std::vector<std::string>{
                                   "{\"badge\":\"synced\",\"path\":\"" + mounted.string() + "\"}",
                                   "{\"badge\":\"excluded\",\"path\":\"" +
                                       (mount.point() / "other.tmp").string() + "\"}"}));
}

}  // namespace
