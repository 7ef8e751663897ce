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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::bound;
using endtoend::Drive;
using endtoend::linesOf;
using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = bound) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string errnoName(int error) {
    const char* name = strerrordesc_np(error);
    return std::to_string(error) + " (" + (name ? name : "?") + ")";
}

int writeAll(const fs::path& path, std::string_view bytes,
             int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error = errno;
            break;
        }
        bytes.remove_prefix(std::size_t(put));
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::string fuseUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot open /dev/fuse (") + std::strerror(errno) +
               "): FUSE is not usable here";
    ::close(fd);
    if (!onPath("fusermount3")) return "fusermount3 is not installed (Debian package fuse3)";
    return {};
}

bool isMounted(const fs::path& point) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        if (at == point.string()) return true;  // the tests' paths hold nothing mountinfo escapes
    }
    return false;
}

// `qeldrive mount` of the drive's domain, its log in a file.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() {
        child_.reset();
        if (isMounted(point_)) unmount();
    }
    const fs::path& point() const { return point_; }
    bool start() {
        fs::create_directories(point_);
        log_ = drive_.scratch() / "mount.log";
        std::vector<std::string> argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"",
                                         "sh", log_.string()};
        for (auto& a : drive_.argvFor({"mount", "--poll", "0.2", "--timeout", "5"}))
            argv.push_back(a);
        argv.push_back("--verbose");
        argv.push_back(point_.string());
        child_ = std::make_unique<testsupport::ChildProcess>(
            argv, testsupport::ChildProcess::Options{true, {}, {}});
        const auto line = child_->readLine(bound);
        return line && *line == "mounted " + point_.string() && isMounted(point_);
    }
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        EXPECT_EQ(child_->wait(bound), std::optional<int>(0)) << log();
        child_.reset();
        if (isMounted(point_)) unmount();
    }
    std::string log() const {
        const auto lines = linesOf(readFile(log_));
        std::string out = "\n--- end of " + log_.string() + " ---\n";
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }

  private:
    void unmount() {
        if (auto fusermount = onPath("fusermount3"))
            testsupport::run({*fusermount, "-uz", point_.string()}, bound);
    }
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
