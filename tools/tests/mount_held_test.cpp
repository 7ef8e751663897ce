// `qeldrive mount` and the bytes it holds: what was read stays held across the kernel forgetting
// its inodes (the same inode number, the time the user set, no second fetch), and all it keeps in
// the container stays within `--cache-size`. Through the kernel, against the real reference host
// behind a proxy that counts fetches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "mount_proxy.h"
#include "mount_support.h"
#include "proxy_host.h"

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
using endtoend::writeFile;
using testsupport::ProxyHost;

// Asks the kernel to forget the inodes and entries it caches, as memory pressure does; false
// where this process may not.
bool dropCaches() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "2\n";
    out.flush();
    return static_cast<bool>(out);
}

// What the files under `folder` take on disk (as du counts them).
std::int64_t diskUse(const fs::path& folder) {
    std::int64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

class MountHeldTest : public ::testing::Test {
  protected:
    MountHeldTest() : point(drive.scratch() / "mnt") {}
    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (child) {
            child->signal(SIGTERM);
            EXPECT_EQ(child->wait(bound), std::optional<int>(0)) << log();
            child.reset();
        }
        if (isMounted(point)) unmountLazily(point);
    }

    // The host, a proxy counting fetches before it, and the mount with `options`.
    void start(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(drive.startHost());
        proxy = endtoend::interpose(drive,
                                    [this](const std::string& line) -> std::optional<std::string> {
                                        if (endtoend::isFetch(line)) ++fetches;
                                        return std::nullopt;
                                    });
        ASSERT_TRUE(proxy->listening());
        fs::create_directories(point);
        logFile = drive.scratch() / "mount.log";
        auto argv = drive.argvFor({"mount", "--verbose", "--poll", "0.2", "--timeout", "5"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(point.string());
        child = endtoend::startLogged(logFile, argv);
        ASSERT_TRUE(endtoend::announcedMount(*child, point)) << log();
    }
    fs::path at(const std::string& rel) const { return point / rel; }
    fs::path held() const { return drive.container() / "Mount" / "personal"; }
    std::string log() const { return endtoend::logTail(logFile, 40); }
    bool nothingPending() const {
        const auto listed = drive.run({"mount", "--pending"});
        return listed.status == std::optional<int>(0) && listed.out.empty();
    }

    Drive drive;
    const fs::path point;
    fs::path logFile;
    std::atomic<int> fetches{0};
    std::unique_ptr<ProxyHost> proxy;
    std::unique_ptr<testsupport::ChildProcess> child;
};

TEST_F(MountHeldTest, WhatWasReadStaysHeldWithItsInodeAndTimeWhateverTheKernelForgets) {
    if (!dropCaches()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches";
    fs::create_directories(drive.domain() / "dir");
    writeFile(drive.domain() / "dir" / "there.txt", "from the drive");
    start();
    // One file of the host's, read; one made here and sent; both given a time as `touch -d` and
    // `rsync -a` give it.
    ASSERT_EQ(readFile(at("dir/there.txt")), "from the drive") << log();
    ASSERT_EQ(writeAll(at("dir/made.txt"), "made here"), 0) << log();
    const timespec set2020[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    for (const char* path : {"dir/there.txt", "dir/made.txt"})
        ASSERT_EQ(::utimensat(AT_FDCWD, at(path).c_str(), set2020, 0), 0) << errnoName(errno);
    ASSERT_TRUE(waitUntil([&] { return readFile(drive.domain() / "dir/made.txt") == "made here"; }))
        << log();
    ASSERT_TRUE(waitUntil([&] { return nothingPending(); })) << log();
    const int fetched = fetches.load();
    EXPECT_EQ(fetched, 1);

    auto seen = [&] {
        std::map<std::string, std::pair<ino_t, time_t>> out;
        for (const char* path : {"dir", "dir/there.txt", "dir/made.txt"}) {
            struct stat st {};
            out[path] = ::stat(at(path).c_str(), &st) == 0 ? std::pair(st.st_ino, st.st_mtim.tv_sec)
                                                           : std::pair(ino_t(0), time_t(0));
        }
        return out;
    };
    const auto before = seen();
    EXPECT_EQ(before.at("dir/there.txt").second, 1577836800);
    EXPECT_EQ(before.at("dir/made.txt").second, 1577836800) << "the time set, after the upload";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("after drop_caches " + std::to_string(round + 1));
        ASSERT_TRUE(dropCaches());
        EXPECT_EQ(seen(), before) << "the same inode numbers and times";
        EXPECT_EQ(readFile(at("dir/there.txt")), "from the drive");
        EXPECT_EQ(readFile(at("dir/made.txt")), "made here");
        EXPECT_EQ(fetches.load(), fetched) << "read again from what the mount holds" << log();
    }
}

TEST_F(MountHeldTest, ReadingMoreThanTheCacheSizeKeepsWithinItAndATooLargeFileIsRefused) {
    constexpr std::int64_t budget = 4 << 20;
    constexpr int files = 50;
    auto bytesOf = [](int i) {
        std::string bytes(256 << 10, static_cast<char>('a' + i % 26));
        bytes.replace(0, 8, "file " + std::to_string(100 + i));
        return bytes;
    };
    for (int i = 0; i < files; ++i)
        writeFile(drive.domain() / ("f" + std::to_string(i)), bytesOf(i));
    writeFile(drive.domain() / "large", std::string(budget + 1, 'L'));
    start({"--cache-size", "4M"});

    std::int64_t most = 0;
    for (int i = 0; i < files; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(readFile(at("f" + std::to_string(i))), bytesOf(i)) << log();
        most = std::max(most, diskUse(held()));
    }
    EXPECT_EQ(fetches.load(), files);
    // The journal beside the copies takes a block or two.
    EXPECT_LE(most, budget + (16 << 10)) << "the most the mount's folder held";
    // What was read last is still held: read again without a fetch.
    EXPECT_EQ(readFile(at("f" + std::to_string(files - 1))), bytesOf(files - 1));
    EXPECT_EQ(fetches.load(), files);

    // More than the whole budget: refused at once, nothing asked of the host.
    const int fd = ::open(at("large").c_str(), O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(error, ENOSPC) << errnoName(error);
    EXPECT_EQ(fetches.load(), files);
    EXPECT_LE(diskUse(held()), budget + (16 << 10));
}

TEST_F(MountHeldTest, ACacheSizeThatIsNotASizeIsABadArgument) {
    for (const char* size : {"12X", "0", "-5", "M", "1.5G", "64MM", "99999999999999999T"}) {
        SCOPED_TRACE(size);
        const auto refused = drive.run({"mount", "--cache-size", size, point.string()});
        EXPECT_EQ(refused.status, std::optional<int>(2)) << refused.err;
        EXPECT_NE(refused.err.find("is not a size"), std::string::npos) << refused.err;
    }
}

}  // namespace
