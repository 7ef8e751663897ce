// `qeldrive mount` against a host that names files it should not: through the kernel, a real
// host behind a proxy whose fetch replies are scripted, one scenario per row.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "process.h"
#include "proxy_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endtoend::bound;
using endtoend::Drive;
using endtoend::writeFile;
using testsupport::ProxyHost;
using Clock = std::chrono::steady_clock;

bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return ::access("/usr/bin/fusermount3", X_OK) == 0 || ::access("/bin/fusermount3", X_OK) == 0;
}

// A whole read of `path`: the bytes, or the errno of the first call that failed.
struct Read {
    int error = 0;
    std::string bytes;
};
Read readAll(const fs::path& path) {
    Read r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

std::string field(const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\":(\"([^\"]*)\"|([0-9]+))");
    if (!std::regex_search(line, m, re)) return {};
    return m[2].matched ? m[2].str() : m[3].str();
}

class MountHostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fuseUsable()) GTEST_SKIP() << "FUSE is not usable here";
    }
    void TearDown() override {
        if (child_) {
            child_->signal(SIGTERM);
            EXPECT_EQ(child_->wait(bound), std::optional<int>(0)) << log();
        }
    }

    // The host behind a proxy that answers a fetch of any file but `passName`'s with
    // `hostilePath` while one is set; then the mount, its mount point inside the container.
    bool start() {
        if (!drive.startHost()) return false;
        const fs::path at = drive.container() / "provider.sock";
        const fs::path upstream = drive.container() / "upstream-provider.sock";
        fs::rename(at, upstream);
        proxy = std::make_unique<ProxyHost>(
            at.string(), upstream.string(), ProxyHost::Mode::faithful,
            [this](const std::string& line) -> std::optional<std::string> {
                if (script) {
                    if (auto answer = script(line)) return answer;
                }
                if (line.find("\"op\":\"fetch\"") == std::string::npos) return std::nullopt;
                std::lock_guard lock(mutex);
                if (hostilePath.empty()) return std::nullopt;
                ++hostileFetches;
                return "{\"id\":" + field(line, "id") + ",\"ok\":true,\"path\":\"" + hostilePath +
                       "\",\"item\":{\"id\":\"" + field(line, "item") +
                       "\",\"parentId\":\"root\",\"name\":\"a.txt\",\"kind\":\"file\",\"size\":5,"
                       "\"version\":1,\"pinned\":false,\"uploaded\":true}}\n";
            });
        if (!proxy->listening()) return false;
        point = drive.container() / "mnt";
        fs::create_directories(point);
        log_ = drive.scratch() / "mount.log";
        auto argv = drive.argvFor({"mount", "--poll", "0.2", "--timeout", "5", "--verbose"});
        argv.push_back(point.string());
        std::vector<std::string> shell = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"",
                                          "sh", log_.string()};
        shell.insert(shell.end(), argv.begin(), argv.end());
        child_ = std::make_unique<testsupport::ChildProcess>(
            shell, testsupport::ChildProcess::Options{true, {}, {}});
        const auto line = child_->readLine(bound);
        return line && *line == "mounted " + point.string();
    }
    std::string log() const {
        std::ifstream in(log_);
        return "\n--- mount log ---\n" +
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Drive drive;
    // Answers the lines it returns a reply for, before anything else (set before start()).
    std::function<std::optional<std::string>(const std::string&)> script;
    std::unique_ptr<ProxyHost> proxy;
    std::mutex mutex;
    std::string hostilePath;  // under mutex
    int hostileFetches = 0;   // under mutex
    fs::path point;
    fs::path log_;
    std::unique_ptr<testsupport::ChildProcess> child_;
};

// Every path below is refused at once (EIO), and the mount goes on serving: a read of another
// file right after answers at once too.
TEST_F(MountHostileTest, AFetchedPathThatIsNotAPlainFileBeneathTheContainerFailsAtOnce) {
    writeFile(drive.domain() / "a.txt", "aaaaa");
    writeFile(drive.domain() / "b.txt", "b");
    ASSERT_TRUE(start()) << log();
    const fs::path outside = drive.scratch() / "outside.txt";
    writeFile(outside, "secret");
    ASSERT_EQ(::mkfifo((drive.container() / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(drive.scratch(), drive.container() / "link");
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a FIFO", (drive.container() / "fifo").string()},
        {"a device", "/dev/zero"},
        {"/proc/self/mem", "/proc/self/mem"},
        {"a path outside the container", outside.string()},
        {"a path through a link", (drive.container() / "link" / "outside.txt").string()},
        {"a path inside the mount", (point / "b.txt").string()},
    };
    // b.txt is fetched (honestly) first, so the path inside the mount names a file it serves.
    ASSERT_EQ(readAll(point / "b.txt").bytes, "b") << log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            hostilePath = c.path;
        }
        const auto began = Clock::now();
        auto opened = std::async(std::launch::async, [&] { return readAll(point / "a.txt"); });
        ASSERT_EQ(opened.wait_for(bound), std::future_status::ready) << "the open hung" << log();
        const Read got = opened.get();
        EXPECT_LT(Clock::now() - began, 1s);
        EXPECT_EQ(got.error, EIO) << got.bytes;
        EXPECT_NE(got.bytes, "secret");
        {
            std::lock_guard lock(mutex);
            hostilePath.clear();
        }
        const auto other = Clock::now();
        EXPECT_EQ(readAll(point / "b.txt").bytes, "b");
        EXPECT_LT(Clock::now() - other, 1s);
    }
    std::lock_guard lock(mutex);
    EXPECT_GE(hostileFetches, static_cast<int>(std::size(cases)));
}

// A JSON string for `bytes` (a NUL and control characters escaped).
std::string jsonString(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Items named as no local file system allows, and sizes that are not the bytes' (smaller, the
// ends of the 64-bit range, negative; under the asan preset none may overflow): each
// listed once under a name of its own, read as its own bytes, and a write to each (an append)
// reaches that item only, on top of all of its bytes.
TEST_F(MountHostileTest, EveryItemIsListedOnceReadAsItselfAndWrittenToAlone) {
    using namespace std::string_literals;
    struct Item {
        std::string id, name;
        std::int64_t size;
    };
    const std::vector<Item> items = {
        {"i-slash", "a/b", 0},
        {"i-nul", "ok.txt\0evil"s, 0},
        {"i-ok", "ok.txt", 0},
        {"i-empty", "", 0},
        {"i-dot", ".", 0},
        {"i-dotdot", "..", 0},
        {"i-long", std::string(300, 'n'), 0},
        {"i-dup1", "dup", 0},
        {"i-dup2", "dup", 0},
        {"i-small", "small.txt", 2},
        {"i-huge", "huge.txt", std::numeric_limits<std::int64_t>::max()},
        {"i-least", "least.txt", std::numeric_limits<std::int64_t>::min()},
        {"i-negative", "negative.txt", -5},
    };
    const fs::path hostFiles = drive.container() / "hostfiles";
    fs::create_directories(hostFiles);
    for (const Item& i : items)
        writeFile(hostFiles / i.id, "bytes of " + i.id);
    std::map<std::string, std::string> written;  // under mutex: id -> contents sent
    auto wire = [&](const Item& i, int version) {
        return "{\"id\":\"" + i.id + "\",\"parentId\":\"root\",\"name\":" + jsonString(i.name) +
               ",\"kind\":\"file\",\"size\":" +
               std::to_string(i.size ? i.size : static_cast<std::int64_t>(9 + i.id.size())) +
               ",\"revision\":\"r" + std::to_string(version) +
               "\",\"version\":" + std::to_string(version) + ",\"pinned\":false,\"uploaded\":true}";
    };
    auto find = [&](const std::string& id) -> const Item* {
        for (const Item& i : items)
            if (i.id == id) return &i;
        return nullptr;
    };
    script = [&](const std::string& line) -> std::optional<std::string> {
        const std::string id = field(line, "id");
        if (line.find("\"op\":\"list\"") != std::string::npos &&
            field(line, "container") == "root") {
            std::string list;
            for (const Item& i : items)
                list += (list.empty() ? "" : ",") + wire(i, 1);
            return "{\"id\":" + id + ",\"ok\":true,\"items\":[" + list + "]}\n";
        }
        const Item* item = find(field(line, "item"));
        if (!item) return std::nullopt;
        if (line.find("\"op\":\"fetch\"") != std::string::npos) {
            return "{\"id\":" + id + ",\"ok\":true,\"path\":\"" + (hostFiles / item->id).string() +
                   "\",\"item\":" + wire(*item, 1) + "}\n";
        }
        if (line.find("\"op\":\"modify\"") != std::string::npos) {
            const std::string contents = field(line, "contents");
            std::ifstream in(contents, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            std::lock_guard lock(mutex);
            written[item->id] = bytes;
            return "{\"id\":" + id + ",\"ok\":true,\"item\":" + wire(*item, 2) + "}\n";
        }
        if (line.find("\"op\":\"item\"") != std::string::npos)
            return "{\"id\":" + id + ",\"ok\":true,\"item\":" + wire(*item, 1) + "}\n";
        return std::nullopt;
    };
    ASSERT_TRUE(start()) << log();

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(point))
        EXPECT_TRUE(names.insert(entry.path().filename().string()).second)
            << "listed twice: " << entry.path().filename();
    EXPECT_EQ(names.size(), items.size()) << log();
    std::map<std::string, std::string> nameOf;  // id -> name shown
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Read got = readAll(point / name);
        EXPECT_EQ(got.error, 0);
        ASSERT_TRUE(got.bytes.starts_with("bytes of ")) << got.bytes;
        const std::string id = got.bytes.substr(9);
        EXPECT_TRUE(nameOf.emplace(id, name).second) << id << " read under two names";
    }
    EXPECT_EQ(nameOf.size(), items.size());
    for (const auto& [id, name] : nameOf) {
        SCOPED_TRACE(name);
        const int fd = ::open((point / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "+", 1), 1);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    std::lock_guard lock(mutex);
    for (const Item& i : items) {
        SCOPED_TRACE(i.id);
        EXPECT_EQ(written[i.id], "bytes of " + i.id + "+") << "a write reached another item";
    }
    EXPECT_EQ(written.size(), items.size());
}

}  // namespace
