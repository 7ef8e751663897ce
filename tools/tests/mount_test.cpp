// qeldrive mount end to end: the built program mounts a domain of the real reference host with
// FUSE, and the tests use the mount point with plain POSIX calls, then look at the drive folder
// the host serves.

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attacker.h"
#include "end_to_end.h"
#include "json_line.h"
#include "mount_proxy.h"
#include "mount_support.h"
#include "proxy_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::bound;
using endtoend::childPid;
using endtoend::differences;
using endtoend::Drive;
using endtoend::errnoName;
using endtoend::fileEntry;
using endtoend::filesUnder;
using endtoend::fuseUnusable;
using endtoend::interpose;
using endtoend::isFetch;
using endtoend::isMounted;
using endtoend::linesOf;
using endtoend::onPath;
using endtoend::patterned;
using endtoend::pwriteAt;
using endtoend::Read;
using endtoend::readAll;
using endtoend::readFile;
using endtoend::renamed;
using endtoend::Tree;
using endtoend::treeOf;
using endtoend::unmountLazily;
using endtoend::waitUntil;
using endtoend::writeAll;
using endtoend::writeBytes;
using endtoend::writeFile;
using testsupport::ProxyHost;
using Clock = std::chrono::steady_clock;

// The poll interval every mount of these tests runs with.
constexpr const char* pollSeconds = "0.2";

// ---- POSIX calls on the mount, each answering 0 or the errno value ----

// The errno values of calls on a mount whose program has gone.
bool mountGone(int error) {
    return error == ENOTCONN || error == ECONNABORTED;
}

int result(int returned) {
    return returned == 0 ? 0 : errno;
}

int statOf(const fs::path& path, struct stat* st = nullptr) {
    struct stat local;
    return result(::lstat(path.c_str(), st ? st : &local));
}

// The names in a folder without "." and "..", sorted; the errno value when it cannot be read.
struct Listing {
    int error = 0;
    std::set<std::string> names;
};

Listing listNames(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {errno, {}};
    Listing l;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            l.error = errno;
            break;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..") l.names.insert(name);
    }
    ::closedir(dir);
    return l;
}

std::optional<std::string> xattr(const fs::path& path, const char* name, int* error = nullptr) {
    char buf[256];
    const ssize_t got = ::getxattr(path.c_str(), name, buf, sizeof buf);
    if (got < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    if (error) *error = 0;
    return std::string(buf, static_cast<std::size_t>(got));
}

int setXattr(const fs::path& path, const char* name, const std::string& value) {
    return result(::setxattr(path.c_str(), name, value.data(), value.size(), 0));
}

// ---- Processes and mounts ----

bool isZombieOrGone(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.find(" Z ", close) == close + 1;
}

// What the process's descriptors lead to (sockets, pipes, files), one entry each.
std::multiset<std::string> descriptorsOf(pid_t pid) {
    std::multiset<std::string> targets;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code readError;
        const fs::path target = fs::read_symlink(it->path(), readError);
        targets.insert(readError ? "?" : target.string());
    }
    return targets;
}

std::size_t pipes(const std::multiset<std::string>& targets) {
    return static_cast<std::size_t>(std::count_if(
        targets.begin(), targets.end(), [](const auto& t) { return t.rfind("pipe:", 0) == 0; }));
}

std::size_t otherThanPipes(const std::multiset<std::string>& targets) {
    return targets.size() - pipes(targets);
}

std::size_t threadsOf(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

std::string shown(const std::multiset<std::string>& targets) {
    std::string out;
    for (const auto& t : targets)
        out += "\n  " + t;
    return out;
}

// `qeldrive mount` of a drive's container. Its log goes to a file: a pipe nobody reads could fill
// and stop it.
class Mount {
  public:
    Mount(const Drive& drive, fs::path point) : drive_(drive), point_(std::move(point)) {}
    ~Mount() {
        child_.reset();  // killed if still running
        if (isMounted(point_)) unmountLazily(point_);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const fs::path& point() const { return point_; }

    // The command line from the mount point on; `argument` is the mount point as given (relative
    // ones are to the drive's scratch folder, the program's working folder).
    std::vector<std::string> argv(const std::vector<std::string>& options,
                                  std::string argument = {}) const {
        std::vector<std::string> argv = drive_.argvFor({"mount", "--poll", pollSeconds});
        argv.push_back("--verbose");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(argument.empty() ? point_.string() : argument);
        return argv;
    }

    // Starts the mount; true once it printed `mounted POINT`.
    bool start(const std::vector<std::string>& options = {}, const std::string& argument = {}) {
        fs::create_directories(point_);
        log_ = drive_.scratch() / ("mount-" + std::to_string(++starts_) + ".log");
        std::vector<std::string> shell = {"/bin/sh",
                                          "-c",
                                          "log=$1; cd \"$2\" || exit 99; shift 2; "
                                          "exec \"$@\" 2>>\"$log\"",
                                          "sh",
                                          log_.string(),
                                          drive_.scratch().string()};
        const auto command = argv(options, argument);
        shell.insert(shell.end(), command.begin(), command.end());
        child_ = std::make_unique<testsupport::ChildProcess>(
            shell, testsupport::ChildProcess::Options{true, {}, {}});
        const auto line = child_->readLine(bound);
        if (!line) {
            ADD_FAILURE() << "no `mounted` line within the bound" << log();
            return false;
        }
        EXPECT_EQ(*line, "mounted " + point_.string()) << log();
        return *line == "mounted " + point_.string() && isMounted(point_);
    }

    bool running() const { return child_ && child_->running(); }
    // Whether the program still runs (it is reaped when it has ended); on the test's own thread.
    bool alive() { return child_ && !child_->wait(0ms).has_value(); }

    // Ends the mount with `signal` and expects it to exit 0 with nothing left mounted.
    void stop(int signal = SIGTERM) {
        if (!child_) return;
        child_->signal(signal);
        expectCleanExit();
    }
    // After something else asked it to end (fusermount3 -u).
    void expectCleanExit() {
        const auto status = child_->wait(bound);
        EXPECT_EQ(status, std::optional<int>(0)) << "the mount did not exit 0" << log();
        EXPECT_FALSE(isMounted(point_)) << point_ << " is still mounted";
        child_.reset();
        if (isMounted(point_)) unmountLazily(point_);
    }
    // Kills the program (calls waiting on the mount then fail) and takes the mount away.
    void kill() {
        if (child_) {
            child_->signal(SIGKILL);
            child_->wait(bound);
            child_.reset();
        }
        if (isMounted(point_)) unmountLazily(point_);
    }

    std::optional<pid_t> pid() const {
        return childPid([&](const std::vector<std::string>& argv) {
            return argv.size() > 2 && argv[1] == "mount" && argv.back() == point_.string();
        });
    }

    // The end of the program's log, for failure messages.
    std::string log() const { return endtoend::logTail(log_, 60); }

  private:
    const Drive& drive_;
    const fs::path point_;
    fs::path log_;
    int starts_ = 0;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

// `qeldrive mount` run to its end when it is expected to fail; a mount it made anyway is taken
// away (and reported by the `mounted` line in out).
testsupport::RunResult runFailingMount(const std::vector<std::string>& argv,
                                       const fs::path& point) {
    testsupport::ChildProcess child(argv, {true, {}, {}});
    testsupport::RunResult r;
    if (auto line = child.readLine(bound)) {
        r.out = *line + "\n";
        child.signal(SIGTERM);
    }
    r.status = child.wait(bound);
    r.out += child.out();
    r.err = child.err();
    if (isMounted(point)) unmountLazily(point);
    return r;
}

// Runs `call` on a thread of its own. When it has not returned within `within` the mount is
// killed, which makes a call waiting on it return, and the result is none.
std::optional<int> withinBound(Mount& mount, std::function<int()> call,
                               std::chrono::milliseconds within = bound) {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(within) == std::future_status::ready) return done.get();
    mount.kill();
    done.wait();
    return std::nullopt;
}

// ---- The host side ----

using endtoend::Json;
using endtoend::str;

// Moves the host's provider socket aside (a socket keeps working under its new name) and puts a
// proxy with `hook` at its name: fetched contents and staged uploads stay in the one container.
class MountTest : public ::testing::Test {
  protected:
    explicit MountTest(std::vector<std::string> domains = {"personal"})
        : drive(std::move(domains)), mount(drive, drive.scratch() / "mnt") {}

    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { mount.stop(); }

    // Starts the host, then the mount.
    bool start(const std::vector<std::string>& options = {}) {
        if (!drive.startHost()) {
            ADD_FAILURE() << "the host did not start";
            return false;
        }
        return mount.start(options);
    }

    fs::path at(const std::string& rel) const { return mount.point() / rel; }

    // `qeldrive files --json ARGS...`, expected to succeed: its lines.
    std::vector<std::unique_ptr<Json>> files(std::vector<std::string> args,
                                             const std::string& domain = "personal") {
        args.insert(args.begin(), {"files", "--domain", domain, "--json"});
        auto r = drive.run(args);
        EXPECT_EQ(r.status, 0) << args[4] << ": " << r.err;
        std::vector<std::unique_ptr<Json>> lines;
        for (const auto& line : linesOf(r.out))
            lines.push_back(std::make_unique<Json>(line));
        return lines;
    }
    // The host's identifier of the item `name` in the folder `parent`.
    std::string idOf(const std::string& name, const std::string& parent = "root") {
        for (const auto& line : files({"ls", parent})) {
            if (line->ok() && str((*line)["filename"]) == name) return str((*line)["identifier"]);
        }
        ADD_FAILURE() << name << " is not listed in " << parent;
        return "missing";
    }

    // Waits until the drive folder (of `domain`) holds exactly `want`.
    void expectDriveBecomes(const Tree& want, const std::string& domain = "personal") {
        std::optional<Tree> got;
        EXPECT_TRUE(waitUntil([&] { return (got = treeOf(drive.domain(domain))) == want; }))
            << "the drive folder" << differences(want, got) << mount.log();
    }
    // Ends the mount once every upload was answered: no working copy may be left behind.
    void stopExpectingNoWorkingCopies() {
        mount.stop();
        const auto left = filesUnder(drive.container() / "Mount" / "personal");
        EXPECT_TRUE(left.empty()) << left.size() << " working copies left, the first "
                                  << left.front() << mount.log();
    }
    void expectMountShows(const Tree& want) {
        const auto got = treeOf(mount.point());
        EXPECT_TRUE(got == want) << "the mount" << differences(want, got);
    }

    Drive drive;
    // The fetch requests a proxy saw; outlives the proxy, whose hook counts them.
    std::atomic<int> fetches{0};
    // Declared after the drive and before the mount: gone after the mount, before the host.
    std::unique_ptr<ProxyHost> proxy;
    Mount mount;
};

// ---- Starting and stopping ----

TEST_F(MountTest, PrintsTheMountPointMadeAbsoluteAndEndsCleanlyEachWay) {
    ASSERT_TRUE(drive.startHost());
    const auto fusermount = onPath("fusermount3");
    ASSERT_TRUE(fusermount);
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"SIGTERM", [&] { mount.stop(SIGTERM); }},
        {"SIGINT", [&] { mount.stop(SIGINT); }},
        {"fusermount3 -u",
         [&] {
             auto r = testsupport::run({*fusermount, "-u", mount.point().string()}, bound);
             EXPECT_EQ(r.status, 0) << r.err;
             mount.expectCleanExit();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given relative to its working folder.
        ASSERT_TRUE(mount.start({}, "mnt"));
        EXPECT_EQ(listNames(mount.point()).error, 0);
        c.end();
        EXPECT_FALSE(mount.running());
    }
}

TEST_F(MountTest, WorkingCopiesFolderIsPrivate) {
    ASSERT_TRUE(start());
    struct stat st;
    ASSERT_EQ(statOf(drive.container() / "Mount" / "personal", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(MountTest, FailsToStartWithStatusAndMessage) {
    const fs::path point = drive.scratch() / "mnt";
    const fs::path full = drive.scratch() / "full";
    const fs::path file = drive.scratch() / "plain-file";
    fs::create_directories(point);
    fs::create_directories(full);
    writeFile(full / "mine.txt", "mine");
    writeFile(file, "not a folder");
    auto argv = [&](std::vector<std::string> args) { return drive.argvFor(args); };
    struct Case {
        const char* name;
        bool hostRunning;
        std::vector<std::string> argv;
        fs::path point;
        int status;
        const char* message;  // in standard error, when not null
    };
    const std::vector<Case> cases = {
        {"no host", false, argv({"mount", point.string()}), point, 1,
         "NSFileProviderErrorDomain -1004"},
        {"mount point holds a file", true, argv({"mount", full.string()}), full, 1, nullptr},
        {"mount point missing", true, argv({"mount", (drive.scratch() / "none").string()}),
         drive.scratch() / "none", 1, nullptr},
        {"mount point is a file", true, argv({"mount", file.string()}), file, 1, nullptr},
        {"no mount point", true, argv({"mount"}), point, 2, nullptr},
        {"two mount points", true, argv({"mount", point.string(), full.string()}), point, 2,
         nullptr},
        {"unknown option", true, argv({"mount", "--bogus", point.string()}), point, 2, nullptr},
        {"poll not a number", true, argv({"mount", "--poll", "often", point.string()}), point, 2,
         nullptr},
        {"timeout not a number", true, argv({"mount", "--timeout", "x", point.string()}), point, 2,
         nullptr},
        {"poll without a value", true, argv({"mount", point.string(), "--poll"}), point, 2,
         nullptr},
    };
    bool hostRunning = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostRunning && !hostRunning) {
            hostRunning = drive.startHost();
            ASSERT_TRUE(hostRunning);
        }
        ASSERT_FALSE(!c.hostRunning && hostRunning);
        auto r = runFailingMount(c.argv, c.point);
        EXPECT_EQ(r.status, std::optional<int>(c.status)) << r.out << r.err;
        EXPECT_EQ(r.out.find("mounted"), std::string::npos) << r.out;
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_FALSE(isMounted(c.point));
    }
    EXPECT_EQ(readFile(full / "mine.txt"), "mine");
    EXPECT_EQ(readFile(file), "not a folder");
}

// ---- Reading ----

TEST_F(MountTest, ListsStatsAndReadsWhatTheDriveHolds) {
    const std::string big = patterned(3 * 1024 * 1024 + 123, 7);
    const std::string named = "name with spaces & \u00fcnic\u00f6de.txt";
    const std::map<std::string, std::string> contents = {
        {"hello.txt", "hello\n"},     {"empty.txt", ""}, {"big.bin", big},
        {"Docs/inner.txt", "inside"}, {named, "named"},
    };
    fs::create_directories(drive.domain() / "Docs" / "Deep");
    std::int64_t when = 1700000000;
    std::map<std::string, std::int64_t> modified;
    for (const auto& [rel, bytes] : contents) {
        writeFile(drive.domain() / rel, bytes);
        // Whole seconds, set before the host reads the drive: the mount must show exactly these.
        using namespace std::chrono;
        fs::last_write_time(drive.domain() / rel, file_clock::from_sys(sys_seconds(seconds(when))));
        modified[rel] = when;
        when += 1000;
    }
    ASSERT_TRUE(start());

    EXPECT_EQ(listNames(mount.point()).names,
              (std::set<std::string>{"Docs", "big.bin", "empty.txt", "hello.txt", named}));
    EXPECT_EQ(listNames(at("Docs")).names, (std::set<std::string>{"Deep", "inner.txt"}));
    const Listing deep = listNames(at("Docs/Deep"));
    EXPECT_EQ(deep.error, 0);
    EXPECT_TRUE(deep.names.empty());

    for (const auto& [rel, bytes] : contents) {
        SCOPED_TRACE(rel);
        struct stat st;
        ASSERT_EQ(statOf(at(rel), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
        EXPECT_EQ(st.st_mtime, modified[rel]);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & (S_IRUSR | S_IWUSR), static_cast<mode_t>(S_IRUSR | S_IWUSR));
        const Read r = readAll(at(rel));
        EXPECT_EQ(r.error, 0) << errnoName(r.error);
        EXPECT_TRUE(r.bytes == bytes)
            << "read " << r.bytes.size() << " bytes, not the " << bytes.size() << " of the drive";
    }
    for (const char* folder : {"", "Docs", "Docs/Deep"}) {
        SCOPED_TRACE(folder);
        struct stat st;
        ASSERT_EQ(statOf(at(folder), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & S_IRWXU, static_cast<mode_t>(S_IRWXU));
    }

    // Reads at any offset, across chunk boundaries and past the end.
    const int fd = ::open(at("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno);
    const std::size_t size = big.size();
    const std::pair<std::size_t, std::size_t> reads[] = {
        {0, 1},         {1, 4095},  {4095, 2},        {65535, 131073},     {1048583, 70001},
        {size - 1, 10}, {size, 10}, {size + 100, 10}, {size - 4096, 4096}, {2000000, 1000000},
    };
    for (const auto& [offset, length] : reads) {
        std::string buf(length, '\0');
        const ssize_t got = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
        const std::string want = offset < size ? big.substr(offset, length) : std::string();
        ASSERT_EQ(got, static_cast<ssize_t>(want.size())) << "at " << offset << errnoName(errno);
        buf.resize(static_cast<std::size_t>(got));
        EXPECT_TRUE(buf == want) << "at " << offset << ", " << length << " bytes";
    }
    ::close(fd);

    // What is not there.
    EXPECT_EQ(statOf(at("missing.txt")), ENOENT);
    EXPECT_EQ(readAll(at("Docs/missing.txt")).error, ENOENT);
    EXPECT_EQ(statOf(at("missing/inner.txt")), ENOENT);
    EXPECT_EQ(listNames(at("hello.txt")).error, ENOTDIR);
    EXPECT_EQ(statOf(at("hello.txt/x")), ENOTDIR);
}

class MountReadOnlyTest : public MountTest {
  protected:
    MountReadOnlyTest() : MountTest({"personal", "archive:readonly"}) {}
};

TEST_F(MountReadOnlyTest, HasNoWriteBitsAndRefusesEveryChange) {
    const fs::path archive = drive.domain("archive");
    writeFile(archive / "Handbook.txt", "read me");
    fs::create_directories(archive / "Folder" / "Empty");
    writeFile(archive / "Folder" / "x.txt", "x");
    ASSERT_TRUE(start({"--domain", "archive"}));
    const auto before = treeOf(archive);
    ASSERT_TRUE(before);

    for (const char* rel : {"Handbook.txt", "Folder/x.txt"}) {
        struct stat st;
        ASSERT_EQ(statOf(at(rel), &st), 0) << rel;
        EXPECT_EQ(st.st_mode & 07777, 0444u) << rel;
    }
    for (const char* rel : {"", "Folder", "Folder/Empty"}) {
        struct stat st;
        ASSERT_EQ(statOf(at(rel), &st), 0) << rel;
        EXPECT_EQ(st.st_mode & 07777, 0555u) << rel;
    }
    EXPECT_EQ(readAll(at("Handbook.txt")).bytes, "read me");

    // Each returns its errno value. Run as root, the kernel's own mode checks let writes
    // through: the mount must refuse them itself.
    auto opening = [&](const char* rel, int flags) {
        return [this, rel, flags] {
            const int fd = ::open(at(rel).c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0) return errno;
            // Written and closed, so a change let through would reach the host.
            int error = writeBytes(fd, "changed");
            if (::close(fd) != 0 && error == 0) error = errno;
            return error;
        };
    };
    struct Case {
        const char* name;
        std::function<int()> change;
    };
    const Case cases[] = {
        {"create", opening("new.txt", O_WRONLY | O_CREAT | O_EXCL)},
        {"create in a folder", opening("Folder/new.txt", O_WRONLY | O_CREAT)},
        {"open for writing", opening("Handbook.txt", O_WRONLY)},
        {"open for reading and writing", opening("Handbook.txt", O_RDWR)},
        {"open truncating", opening("Folder/x.txt", O_WRONLY | O_TRUNC)},
        {"open appending", opening("Handbook.txt", O_WRONLY | O_APPEND)},
        {"mkdir", [&] { return result(::mkdir(at("New").c_str(), 0755)); }},
        {"mkdir in a folder", [&] { return result(::mkdir(at("Folder/New").c_str(), 0755)); }},
        {"rename",
         [&] { return result(::rename(at("Handbook.txt").c_str(), at("Other.txt").c_str())); }},
        {"move",
         [&] {
             return result(::rename(at("Handbook.txt").c_str(), at("Folder/Handbook.txt").c_str()));
         }},
        {"rename a folder",
         [&] { return result(::rename(at("Folder").c_str(), at("Moved").c_str())); }},
        {"unlink", [&] { return result(::unlink(at("Handbook.txt").c_str())); }},
        {"unlink in a folder", [&] { return result(::unlink(at("Folder/x.txt").c_str())); }},
        {"rmdir", [&] { return result(::rmdir(at("Folder/Empty").c_str())); }},
        {"truncate", [&] { return result(::truncate(at("Handbook.txt").c_str(), 0)); }},
        {"truncate longer", [&] { return result(::truncate(at("Folder/x.txt").c_str(), 100)); }},
    };
    for (const Case& c : cases) {
        const int error = c.change();
        EXPECT_TRUE(error == EACCES || error == EROFS) << c.name << ": " << errnoName(error);
    }
    // Uploads go out after close: a refused change must not reach the drive later either, so
    // the mount is ended (every upload answered) before the drive is looked at.
    const auto shown = treeOf(mount.point());
    EXPECT_TRUE(shown == before) << "the mount" << differences(*before, shown);
    mount.stop();
    const auto after = treeOf(archive);
    EXPECT_TRUE(after == before) << "the drive folder" << differences(*before, after);
}

// ---- Writing ----

// The working copies' folder the mount makes in the container is the user's alone, whatever the
// umask the mount starts under.
TEST_F(MountTest, ItsWorkingFolderIsPrivateWhateverTheUmask) {
    ASSERT_TRUE(drive.startHost());
    for (unsigned mask : {0000u, 0022u}) {
        SCOPED_TRACE(mask);
        {
            testsupport::ScopedUmask umask(mask);
            ASSERT_TRUE(mount.start());
        }
        for (const fs::path& p :
             {drive.container() / "Mount", drive.container() / "Mount" / "personal"})
            EXPECT_EQ(testsupport::permissionBits(p.string()), 0700u) << p;
        mount.stop();
        std::error_code ec;
        fs::remove_all(drive.container() / "Mount", ec);
    }
}

TEST_F(MountTest, CreatedFilesReachTheDriveByteExact) {
    fs::create_directories(drive.domain() / "Docs");
    ASSERT_TRUE(start());
    const std::string blob = patterned(2 * 1024 * 1024 + 17, 11);
    ASSERT_EQ(writeAll(at("new.txt"), "fresh\n"), 0);
    ASSERT_EQ(writeAll(at("Docs/blob.bin"), blob), 0);
    ASSERT_EQ(writeAll(at("empty-new"), ""), 0);
    // Written in pieces, with a seek back over part of it.
    {
        const int fd =
            ::open(at("pieces.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << errnoName(errno);
        EXPECT_EQ(writeBytes(fd, "aaaaaaaaaa"), 0);
        EXPECT_EQ(::pwrite(fd, "BB", 2, 3), 2);
        EXPECT_EQ(::pwrite(fd, "end", 3, 20), 3);  // leaves a hole of zeros
        EXPECT_EQ(::close(fd), 0);
    }
    const std::string pieces = std::string("aaaBBaaaaa") + std::string(10, '\0') + "end";

    const Tree want = {{"Docs", "/"},
                       {"Docs/blob.bin", fileEntry(blob)},
                       {"empty-new", fileEntry("")},
                       {"new.txt", fileEntry("fresh\n")},
                       {"pieces.bin", fileEntry(pieces)}};
    // The mount shows them at once, the drive once uploaded.
    expectMountShows(want);
    struct stat st;
    ASSERT_EQ(statOf(at("Docs/blob.bin"), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(blob.size()));
    expectDriveBecomes(want);
    // An existing name with O_EXCL.
    EXPECT_EQ(writeAll(at("new.txt"), "again", O_WRONLY | O_CREAT | O_EXCL), EEXIST);
    stopExpectingNoWorkingCopies();
}

// One change of a file's contents through the mount, and the bytes the file then holds.
struct ContentsStep {
    const char* name;
    std::function<int()> change;
    std::string file;
    std::string want;
};

class MountContentsTest : public MountTest {
  protected:
    // Each change must show through the mount at once and in the drive once uploaded.
    void apply(const std::vector<ContentsStep>& steps) {
        for (const ContentsStep& s : steps) {
            SCOPED_TRACE(s.name);
            const int error = s.change();
            ASSERT_EQ(error, 0) << errnoName(error) << mount.log();
            const Read r = readAll(at(s.file));
            EXPECT_EQ(r.error, 0) << errnoName(r.error);
            EXPECT_TRUE(r.bytes == s.want)
                << "the mount reads " << r.bytes.size() << " bytes, not " << s.want.size();
            std::string inDrive;
            EXPECT_TRUE(waitUntil([&] {
                return (inDrive = readFile(drive.domain() / s.file)) == s.want;
            })) << "the drive holds "
                << inDrive.size() << " bytes, not " << s.want.size() << mount.log();
        }
    }
};

TEST_F(MountContentsTest, OverwritesReachTheDriveByteExact) {
    const std::string big = patterned(1024 * 1024, 3);
    writeFile(drive.domain() / "a.txt", "original contents");
    writeFile(drive.domain() / "big.bin", big);
    ASSERT_TRUE(start());

    std::string middle = big;
    middle.replace(512 * 1024 - 3, 6, "MIDDLE");
    std::string again = middle;
    again.replace(7, 2, "xy");
    apply({
        {"O_TRUNC", [&] { return writeAll(at("a.txt"), "short"); }, "a.txt", "short"},
        // Never read before: the mount must start from the host's contents.
        {"pwrite in the middle", [&] { return pwriteAt(at("big.bin"), "MIDDLE", 512 * 1024 - 3); },
         "big.bin", middle},
        {"pwrite again", [&] { return pwriteAt(at("big.bin"), "xy", 7); }, "big.bin", again},
        {"O_APPEND", [&] { return writeAll(at("a.txt"), " tail", O_WRONLY | O_APPEND); }, "a.txt",
         "short tail"},
    });
    stopExpectingNoWorkingCopies();
}

TEST_F(MountContentsTest, FsyncWaitsForTheUpload) {
    writeFile(drive.domain() / "synced.txt", "before");
    ASSERT_TRUE(start());
    const int fd = ::open(at("synced.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno);
    EXPECT_EQ(writeBytes(fd, "after fsync"), 0);
    EXPECT_EQ(::fsync(fd), 0) << errnoName(errno);
    // No polling: the drive has the bytes when fsync returns.
    EXPECT_EQ(readFile(drive.domain() / "synced.txt"), "after fsync");
    // Written again after the fsync: the close sends that too.
    EXPECT_EQ(writeBytes(fd, "!"), 0);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(drive.domain() / "synced.txt") == "after fsync!";
    })) << readFile(drive.domain() / "synced.txt");
    // A new file too.
    EXPECT_EQ(writeAll(at("new.txt"), "new", O_WRONLY | O_CREAT | O_EXCL, true), 0);
    EXPECT_EQ(readFile(drive.domain() / "new.txt"), "new");
    stopExpectingNoWorkingCopies();
}

TEST_F(MountContentsTest, TruncationsReachTheDriveByteExact) {
    const std::string big = patterned(300 * 1024, 5);
    writeFile(drive.domain() / "a.txt", "original contents");
    writeFile(drive.domain() / "big.bin", big);
    writeFile(drive.domain() / "c.txt", "to be emptied");
    ASSERT_TRUE(start());
    auto truncating = [&](const char* rel, off_t size) {
        return [this, rel, size] { return result(::truncate(at(rel).c_str(), size)); };
    };
    auto ftruncating = [&](const char* rel, off_t size) {
        return [this, rel, size] {
            const int fd = ::open(at(rel).c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return errno;
            int error = result(::ftruncate(fd, size));
            if (::close(fd) != 0 && error == 0) error = errno;
            return error;
        };
    };
    apply({
        // Never opened: the host's bytes are kept up to the new size.
        {"truncate shorter, never opened", truncating("big.bin", 1000), "big.bin",
         big.substr(0, 1000)},
        {"truncate longer", truncating("big.bin", 1010), "big.bin",
         big.substr(0, 1000) + std::string(10, '\0')},
        {"truncate to nothing, never opened", truncating("c.txt", 0), "c.txt", ""},
        {"ftruncate shorter", ftruncating("a.txt", 8), "a.txt", "original"},
        {"ftruncate to nothing", ftruncating("a.txt", 0), "a.txt", ""},
    });
    stopExpectingNoWorkingCopies();
}

TEST_F(MountTest, RenamesAndMovesReachTheDrive) {
    fs::create_directories(drive.domain() / "Docs");
    fs::create_directories(drive.domain() / "Other");
    writeFile(drive.domain() / "a.txt", "A");
    writeFile(drive.domain() / "b.txt", "B");
    writeFile(drive.domain() / "Other" / "c.txt", "C");
    writeFile(drive.domain() / "Other" / "d.txt", "D");
    ASSERT_TRUE(start());
    auto tree = treeOf(drive.domain());
    ASSERT_TRUE(tree);
    struct Step {
        const char* from;
        const char* to;
    };
    const Step steps[] = {
        {"a.txt", "a2.txt"},                 // within a folder
        {"a2.txt", "Docs/a2.txt"},           // to another folder
        {"Docs/a2.txt", "Other/moved.txt"},  // both at once
        {"b.txt", "Other/c.txt"},            // onto an existing file in another folder
        {"Other/moved.txt", "Other/d.txt"},  // onto an existing file in the same folder
        {"Other", "Docs/Other2"},            // a folder with what it holds
        {"Docs/Other2/d.txt", "d.txt"},      // out of it again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
        ASSERT_EQ(result(::rename(at(s.from).c_str(), at(s.to).c_str())), 0) << errnoName(errno);
        *tree = renamed(*tree, s.from, s.to);
        EXPECT_EQ(statOf(at(s.from)), ENOENT);
        expectMountShows(*tree);
        expectDriveBecomes(*tree);
    }
    EXPECT_EQ(result(::rename(at("nothing.txt").c_str(), at("x.txt").c_str())), ENOENT);
    expectDriveBecomes(*tree);
    stopExpectingNoWorkingCopies();
}

TEST_F(MountTest, FoldersAndDeletesReachTheDrive) {
    fs::create_directories(drive.domain() / "Docs");
    writeFile(drive.domain() / "Docs" / "inner.txt", "inside");
    writeFile(drive.domain() / "top.txt", "top");
    ASSERT_TRUE(start());
    Tree tree = {
        {"Docs", "/"}, {"Docs/inner.txt", fileEntry("inside")}, {"top.txt", fileEntry("top")}};

    // Not listed through the mount yet: its children must still keep it from going.
    EXPECT_EQ(result(::rmdir(at("Docs").c_str())), ENOTEMPTY);
    EXPECT_EQ(result(::mkdir(at("New").c_str(), 0755)), 0);
    tree["New"] = "/";
    expectDriveBecomes(tree);
    EXPECT_EQ(result(::mkdir(at("New").c_str(), 0755)), EEXIST);
    EXPECT_EQ(result(::mkdir(at("New/Sub").c_str(), 0755)), 0);
    ASSERT_EQ(writeAll(at("New/f.txt"), "f"), 0);
    tree["New/Sub"] = "/";
    tree["New/f.txt"] = fileEntry("f");
    expectDriveBecomes(tree);
    expectMountShows(tree);

    struct Step {
        const char* name;
        std::function<int()> call;
        int error;
        std::vector<std::string> gone;
    };
    const Step steps[] = {
        {"rmdir non-empty", [&] { return result(::rmdir(at("New").c_str())); }, ENOTEMPTY, {}},
        {"rmdir a file", [&] { return result(::rmdir(at("top.txt").c_str())); }, ENOTDIR, {}},
        {"unlink", [&] { return result(::unlink(at("New/f.txt").c_str())); }, 0, {"New/f.txt"}},
        {"unlink again", [&] { return result(::unlink(at("New/f.txt").c_str())); }, ENOENT, {}},
        {"rmdir empty", [&] { return result(::rmdir(at("New/Sub").c_str())); }, 0, {"New/Sub"}},
        {"rmdir emptied", [&] { return result(::rmdir(at("New").c_str())); }, 0, {"New"}},
        {"rmdir missing", [&] { return result(::rmdir(at("New").c_str())); }, ENOENT, {}},
        {"unlink listed file",
         [&] { return result(::unlink(at("Docs/inner.txt").c_str())); },
         0,
         {"Docs/inner.txt"}},
        {"unlink top", [&] { return result(::unlink(at("top.txt").c_str())); }, 0, {"top.txt"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const int got = s.call();
        EXPECT_EQ(got, s.error) << errnoName(got);
        for (const auto& g : s.gone) {
            tree.erase(g);
            EXPECT_EQ(statOf(at(g)), ENOENT) << g;
        }
        expectDriveBecomes(tree);
        expectMountShows(tree);
    }
    // unlink of a folder: refused, and the folder stays.
    const int error = result(::unlink(at("Docs").c_str()));
    EXPECT_TRUE(error == EISDIR || error == EPERM) << errnoName(error);
    expectMountShows(tree);
    expectDriveBecomes(tree);
    stopExpectingNoWorkingCopies();
}

// ---- Changes made on the host side ----

TEST_F(MountTest, HostSideChangesShowThroughTheMount) {
    writeFile(drive.domain() / "a.txt", "version one");
    writeFile(drive.domain() / "gone.txt", "bye");
    writeFile(drive.domain() / "old-name.txt", "keep");
    ASSERT_TRUE(start());
    // Seen (and a.txt read) through the mount first, so what the mount remembers must go.
    for (const char* name : {"a.txt", "gone.txt", "old-name.txt"})
        ASSERT_EQ(statOf(at(name)), 0) << name;
    ASSERT_EQ(readAll(at("a.txt")).bytes, "version one");
    ASSERT_EQ(statOf(at("remote.txt")), ENOENT);
    ASSERT_EQ(statOf(at("direct.txt")), ENOENT);

    auto reads = [&](const std::string& name, const std::string& bytes) {
        return [this, name, bytes] {
            const Read r = readAll(at(name));
            return r.error == 0 && r.bytes == bytes;
        };
    };
    auto listedAs = [&](const std::string& name, bool present) {
        return [this, name, present] {
            const Listing l = listNames(mount.point());
            return l.error == 0 && l.names.count(name) == (present ? 1u : 0u);
        };
    };
    auto both = [](std::function<bool()> a, std::function<bool()> b) {
        return [a, b] { return a() && b(); };
    };
    const fs::path local = drive.scratch() / "upload.txt";
    struct Change {
        const char* name;
        std::function<void()> make;
        std::function<bool()> seen;
    };
    const Change changes[] = {
        {"files put",
         [&] {
             writeFile(local, "new remote");
             files({"put", "root", local.string(), "remote.txt"});
         },
         both(reads("remote.txt", "new remote"), listedAs("remote.txt", true))},
        {"files rename",
         [&] {
             files({"rename", idOf("old-name.txt"), "new-name.txt"});
         },
         both(both(reads("new-name.txt", "keep"), listedAs("old-name.txt", false)),
              [&] { return statOf(at("old-name.txt")) == ENOENT; })},
        {"files rm",
         [&] {
             files({"rm", idOf("gone.txt")});
         },
         both(listedAs("gone.txt", false), [&] { return statOf(at("gone.txt")) == ENOENT; })},
        // The same size: only the item's version tells the contents changed.
        {"files write, same size",
         [&] {
             writeFile(local, "version two");
             files({"write", idOf("a.txt"), local.string()});
         },
         reads("a.txt", "version two")},
        {"files write, longer",
         [&] {
             writeFile(local, "version three, longer");
             files({"write", idOf("a.txt"), local.string()});
         },
         reads("a.txt", "version three, longer")},
        {"drive folder and SIGHUP",
         [&] {
             writeFile(drive.domain() / "direct.txt", "direct");
             const auto host = childPid([&](const std::vector<std::string>& argv) {
                 return argv.size() > 2 && argv[1] == "host" &&
                        std::find(argv.begin(), argv.end(), drive.container().string()) !=
                            argv.end();
             });
             ASSERT_TRUE(host);
             ::kill(*host, SIGHUP);
         },
         both(reads("direct.txt", "direct"), listedAs("direct.txt", true))},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_TRUE(waitUntil(c.seen)) << "not seen through the mount" << mount.log();
    }
}

// ---- A host that goes away or does not answer ----

// What the mount heard last is not enough where something could be lost: the host deletes a folder
// with everything in it.
TEST_F(MountTest, RmdirAsksTheHostWhetherTheFolderIsEmpty) {
    fs::create_directories(drive.domain() / "Box");
    // A poll that never comes during the test: the mount knows only what it listed.
    ASSERT_TRUE(start({"--poll", "600"}));
    ASSERT_EQ(listNames(at("Box")).error, 0);
    const std::string box = idOf("Box");
    const fs::path local = drive.scratch() / "late.txt";
    writeFile(local, "made elsewhere");
    files({"put", box, local.string()});
    // Empty as far as the mount heard, not on the host: rmdir must not take the file with it.
    EXPECT_EQ(result(::rmdir(at("Box").c_str())), ENOTEMPTY);
    EXPECT_EQ(readFile(drive.domain() / "Box" / "late.txt"), "made elsewhere");
    EXPECT_EQ(listNames(at("Box")).names.count("late.txt"), 1u);
}

// A file being written here and deleted elsewhere before it was sent: what was written becomes a
// new file under its name, in the drive and the mount, rather than going with the item or staying
// only in a working copy.
TEST_F(MountTest, WhatWasWrittenToAFileDeletedElsewhereBecomesANewFile) {
    writeFile(drive.domain() / "draft.txt", "first");
    ASSERT_TRUE(start());
    const int fd = ::open(at("draft.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno);
    ASSERT_EQ(::write(fd, " and more", 9), 9);
    const std::string deleted = idOf("draft.txt");
    files({"rm", deleted});
    EXPECT_TRUE(waitUntil([&] {
        return mount.log().find("/draft.txt was deleted on the host") != std::string::npos;
    })) << "the deletion was not seen"
        << mount.log();
    EXPECT_EQ(listNames(mount.point()).names.count("draft.txt"), 1u) << "still shown";
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(drive.domain() / "draft.txt") == "first and more";
    })) << mount.log();
    EXPECT_NE(idOf("draft.txt"), deleted) << "a new item";
    EXPECT_EQ(readFile(at("draft.txt")), "first and more");
    stopExpectingNoWorkingCopies();
}

// New contents written here on top of a revision the host has since replaced are sent as such, so
// the host can tell the conflict, even when the mount heard of the newer revision meanwhile.
TEST_F(MountTest, WritesOnTopOfAnOlderRevisionAreAConflict) {
    writeFile(drive.domain() / "shared.txt", "base");
    ASSERT_TRUE(start());
    const int fd = ::open(at("shared.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno);
    ASSERT_EQ(::write(fd, " local", 6), 6);
    const fs::path other = drive.scratch() / "other.txt";
    writeFile(other, "remote");
    files({"write", idOf("shared.txt"), other.string()});
    // The mount hears of the newer revision while the file is still open: a file put after it
    // shows once the changes that carry both are in.
    const fs::path marker = drive.scratch() / "marker.txt";
    writeFile(marker, "m");
    files({"put", "root", marker.string()});
    EXPECT_TRUE(waitUntil([&] { return statOf(at("marker.txt")) == 0; })) << mount.log();
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return readFile(drive.domain() / "shared.txt") == "base local"; }))
        << mount.log();
    auto shown = drive.run({"finder", "--json", "ls", drive.domain().string()});
    EXPECT_NE(shown.out.find("\"badge\":\"conflict\""), std::string::npos)
        << shown.out << shown.err;
}

// fsync answers for what was written before it, also while an earlier upload is on its way.
TEST_F(MountTest, FsyncCoversWhatWasWrittenAfterAnUploadStarted) {
    ASSERT_TRUE(start());
    const std::string big = patterned(32u << 20, 7);
    ASSERT_EQ(writeAll(at("big.bin"), big), 0);  // its upload starts at this close
    const int fd = ::open(at("big.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoName(errno);
    ASSERT_EQ(::write(fd, "TAIL", 4), 4);
    ASSERT_EQ(::fsync(fd), 0) << errnoName(errno);
    const std::string onHost = readFile(drive.domain() / "big.bin");
    EXPECT_EQ(onHost.size(), big.size() + 4);
    EXPECT_EQ(onHost.substr(onHost.size() >= 4 ? onHost.size() - 4 : 0), "TAIL");
    ::close(fd);
}

TEST_F(MountTest, KilledHostFailsOperationsThenTheyWorkAgain) {
    writeFile(drive.domain() / "seen.txt", "seen");
    writeFile(drive.domain() / "unseen.txt", "unseen");
    fs::create_directories(drive.domain() / "Folder");
    writeFile(drive.domain() / "Folder" / "inner.txt", "inner");
    ASSERT_TRUE(start({"--timeout", "2"}));
    ASSERT_EQ(readAll(at("seen.txt")).bytes, "seen");

    const auto host = childPid([&](const std::vector<std::string>& argv) {
        return argv.size() > 2 && argv[1] == "host" &&
               std::find(argv.begin(), argv.end(), drive.container().string()) != argv.end();
    });
    ASSERT_TRUE(host);
    ASSERT_EQ(::kill(*host, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return isZombieOrGone(*host); }));

    auto hostGone = [](int error) { return error == EHOSTDOWN || error == EIO; };
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"read a file never opened", [&] { return readAll(at("unseen.txt")).error; }},
        {"stat in a folder never listed", [&] { return statOf(at("Folder/inner.txt")); }},
        {"list a folder never listed", [&] { return listNames(at("Folder")).error; }},
        {"fsync a change",
         [&] { return writeAll(at("seen.txt"), "changed", O_WRONLY | O_TRUNC, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = withinBound(mount, c.call);
        ASSERT_TRUE(error) << "the call did not return" << mount.log();
        EXPECT_TRUE(hostGone(*error)) << errnoName(*error);
    }

    ASSERT_TRUE(drive.startHost());
    EXPECT_TRUE(waitUntil([&] { return readAll(at("unseen.txt")).bytes == "unseen"; }))
        << mount.log();
    EXPECT_EQ(readAll(at("Folder/inner.txt")).bytes, "inner");
    EXPECT_EQ(listNames(at("Folder")).names, std::set<std::string>{"inner.txt"});
    EXPECT_EQ(writeAll(at("after.txt"), "after", O_WRONLY | O_CREAT | O_EXCL, true), 0)
        << mount.log();
    EXPECT_EQ(readFile(drive.domain() / "after.txt"), "after");
}

TEST_F(MountTest, UnansweredFetchFailsWithEioWhileOtherCallsAreServed) {
    writeFile(drive.domain() / "a.txt", "never fetched");
    writeFile(drive.domain() / "b.txt", "b");
    ASSERT_TRUE(drive.startHost());
    proxy = interpose(drive, [this](const std::string& line) -> std::optional<std::string> {
        if (!isFetch(line)) return std::nullopt;
        ++fetches;
        return std::string();  // answered with nothing
    });
    ASSERT_TRUE(proxy->listening());
    ASSERT_TRUE(mount.start({"--timeout", "5"}));

    std::atomic<bool> opened{false};
    auto open = std::async(std::launch::async, [&] {
        const int fd = ::open(at("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        opened = true;
        return error;
    });
    ASSERT_TRUE(waitUntil([&] { return fetches > 0 || opened; }));

    // While that fetch waits: lookups, listings, reads of what is cached, an upload.
    struct stat st;
    EXPECT_EQ(statOf(at("b.txt"), &st), 0);
    EXPECT_EQ(listNames(mount.point()).names, (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(xattr(at("b.txt"), "user.qeldrive.pinned"), "false");
    EXPECT_EQ(writeAll(at("c.txt"), "c", O_WRONLY | O_CREAT | O_EXCL, true), 0);
    EXPECT_EQ(readAll(at("c.txt")).bytes, "c");
    EXPECT_FALSE(opened) << "the open ended before the other calls were served";

    ASSERT_EQ(open.wait_for(bound), std::future_status::ready) << "the open did not return";
    EXPECT_EQ(open.get(), EIO);
    EXPECT_GE(fetches.load(), 1);
    EXPECT_EQ(readFile(drive.domain() / "c.txt"), "c");
}

// ---- Extended attributes ----

TEST_F(MountTest, ActionsThroughExtendedAttributes) {
    writeFile(drive.domain() / "a.txt", "a");
    ASSERT_TRUE(start());
    const fs::path a = at("a.txt");
    EXPECT_EQ(xattr(a, "user.qeldrive.pinned"), "false");
    auto pinnedOnHost = [&] {
        auto lines = files({"stat", idOf("a.txt")});
        bool pinned = false;
        return !lines.empty() && lines[0]->ok() && !(*lines[0])["item"]["pinned"].get(pinned) &&
               pinned;
    };

    struct Step {
        const char* action;
        const char* pinned;  // what user.qeldrive.pinned then reads
    };
    const Step steps[] = {
        {"keepDownloaded", "true"},  {"shareLink", "true"},    {"viewOnWeb", "true"},
        {"showInApp", "true"},       {"stopKeeping", "false"}, {"keepDownloaded", "true"},
        {"removeDownload", "false"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        EXPECT_EQ(setXattr(a, "user.qeldrive.action", s.action), 0) << errnoName(errno);
        std::optional<std::string> now;
        EXPECT_TRUE(waitUntil([&] { return (now = xattr(a, "user.qeldrive.pinned")) == s.pinned; }))
            << "reads " << now.value_or("<error>");
        EXPECT_EQ(pinnedOnHost(), std::string(s.pinned) == "true");
    }

    struct Refused {
        const char* name;
        std::function<int()> call;
        int error;
    };
    const Refused refused[] = {
        {"unknown action", [&] { return setXattr(a, "user.qeldrive.action", "explode"); }, EINVAL},
        {"action in another case",
         [&] { return setXattr(a, "user.qeldrive.action", "KeepDownloaded"); }, EINVAL},
        {"empty action", [&] { return setXattr(a, "user.qeldrive.action", ""); }, EINVAL},
        {"set outside the namespace", [&] { return setXattr(a, "user.other", "x"); }, ENOTSUP},
        {"get another qeldrive name",
         [&] {
             int error = 0;
             xattr(a, "user.qeldrive.other", &error);
             return error;
         },
         ENODATA},
        {"get the action",
         [&] {
             int error = 0;
             xattr(a, "user.qeldrive.action", &error);
             return error;
         },
         ENODATA},
        // "Not supported", so that ls(1) stops asking for ACLs and labels on this file system.
        {"get outside the namespace",
         [&] {
             int error = 0;
             xattr(a, "user.other", &error);
             return error;
         },
         ENOTSUP},
        {"get a security label",
         [&] {
             int error = 0;
             xattr(a, "security.selinux", &error);
             return error;
         },
         ENOTSUP},
    };
    for (const Refused& r : refused) {
        const int got = r.call();
        EXPECT_EQ(got, r.error) << r.name << ": " << errnoName(got);
    }
    // None of those changed anything.
    EXPECT_EQ(xattr(a, "user.qeldrive.pinned"), "false");
    EXPECT_EQ(readAll(a).bytes, "a");
}

// Whether a file's bytes are here, as a file manager asks of every file it shows: told from what
// the mount holds, so asking never fetches; it follows a read and a removed download.
TEST_F(MountTest, ContentsAttributeTellsDownloadedFromCloudWithoutAFetch) {
    writeFile(drive.domain() / "a.txt", "contents of a");
    fs::create_directories(drive.domain() / "Folder");
    ASSERT_TRUE(drive.startHost());
    proxy = interpose(drive, [this](const std::string& line) -> std::optional<std::string> {
        if (isFetch(line)) ++fetches;
        return std::nullopt;
    });
    ASSERT_TRUE(proxy->listening());
    ASSERT_TRUE(mount.start());
    const fs::path a = at("a.txt");
    const char* contents = "user.qeldrive.contents";

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(xattr(a, contents), "cloud");
    char names[256];
    const ssize_t listed = ::listxattr(a.c_str(), names, sizeof names);
    ASSERT_GT(listed, 0) << errnoName(errno);
    EXPECT_EQ(std::string(names, static_cast<std::size_t>(listed)),
              std::string("user.qeldrive.pinned\0user.qeldrive.contents\0", 44));
    // A folder has no contents of its own to be here or not.
    int error = 0;
    EXPECT_FALSE(xattr(at("Folder"), contents, &error));
    EXPECT_EQ(error, ENODATA) << errnoName(error);
    EXPECT_EQ(fetches.load(), 0) << "asking fetched";

    EXPECT_EQ(readAll(a).bytes, "contents of a");
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(xattr(a, contents), "downloaded");

    EXPECT_EQ(setXattr(a, "user.qeldrive.action", "removeDownload"), 0) << errnoName(errno);
    EXPECT_EQ(xattr(a, contents), "cloud");
    EXPECT_EQ(fetches.load(), 1);

    // A new file's working copy is here before the host has it.
    ASSERT_EQ(writeAll(at("new.txt"), "new", O_WRONLY | O_CREAT | O_EXCL, true), 0);
    EXPECT_EQ(xattr(at("new.txt"), contents), "downloaded");
}

// ---- Fetching only what is opened ----

TEST_F(MountTest, ThousandFileFolderIsListedWithoutAFetch) {
    const fs::path many = drive.domain() / "Many";
    fs::create_directories(many);
    auto nameOf = [](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        return std::string(name);
    };
    auto contentsOf = [](int i) { return "contents of file " + std::to_string(i) + "\n"; };
    for (int i = 1; i <= 1000; ++i)
        writeFile(many / nameOf(i), contentsOf(i));
    ASSERT_TRUE(drive.startHost());
    proxy = interpose(drive, [this](const std::string& line) -> std::optional<std::string> {
        if (isFetch(line)) ++fetches;
        return std::nullopt;
    });
    ASSERT_TRUE(proxy->listening());
    ASSERT_TRUE(mount.start());

    // As ls -l does: every entry's attributes and its access-control attributes.
    const Listing listed = listNames(at("Many"));
    ASSERT_EQ(listed.error, 0);
    ASSERT_EQ(listed.names.size(), 1000u);
    for (int i = 1; i <= 1000; ++i) {
        const std::string name = nameOf(i);
        ASSERT_TRUE(listed.names.count(name)) << name;
        struct stat st;
        ASSERT_EQ(statOf(at("Many/" + name), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(contentsOf(i).size())) << name;
        char buf[64];
        ::lgetxattr(at("Many/" + name).c_str(), "security.selinux", buf, sizeof buf);
        ::lgetxattr(at("Many/" + name).c_str(), "system.posix_acl_access", buf, sizeof buf);
    }
    const auto ls = onPath("ls");
    ASSERT_TRUE(ls);
    auto r = testsupport::run({*ls, "-l", at("Many").string()}, endtoend::largeBound);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesOf(r.out).size(), 1001u);  // "total" and one line per file
    EXPECT_EQ(fetches.load(), 0);

    EXPECT_EQ(readAll(at("Many/" + nameOf(500))).bytes, contentsOf(500));
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(readAll(at("Many/" + nameOf(500))).bytes, contentsOf(500));
    EXPECT_EQ(statOf(at("Many/" + nameOf(500))), 0);
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(readAll(at("Many/" + nameOf(501))).bytes, contentsOf(501));
    EXPECT_EQ(fetches.load(), 2);
}

// ---- Many threads at once ----

// One thread rewrites and syncs a file again and again while another takes its name away.
TEST_F(MountTest, FileRewrittenAndSyncedWhileItsNameIsTakenAway) {
    // A short time-out, so a call left unanswered does not hold its thread up for long.
    ASSERT_TRUE(start({"--timeout", "2"}));
    struct Case {
        const char* name;
        // One round of the other thread; its errno value.
        std::function<int()> takeAway;
    };
    const Case cases[] = {
        {"another file renamed onto it",
         [&] {
             const int error = writeAll(at("other.txt"), "other");
             return error ? error : result(::rename(at("other.txt").c_str(), at("f.txt").c_str()));
         }},
        {"unlinked", [&] { return result(::unlink(at("f.txt").c_str())); }},
    };
    constexpr int rounds = 500;
    // A bound on the rounds, for a mount that answers slowly.
    constexpr auto budget = 10s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> unexpected;
        std::mutex mutex;
        std::atomic<bool> gone{false};
        auto note = [&](const char* what, int error) {
            // The name may be gone between the calls of a round.
            if (error == 0 || error == ENOENT) return;
            if (mountGone(error)) gone = true;
            std::lock_guard lock(mutex);
            unexpected.push_back(std::string(what) + ": " + errnoName(error));
        };
        const auto until = Clock::now() + budget;
        auto goOn = [&](int i) { return i < rounds && Clock::now() < until && !gone; };
        std::atomic<bool> written{false};
        // The other thread goes on for as long as the writer does.
        std::thread taker([&] {
            while (!written && !gone)
                note(c.name, c.takeAway());
        });
        for (int i = 0; goOn(i); ++i)
            note("write and fsync", writeAll(at("f.txt"), "round " + std::to_string(i),
                                             O_WRONLY | O_CREAT | O_TRUNC, true));
        written = true;
        taker.join();
        std::string shown;
        for (std::size_t i = 0; i < unexpected.size() && i < 10; ++i)
            shown += "\n  " + unexpected[i];
        EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected errors:" << shown;
        ASSERT_TRUE(mount.alive()) << "the mount ended" << mount.log();
        std::optional<Tree> inDrive, inMount;
        EXPECT_TRUE(waitUntil([&] {
            inDrive = treeOf(drive.domain());
            inMount = treeOf(mount.point());
            return inDrive && inDrive == inMount;
        })) << "the mount against the drive"
            << (inDrive ? differences(*inDrive, inMount) : "") << mount.log();
    }
    stopExpectingNoWorkingCopies();
}

double stressSeconds() {
    if (const char* v = std::getenv("QELDRIVE_MOUNT_STRESS_SECONDS")) {
        char* end = nullptr;
        const double s = std::strtod(v, &end);
        if (end != v && s > 0) return s;
    }
    return 20;
}

TEST_F(MountTest, ManyThreadsLeaveTheDriveAndTheMountAlike) {
    const std::vector<std::string> folders = {"s0", "s1", "s2", "s3"};
    for (const auto& f : folders) {
        fs::create_directories(drive.domain() / f);
        for (int i = 0; i < 3; ++i)
            writeFile(drive.domain() / f / ("n" + std::to_string(i)), patterned(1000 + i, i));
    }
    ASSERT_TRUE(start());
    for (const auto& f : folders)
        ASSERT_EQ(listNames(at(f)).error, 0);
    const auto pid = mount.pid();
    ASSERT_TRUE(pid);
    const auto descriptorsBefore = descriptorsOf(*pid);

    const auto duration = std::chrono::duration<double>(stressSeconds());
    const std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
    std::cout << "[ stress ] " << stressSeconds() << " s, seed " << seed << "\n";
    enum Op { create, overwrite, pwriteIn, renameTo, readBack, remove, synced, count };
    const char* opNames[] = {"create", "overwrite", "pwrite", "rename", "read", "unlink", "fsync"};
    std::mutex mutex;
    std::map<std::pair<int, int>, int> outcomes;  // (op, errno) -> times
    std::vector<std::string> unexpected;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    std::atomic<bool> gone{false};

    auto worker = [&](int index) {
        std::mt19937 random(seed + static_cast<std::uint32_t>(index));
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        auto somePath = [&] {
            return at(folders[pick(int(folders.size()))] + "/n" + std::to_string(pick(8)));
        };
        std::map<std::pair<int, int>, int> mine;
        std::vector<std::string> odd;
        while (Clock::now() < end && !gone) {
            const Op op = static_cast<Op>(pick(count));
            const fs::path path = somePath();
            const std::size_t size = pick(10) == 0 ? 200000 + pick(100000) : pick(20000);
            int error = 0;
            const auto began = Clock::now();
            switch (op) {
                case create:
                    error = writeAll(path, patterned(size, random()));
                    break;
                case overwrite:
                    error = writeAll(path, patterned(size, random()), O_WRONLY | O_TRUNC);
                    break;
                case pwriteIn:
                    error = pwriteAt(path, patterned(1 + pick(5000), random()), pick(3000));
                    break;
                case renameTo:
                    error = result(::rename(path.c_str(), somePath().c_str()));
                    break;
                case readBack:
                    error = readAll(path).error;
                    break;
                case remove:
                    error = result(::unlink(path.c_str()));
                    break;
                case synced:
                    error = writeAll(path, patterned(size, random()), O_WRONLY | O_CREAT | O_TRUNC,
                                     true);
                    break;
                case count:
                    break;
            }
            ++mine[{op, error}];
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            // Another thread may have renamed or removed the file in between.
            if (mountGone(error)) gone = true;
            if (error != 0 && error != ENOENT)
                odd.push_back(std::string(opNames[op]) + " " + path.string() + ": " +
                              errnoName(error) + " after " + std::to_string(took.count()) + " ms");
        }
        std::lock_guard lock(mutex);
        for (const auto& [key, n] : mine)
            outcomes[key] += n;
        unexpected.insert(unexpected.end(), odd.begin(), odd.end());
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(worker, i);
    for (auto& t : threads)
        t.join();

    for (const auto& [key, n] : outcomes)
        std::cout << "[ stress ] " << opNames[key.first] << " " << errnoName(key.second) << ": "
                  << n << "\n";
    std::string firstUnexpected;
    for (std::size_t i = 0; i < unexpected.size() && i < 20; ++i)
        firstUnexpected += "\n  " + unexpected[i];
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected errors:" << firstUnexpected << mount.log();
    ASSERT_TRUE(mount.alive()) << "the mount ended" << mount.log();

    // Once every upload is answered, both sides hold the same.
    const fs::path stage = drive.container() / "Provider" / "personal" / "stage";
    std::optional<Tree> inDrive, inMount;
    const bool alike = waitUntil(
        [&] {
            if (!filesUnder(stage).empty()) return false;
            inDrive = treeOf(drive.domain());
            inMount = treeOf(mount.point());
            return inDrive && inDrive == inMount;
        },
        endtoend::largeBound, 200ms);
    EXPECT_TRUE(alike) << "the mount against the drive"
                       << (inDrive ? differences(*inDrive, inMount) : "") << mount.log();
    EXPECT_TRUE(filesUnder(stage).empty()) << filesUnder(stage).size() << " staged files left";
    // FUSE's worker threads each keep a pipe pair for splicing for as long as they live (idle
    // ones are kept): pipes are bounded by the threads, everything else must be as before.
    std::multiset<std::string> descriptorsAfter;
    std::size_t mountThreads = 0;
    EXPECT_TRUE(waitUntil([&] {
        descriptorsAfter = descriptorsOf(*pid);
        mountThreads = threadsOf(*pid);
        return otherThanPipes(descriptorsAfter) <= otherThanPipes(descriptorsBefore) + 2 &&
               pipes(descriptorsAfter) <= pipes(descriptorsBefore) + 2 * mountThreads;
    })) << descriptorsBefore.size()
        << " descriptors before:" << shown(descriptorsBefore) << "\n"
        << descriptorsAfter.size() << " after, with " << mountThreads
        << " threads:" << shown(descriptorsAfter);

    stopExpectingNoWorkingCopies();
    // Nothing changed after the mount went either.
    if (inDrive) {
        const auto last = treeOf(drive.domain());
        EXPECT_TRUE(last == inDrive) << "the drive folder" << differences(*inDrive, last);
    }
}

}  // namespace
