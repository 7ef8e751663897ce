// `qeldrive mount` and the desktop's lookers: thumbnailers and indexers that open every file a
// folder shows download nothing, `du` tells what is on this machine, and the desktop's Trash
// never makes a trash folder in the drive. Through the kernel, against the real reference host
// behind a proxy that counts fetches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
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
using endtoend::fuseUnusable;
using endtoend::isMounted;
using endtoend::onPath;
using endtoend::readFile;
using endtoend::unmountLazily;
using endtoend::writeFile;
using testsupport::ProxyHost;

// `qeldrive mount --verbose OPTIONS… POINT`, its standard error in a log file.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() { stop(); }

    bool start(const std::vector<std::string>& options) {
        fs::create_directories(point_);
        log_ = drive_.scratch() / "mount.log";
        std::vector<std::string> argv = drive_.argvFor({"mount", "--verbose"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(point_.string());
        child_ = endtoend::startLogged(log_, argv);
        return endtoend::announcedMount(*child_, point_);
    }
    // Ends it; true when it exited 0.
    bool stop() {
        if (!child_) return true;
        child_->signal(SIGTERM);
        const bool clean = child_->wait(bound) == std::optional<int>(0);
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
        return clean;
    }
    std::string log() const { return "\n--- mount log ---\n" + readFile(log_); }

  private:
    const Drive& drive_;
    const fs::path point_;
    fs::path log_;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

class MountPolicyTest : public ::testing::Test {
  protected:
    MountPolicyTest() : drive({"personal"}), mount(drive, drive.scratch() / "mnt") {}

    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
    }

    // The host, a proxy counting fetches before it, and the mount.
    void start(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(drive.startHost());
        proxy = endtoend::interpose(drive,
                                    [this](const std::string& line) -> std::optional<std::string> {
                                        if (endtoend::isFetch(line)) ++fetches;
                                        return std::nullopt;
                                    });
        ASSERT_TRUE(proxy->listening());
        ASSERT_TRUE(mount.start(options)) << mount.log();
    }

    fs::path in(const std::string& rel) const { return drive.scratch() / "mnt" / rel; }

    // A copy of cat under `name`: a reader the policy knows by its executable and command name.
    std::string reader(const std::string& name) {
        const fs::path dir = drive.scratch() / "bin";
        fs::create_directories(dir);
        const fs::path copy = dir / name;
        const auto cat = onPath("cat");
        EXPECT_TRUE(cat);
        fs::copy_file(*cat, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);
        return copy.string();
    }

    Drive drive;
    std::atomic<int> fetches{0};
    std::unique_ptr<ProxyHost> proxy;
    Mount mount;
};

// How a reader is run: as it is, and as GNOME runs its thumbnailers, in bubblewrap.
struct Launch {
    const char* what;
    bool sandboxed;
};

TEST_F(MountPolicyTest, ThumbnailersFailAtOnceUntilSomeoneDownloads) {
    writeFile(drive.domain() / "a.png", "not downloaded a");
    writeFile(drive.domain() / "b.png", "not downloaded b");
    start();
    const std::string thumbnailer = reader("gdk-pixbuf-thumbnailer");
    const auto bwrap = onPath("bwrap");
    for (const Launch launch : {Launch{"as it is", false}, Launch{"in bubblewrap", true}}) {
        SCOPED_TRACE(launch.what);
        if (launch.sandboxed && !bwrap) {
            std::cout << "[ SKIPPED  ] in bubblewrap: bwrap is not installed (Debian package "
                         "bubblewrap)\n";
            continue;
        }
        const std::string file = launch.sandboxed ? "b.png" : "a.png";
        auto command = [&](const std::string& program) {
            std::vector<std::string> argv;
            if (launch.sandboxed) {
                // As GNOME's thumbnail factory starts one: a pid namespace of its own, so the
                // sandbox's init is bwrap and the thumbnailer its child.
                argv = {*bwrap,
                        "--ro-bind",
                        "/",
                        "/",
                        "--dev",
                        "/dev",
                        "--proc",
                        "/proc",
                        "--unshare-pid",
                        "--die-with-parent"};
            }
            argv.push_back(program);
            argv.push_back(in(file).string());
            return argv;
        };
        const int before = fetches.load();
        auto refused = testsupport::run(command(thumbnailer), bound);
        EXPECT_NE(refused.status, std::optional<int>(0)) << refused.out;
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(fetches.load(), before) << "the thumbnailer's open reached the host";

        // Anyone else downloads it; from then on the thumbnailer reads it too.
        auto cat = testsupport::run({*onPath("cat"), in(file).string()}, bound);
        EXPECT_EQ(cat.status, std::optional<int>(0)) << cat.err;
        EXPECT_EQ(cat.out, readFile(drive.domain() / file));
        EXPECT_EQ(fetches.load(), before + 1);
        auto read = testsupport::run(command(thumbnailer), bound);
        EXPECT_EQ(read.status, std::optional<int>(0)) << read.err;
        EXPECT_EQ(read.out, readFile(drive.domain() / file));
        EXPECT_EQ(fetches.load(), before + 1);
    }
    EXPECT_TRUE(mount.stop());
    // The refusals were counted and the first of each process told.
    const std::string log = readFile(drive.scratch() / "mount.log");
    EXPECT_NE(log.find("not downloading for gdk-pixbuf-thumbnailer"), std::string::npos) << log;
    EXPECT_NE(log.find(bwrap ? "2 opens not downloaded for gdk-pixbuf-thumbnailer"
                             : "1 opens not downloaded for gdk-pixbuf-thumbnailer"),
              std::string::npos)
        << log;
}

TEST_F(MountPolicyTest, NamesAddedAndThePolicyTurnedOff) {
    struct Case {
        std::vector<std::string> options;
        const char* program;
        bool refused;
    };
    const Case cases[] = {
        {{"--no-download-for", "my-previewer"}, "my-previewer", true},
        {{"--no-download-for", "my-previewer"}, "gdk-pixbuf-thumbnailer", true},  // defaults kept
        {{"--download-for-all"}, "gdk-pixbuf-thumbnailer", false},
        {{}, "eog", false},
    };
    writeFile(drive.domain() / "c.jpg", "contents of c");
    bool started = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.options.empty() ? "" : " " + c.options[0]));
        if (started) {
            ASSERT_TRUE(mount.stop());
            ASSERT_TRUE(mount.start(c.options)) << mount.log();
        } else {
            start(c.options);
            started = true;
        }
        const int before = fetches.load();
        auto r = testsupport::run({reader(c.program), in("c.jpg").string()}, bound);
        EXPECT_EQ(r.status == std::optional<int>(0), !c.refused) << r.err;
        EXPECT_EQ(fetches.load(), before + (c.refused ? 0 : 1));
    }
    auto bad = drive.run({"mount", "--no-download-for", "/usr/bin/x", in("").string()});
    EXPECT_EQ(bad.status, std::optional<int>(2)) << bad.err;
}

TEST_F(MountPolicyTest, DuShowsWhatIsOnThisMachine) {
    const std::string mebibyte(1 << 20, 'x');
    fs::create_directories(drive.domain() / "Ten");
    for (int i = 0; i < 10; ++i)
        writeFile(drive.domain() / "Ten" / ("f" + std::to_string(i)), mebibyte);
    start();
    const auto du = onPath("du");
    ASSERT_TRUE(du);
    auto kib = [&] {
        auto r = testsupport::run({*du, "-sk", in("Ten").string()}, bound);
        EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
        return std::atol(r.out.c_str());
    };
    EXPECT_EQ(kib(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(in("Ten/f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(fetches.load(), 0);
    for (int i = 0; i < 10; ++i) {
        auto r =
            testsupport::run({*onPath("cat"), in("Ten/f" + std::to_string(i)).string()}, bound);
        ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    }
    EXPECT_EQ(fetches.load(), 10);
    EXPECT_EQ(kib(), 10 * 1024);
}

// The desktop's Trash on the mount is declined: GIO finds no trash folder it may use (the
// mount never makes one at its top) and fails, so GNOME Files offers to delete for good.
TEST_F(MountPolicyTest, TheDesktopsTrashMakesNoTrashFolderInTheDrive) {
    const auto gio = onPath("gio");
    if (!gio) GTEST_SKIP() << "gio is not installed (Debian package libglib2.0-bin)";
    writeFile(drive.domain() / "old.txt", "keep me");
    start();
    const fs::path home = drive.scratch() / "home";
    fs::create_directories(home);
    auto r = testsupport::run({*gio, "trash", in("old.txt").string()}, bound,
                              {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(), "GIO_USE_VFS=local"});
    EXPECT_NE(r.status, std::optional<int>(0)) << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(fs::exists(in("old.txt")));
    EXPECT_EQ(readFile(drive.domain() / "old.txt"), "keep me");
    for (const auto& entry : fs::directory_iterator(drive.domain()))
        EXPECT_EQ(entry.path().filename().string().rfind(".Trash", 0), std::string::npos)
            << entry.path();
    // Nor can anyone make one there by hand.
    EXPECT_NE(::mkdir(in(".Trash-0").c_str(), 0700), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::mkdir(in(".Trash").c_str(), 01777), 0);
    // A folder of that name below the top is an ordinary folder.
    EXPECT_EQ(::mkdir(in("Sub").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(in("Sub/.Trash-0").c_str(), 0755), 0);
    std::cout << "gio trash: " << r.err;
}

}  // namespace
