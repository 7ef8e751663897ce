// `qeldrive mount` as the systemd user unit runs it: READY=1 on the unit's notify socket only once
// the file system answers, STOPPING=1 at the end, the folder made and bookmarked while mounted,
// and a mount point left behind by a mount that was killed taken over.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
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
using endtoend::fuseUnusable;
using endtoend::isMounted;
using endtoend::readFile;
using endtoend::unmountLazily;
using endtoend::writeFile;

// A datagram socket of the test's own, as systemd listens for a unit's notifications.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int on = 1;
        ok_ = fd_ >= 0 && path.string().size() < sizeof addr.sun_path &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }

    struct Message {
        std::string text;
        pid_t sender = 0;
    };
    // The next datagram, waiting at most `within`.
    std::optional<Message> next(std::chrono::milliseconds within = bound) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
        char buffer[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &msg, 0);
        if (got < 0) return std::nullopt;
        Message m{std::string(buffer, static_cast<std::size_t>(got)), 0};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                m.sender = cred.pid;
            }
        }
        return m;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool ok_ = false;
};

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// The file system type mounted at `point` by /proc/self/mountinfo (empty when none).
std::string fstypeAt(const fs::path& point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at, word;
        fields >> id >> parent >> device >> root >> at;
        std::string decoded;
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (at[i] == '\\' && i + 3 < at.size()) {
                decoded.push_back(static_cast<char>(std::stoi(at.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(at[i]);
            }
        }
        if (decoded != point.string()) continue;
        while (fields >> word && word != "-") {
        }
        fields >> found;
    }
    return found;
}

// Whether a stat of `point` is answered, within the bound, by a file system other than its
// parent's. The stat runs on a thread of its own: a mount that does not serve would hold it.
bool answeredByTheMount(const fs::path& point) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    std::thread([answer, point] {
        struct stat here {
        }, parent{};
        answer->set_value(::stat(point.c_str(), &here) == 0 &&
                          ::stat(point.parent_path().c_str(), &parent) == 0 &&
                          here.st_dev != parent.st_dev);
    }).detach();
    return result.wait_for(bound) == std::future_status::ready && result.get();
}

class MountService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(notify.ok()) << std::strerror(errno);
        fs::create_directories(home);
    }
    void TearDown() override {
        for (const auto& p : {point, outside})
            if (isMounted(p)) unmountLazily(p);
    }
    // `qeldrive mount` with the unit's options, the test's notify socket and home.
    std::unique_ptr<testsupport::ChildProcess> start(const fs::path& at) {
        auto argv =
            drive.argvFor({"mount", "--domain", "personal", "--mkdir", "--bookmark", at.string()});
        return std::make_unique<testsupport::ChildProcess>(
            argv, testsupport::ChildProcess::Options{
                      .captureOutput = true,
                      .environment = {notify.environment(), "HOME=" + home.string(),
                                      "XDG_CONFIG_HOME=" + (home / ".config").string()},
                      .errorLog = {}});
    }

    Drive drive;
    NotifySocket notify{drive.scratch() / "notify"};
    const fs::path home = drive.scratch() / "home";
    // In the home folder GNOME Files lists the mount by itself; elsewhere it needs a bookmark.
    const fs::path point = home / "Qel Drive";
    const fs::path outside = drive.scratch() / "elsewhere" / "Qel Drive";
    const fs::path bookmarks = home / ".config" / "gtk-3.0" / "bookmarks";
    const std::string bookmark =
        "file://" + outside.parent_path().string() + "/Qel%20Drive Qel Drive";
};

TEST_F(MountService, ReadyOnlyOnceTheMountServesStoppingAtTheEnd) {
    writeFile(drive.domain() / "hello.txt", "hello");
    ASSERT_TRUE(drive.startHost());
    ASSERT_FALSE(fs::exists(point));
    auto mount = start(point);
    const auto ready = notify.next(bound);
    ASSERT_TRUE(ready) << "no READY=1 within the bound";
    // At the moment READY arrives the kernel's mount is ours and answers.
    EXPECT_EQ(fstypeAt(point), "fuse.qeldrive");
    EXPECT_TRUE(answeredByTheMount(point));
    EXPECT_TRUE(hasLine(ready->text, "READY=1")) << ready->text;
    EXPECT_EQ(ready->sender, mount->pid()) << "sent by the mount itself";
    EXPECT_EQ(mount->readLine(bound), std::optional<std::string>("mounted " + point.string()));
    EXPECT_EQ(readFile(point / "hello.txt"), "hello");
    EXPECT_FALSE(fs::exists(bookmarks)) << "a bookmark for a mount the sidebar lists anyway";

    mount->signal(SIGTERM);
    const auto stopping = notify.next(bound);
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(hasLine(stopping->text, "STOPPING=1")) << stopping->text;
    EXPECT_EQ(mount->wait(bound), std::optional<int>(0)) << mount->err();
    EXPECT_FALSE(isMounted(point));
    struct stat st {};
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MountService, NoReadyWhenItCannotMount) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no host", [] {}},
        {"the mount point is a file",
         [&] {
             ASSERT_TRUE(drive.startHost());
             fs::remove_all(point);
             writeFile(point, "not a folder");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto mount = start(point);
        EXPECT_EQ(mount->wait(bound), std::optional<int>(1)) << mount->err();
        EXPECT_EQ(notify.next(0ms), std::nullopt);
        EXPECT_FALSE(hasLine(readFile(bookmarks), bookmark));
    }
}

TEST_F(MountService, AMountPointLeftByAKilledMountIsTakenOver) {
    writeFile(drive.domain() / "kept.txt", "still here");
    ASSERT_TRUE(drive.startHost());
    auto first = start(outside);
    ASSERT_TRUE(notify.next(bound));
    ASSERT_TRUE(hasLine(readFile(bookmarks), bookmark)) << readFile(bookmarks);
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(bound));
    // Opened: a stat may be answered from the kernel's cache of the dead mount's root.
    const int fd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ASSERT_EQ(fd, -1);
    ASSERT_EQ(error, ENOTCONN) << "the killed mount should leave its mount point behind";
    ASSERT_TRUE(isMounted(outside));

    auto second = start(outside);
    const auto ready = notify.next(bound);
    ASSERT_TRUE(ready) << second->err();
    EXPECT_EQ(ready->sender, second->pid());
    EXPECT_TRUE(answeredByTheMount(outside));
    EXPECT_EQ(readFile(outside / "kept.txt"), "still here");
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(bound), std::optional<int>(0));
    EXPECT_NE(second->err().find("was left behind by a mount that ended"), std::string::npos)
        << second->err();
    EXPECT_FALSE(isMounted(outside));
    // The killed mount's bookmark is the second mount's own line: it goes at its end.
    EXPECT_FALSE(hasLine(readFile(bookmarks), bookmark));
}

}  // namespace
