// qeldrive mount across a restart of the reference host: what is written through the mount while
// the host is away reaches the file it was written to, and no other, once the host is back. The
// mount trusts item identifiers; these cases hold only if the host keeps them across its restart.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
using endtoend::Drive;
using endtoend::errnoName;
using endtoend::fuseUnusable;
using endtoend::isMounted;
using endtoend::readFile;
using endtoend::unmountLazily;
using endtoend::waitUntil;
using endtoend::writeAll;

// `qeldrive mount` of the drive's domain, its log in a file.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() {
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
    }
    const fs::path& point() const { return point_; }
    bool start() {
        fs::create_directories(point_);
        log_ = drive_.scratch() / "mount.log";
        auto argv = drive_.argvFor({"mount", "--poll", "0.2", "--timeout", "5"});
        argv.push_back("--verbose");
        argv.push_back(point_.string());
        child_ = endtoend::startLogged(log_, argv);
        return endtoend::announcedMount(*child_, point_);
    }
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        EXPECT_EQ(child_->wait(bound), std::optional<int>(0)) << log();
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
    }
    std::string log() const { return endtoend::logTail(log_, 40); }

  private:
    const Drive& drive_;
    const fs::path point_;
    fs::path log_;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

class MountRestartTest : public ::testing::Test {
  protected:
    MountRestartTest() : mount(drive, drive.scratch() / "mnt") {}
    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(drive.startHost());
        ASSERT_TRUE(mount.start()) << mount.log();
    }
    void TearDown() override { mount.stop(); }
    fs::path at(const std::string& rel) const { return mount.point() / rel; }

    // 200 entries made through the mount, so the host numbers them in the order they were made,
    // not in the order the drive folder lists them.
    void makeThroughTheMount(const std::function<int(int)>& make) {
        for (int i = 0; i < 200; ++i) {
            const int error = make(i);
            ASSERT_EQ(error, 0) << i << ": " << errnoName(error) << mount.log();
        }
    }
    static std::string name(const char* prefix, int i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%03d", prefix, i);
        return buffer;
    }

    Drive drive;
    Mount mount;
};

TEST_F(MountRestartTest, AFileOpenForWritingAcrossAHostRestartIsWrittenToThatFileOnly) {
    ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0);
    makeThroughTheMount([&](int i) {
        return writeAll(at("docs/" + name("f", i)), "original " + std::to_string(i));
    });
    ASSERT_TRUE(waitUntil([&] {
        return readFile(drive.domain() / "docs" / "f199") == "original 199";
    })) << mount.log();

    const int fd = ::open(at("docs/f100").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno) << mount.log();
    ASSERT_TRUE(drive.stopHost());
    const std::string edit = "edited while the host was away";
    ASSERT_EQ(::ftruncate(fd, 0), 0) << errnoName(errno);
    ASSERT_EQ(::pwrite(fd, edit.data(), edit.size(), 0), ssize_t(edit.size())) << errnoName(errno);
    EXPECT_EQ(::close(fd), 0) << errnoName(errno);
    ASSERT_TRUE(drive.startHost());

    EXPECT_TRUE(waitUntil([&] { return readFile(drive.domain() / "docs" / "f100") == edit; }))
        << "the drive's f100 holds \"" << readFile(drive.domain() / "docs" / "f100") << "\""
        << mount.log();
    for (int i = 0; i < 200; ++i) {
        if (i == 100) continue;
        EXPECT_EQ(readFile(drive.domain() / "docs" / name("f", i)), "original " + std::to_string(i))
            << name("f", i);
        EXPECT_EQ(readFile(at("docs/" + name("f", i))), "original " + std::to_string(i))
            << name("f", i);
    }
    EXPECT_EQ(readFile(at("docs/f100")), edit);
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.domain() / "docs"), {}), 200);
}

TEST_F(MountRestartTest, AFileCreatedInOneOf200FoldersWhileTheHostIsDownReachesThatFolder) {
    makeThroughTheMount(
        [&](int i) { return ::mkdir(at(name("d", i)).c_str(), 0755) == 0 ? 0 : errno; });
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(drive.domain() / "d199"); }))
        << mount.log();
    // Each folder seen through the mount, as a user browsing them would.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(fs::is_empty(at(name("d", i)))) << name("d", i);

    // Kept by the kernel whatever another test's drop_caches does meanwhile: with the host away,
    // a folder whose listing the mount let go of takes no new file.
    endtoend::HeldFolder d150(at("d150"));
    ASSERT_TRUE(d150.valid());
    ASSERT_TRUE(drive.stopHost());
    const int error = writeAll(at("d150/new.txt"), "made while the host was away");
    ASSERT_EQ(error, 0) << errnoName(error) << mount.log();
    ASSERT_TRUE(drive.startHost());

    EXPECT_TRUE(waitUntil([&] {
        return readFile(drive.domain() / "d150" / "new.txt") == "made while the host was away";
    })) << mount.log();
    for (int i = 0; i < 200; ++i) {
        const auto entries =
            std::distance(fs::directory_iterator(drive.domain() / name("d", i)), {});
        EXPECT_EQ(entries, i == 150 ? 1 : 0) << name("d", i);
    }
    EXPECT_TRUE(waitUntil([&] {
        return readFile(at("d150/new.txt")) == "made while the host was away";
    })) << mount.log();
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.domain()), {}), 200);
}

}  // namespace
