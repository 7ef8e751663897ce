// `qeldrive mount` against a host that names files it should not: through the kernel, a real
// host behind a proxy whose fetch replies are scripted, one scenario per row.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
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
#include <utility>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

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
        // No hook runs once the members it uses go.
        proxy.reset();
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
                {
                    std::lock_guard lock(mutex);
                    ++asked[field(line, "op")];
                }
                heard.notify_all();
                {
                    std::lock_guard lock(scriptMutex);
                    if (script) {
                        if (auto answer = script(line)) return answer;
                    }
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
        mountPid = child_->pid();  // the shell's, which became the mount's
        const auto line = child_->readLine(bound);
        return line && *line == "mounted " + point.string();
    }
    // Requests of `op` the host was sent so far.
    int requests(const std::string& op) {
        std::lock_guard lock(mutex);
        return asked[op];
    }
    // Waits (within `bound`) until the host was sent `n` requests of `op`; false when it was not.
    bool waitForRequests(const std::string& op, int n) {
        std::unique_lock lock(mutex);
        return heard.wait_for(lock, bound, [&] { return asked[op] >= n; });
    }
    // The mount's resident memory in bytes (its status in /proc), 0 when unreadable.
    std::uint64_t residentBytes() const {
        std::ifstream in("/proc/" + std::to_string(mountPid.load()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    std::string log() const {
        std::ifstream in(log_);
        return "\n--- mount log ---\n" +
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Drive drive;
    // Answers the lines it returns a reply for, before anything else (set before start(), and
    // followed by a ScriptEnd).
    std::function<std::optional<std::string>(const std::string&)> script;  // under scriptMutex
    std::mutex scriptMutex;
    // Ends the script when it goes, once a call of it under way is over: declared right after the
    // script is set, it goes before what the script uses, while the mount may still be asking
    // (it asks on while a test ends).
    struct ScriptEnd {
        MountHostileTest* test;
        ~ScriptEnd() {
            std::lock_guard lock(test->scriptMutex);
            test->script = nullptr;
        }
    };
    std::unique_ptr<ProxyHost> proxy;
    std::mutex mutex;
    std::condition_variable heard;     // a request came
    std::map<std::string, int> asked;  // under mutex: requests by op
    std::string hostilePath;           // under mutex
    int hostileFetches = 0;            // under mutex
    fs::path point;
    fs::path log_;
    std::unique_ptr<testsupport::ChildProcess> child_;
    std::atomic<int> mountPid{-1};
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
    const ScriptEnd scriptEnd{this};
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

// A host whose every page of a folder's listing holds more items and a cursor to a next one, in
// pages of as many items as asked for (the listing reaches the item bound) or of one item (it
// reaches the page bound or the time-out, whichever comes first): `ls` fails, the mount asks for
// no page more soon after, and its memory, read at every page and at every poll after, stays
// within what one folder's listing may hold. "Soon after" is two polls; it is checked over 30
// more, which are six seconds at least, longer than the mount's time-out, by when any listing has
// ended.
TEST_F(MountHostileTest, AListingThatNeverEndsFailsAndIsAskedForNoMore) {
    // Under the sanitizers their shadow memory and quarantine (256 MB) come on top: there only
    // growth without bound is caught.
    constexpr std::uint64_t mostResident = (sanitized ? 600u : 200u) << 20;
    struct Folder {
        std::string id, name;
        int itemsPerPage;
    };
    const std::vector<Folder> folders = {{"f-full", "full pages", 1000},
                                         {"f-one", "pages of one item", 1}};
    // The script's own state.
    struct Paged {
        std::vector<Folder> folders;
        std::map<std::string, int> pages;  // under mutex: listing requests by folder id
        int cursor = 0;                    // under mutex
        std::uint64_t most = 0;            // under mutex: the mount's most resident bytes read
    };
    auto paged = std::make_shared<Paged>();
    paged->folders = folders;
    script = [this, paged](const std::string& line) -> std::optional<std::string> {
        auto& [folders, pages, cursor, most] = *paged;
        if (line.find("\"op\":\"list\"") == std::string::npos) return std::nullopt;
        const std::string id = field(line, "id");
        const std::string container = field(line, "container");
        std::string items;
        if (container == "root") {
            for (const Folder& f : folders)
                items +=
                    (items.empty() ? "" : ",") +
                    ("{\"id\":\"" + f.id + "\",\"parentId\":\"root\",\"name\":\"" + f.name +
                     "\",\"kind\":\"folder\",\"version\":1,\"pinned\":false,\"uploaded\":true}");
            return "{\"id\":" + id + ",\"ok\":true,\"items\":[" + items + "]}\n";
        }
        for (const Folder& f : folders) {
            if (f.id != container) continue;
            const std::uint64_t resident = residentBytes();
            std::lock_guard lock(mutex);
            ++pages[f.id];
            most = std::max(most, resident);
            const int page = ++cursor;
            for (int i = 0; i < f.itemsPerPage; ++i) {
                const std::string n = std::to_string(page) + "-" + std::to_string(i);
                items += (items.empty() ? "" : ",") +
                         ("{\"id\":\"i" + n + "\",\"parentId\":\"" + f.id + "\",\"name\":\"n" + n +
                          "\",\"kind\":\"file\",\"size\":1,\"revision\":\"r1\",\"version\":1,"
                          "\"pinned\":false,\"uploaded\":true}");
            }
            return "{\"id\":" + id + ",\"ok\":true,\"items\":[" + items + "],\"next\":\"c" +
                   std::to_string(page) + "\"}\n";
        }
        return std::nullopt;
    };
    const ScriptEnd scriptEnd{this};
    auto pagesOf = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        return paged->pages[id];
    };
    ASSERT_TRUE(start()) << log();
    RecordProperty("idle-resident-kb", static_cast<int>(residentBytes() >> 10));
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        const auto listed = testsupport::run({"/bin/ls", (point / f.name).string()}, bound);
        ASSERT_TRUE(listed.status.has_value()) << "ls did not end" << log();
        EXPECT_NE(*listed.status, 0) << "the listing ended: " << listed.out.size() << " bytes";
        ASSERT_GT(pagesOf(f.id), 1) << "never paged: " << listed.err << log();
        const int polls = requests("changes");
        ASSERT_TRUE(waitForRequests("changes", polls + 2)) << log();
        const int asked = pagesOf(f.id);
        std::uint64_t most = 0;
        for (int poll = 3; poll <= 32; ++poll) {
            ASSERT_TRUE(waitForRequests("changes", polls + poll)) << log();
            most = std::max(most, residentBytes());
        }
        {
            std::lock_guard lock(mutex);
            most = std::max(std::exchange(paged->most, 0), most);
        }
        EXPECT_EQ(pagesOf(f.id), asked) << "still paging after ls failed";
        EXPECT_GT(most, 0u);
        EXPECT_LT(most, mostResident) << "resident bytes";
        RecordProperty(f.id + "-pages", asked);
        RecordProperty(f.id + "-most-resident-kb", static_cast<int>(most >> 10));
        if (f.itemsPerPage == 1000) {
            EXPECT_LE(asked, 201) << "paged past the item bound (200,000 items)";
        }
    }
}

// A host that says there are more changes for ever, each batch with nothing in it or deleting
// an item nobody has, the anchor moving on each time: it is asked once a poll, and no more than
// the mount's 16 batches a poll when every batch carries something. Polls are at least the poll
// interval apart, so the polls a span of time can touch are at most span / interval + 1: the
// check bounds the count by the span, whatever the machine's speed.
TEST_F(MountHostileTest, AHostThatAlwaysHasMoreChangesIsAskedAtThePollRate) {
    struct Case {
        const char* what;
        bool deletes;
        int perPoll;
    };
    const Case cases[] = {{"nothing in each batch", false, 1},
                          {"each batch deleting an item nobody has", true, 16}};
    // The script's own state.
    struct Answering {
        std::optional<bool> deletes;  // under mutex: how changes are answered; none: by the host
        int anchor = 0;               // under mutex
    };
    auto answering = std::make_shared<Answering>();
    script = [this, answering](const std::string& line) -> std::optional<std::string> {
        if (line.find("\"op\":\"changes\"") == std::string::npos) return std::nullopt;
        std::lock_guard lock(mutex);
        auto& [deletes, anchor] = *answering;
        if (!deletes) return std::nullopt;
        const std::string k = std::to_string(++anchor);
        return "{\"id\":" + field(line, "id") + ",\"ok\":true,\"updated\":[],\"deleted\":[" +
               (*deletes ? "\"ghost-" + k + "\"" : std::string()) + "],\"anchor\":\"hostile." + k +
               "\",\"more\":true}\n";
    };
    const ScriptEnd scriptEnd{this};
    ASSERT_TRUE(start()) << log();
    constexpr auto interval = 200ms;  // --poll 0.2
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            answering->deletes = c.deletes;
        }
        // From the poll after the one under way.
        ASSERT_TRUE(waitForRequests("changes", requests("changes") + c.perPoll + 1)) << log();
        const int first = requests("changes");
        const auto from = Clock::now();
        ASSERT_TRUE(waitForRequests("changes", first + 15 * c.perPoll)) << log();
        const int last = requests("changes");
        const auto span = Clock::now() - from;
        const auto pollsAtMost = span / interval + 1;
        EXPECT_LE(last - first, c.perPoll * pollsAtMost)
            << (last - first) << " requests in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
        RecordProperty(std::string(c.deletes ? "deleting" : "empty") + "-requests", last - first);
        RecordProperty(
            std::string(c.deletes ? "deleting" : "empty") + "-span-ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
    }
}

}  // namespace
