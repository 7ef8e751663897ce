#pragma once

// What a hostile local process does to a host's folders, for tests that show the host is not led
// outside its own folders: swapping a folder for a symbolic link and back while the host works,
// planting links, running as another user, looking at permission bits. Linux calls only here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

// Exchanges the two names at once (renameat2 with RENAME_EXCHANGE): each then names what the
// other named. Both must exist on one file system. False on failure.
bool exchangePaths(const std::string& a, const std::string& b);

// A thread that keeps exchanging `a` and `b` (say a folder and a symbolic link to somewhere else)
// from construction until stop(), at most `maxSwaps` times and for at most `maxTime`, whichever
// comes first. stop() joins it and leaves both names as they were found.
class Swapper {
  public:
    Swapper(std::string a, std::string b, std::size_t maxSwaps, std::chrono::milliseconds maxTime);
    ~Swapper();  // stop()
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    // Waits (bounded by maxTime) until the first exchange was made; false when none was.
    bool waitFirstSwap();
    // Ends the thread, joins it, and exchanges once more if the names are left swapped.
    // Idempotent. Returns the exchanges made by the thread.
    std::size_t stop();
    // True when every exchange asked for (the last one at stop() included) succeeded, so the
    // arrangement is the original one after stop().
    bool restored() const { return !failed_; }

  private:
    void run();

    const std::string a_, b_;
    const std::size_t maxSwaps_;
    const std::chrono::milliseconds maxTime_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> swaps_{0};
    std::atomic<bool> failed_{false};
    bool joined_ = false;
    std::thread thread_;
};

// Sets the process's file mode creation mask for its lifetime, then puts the previous one back.
class ScopedUmask {
  public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    unsigned previous_;
};

// The permission bits (mode & 07777) of what `path` names, a symbolic link itself not followed;
// none when it cannot be looked at.
std::optional<unsigned> permissionBits(const std::string& path);
// chmod; false on failure.
bool setPermissionBits(const std::string& path, unsigned mode);

// True when this process runs as the superuser (and can act as another user).
bool runningAsRoot();

// What a process of another user got when it tried to talk to a socket.
enum class ForeignOutcome {
    refused,             // connect failed
    closedWithoutReply,  // connected, the line written, then the connection ended unanswered
    replied,             // bytes came back
    noAnswer,            // connected, nothing came back and the connection stayed open
    notRun,              // the child could not be made, or could not become the user
};
const char* describe(ForeignOutcome outcome);

// Forks a child that becomes `uid`/`gid` (superuser only), connects to the socket file at
// `socketPath`, writes `line` and waits up to `wait` for a reply. Every wait is bounded: a child
// still running after `wait` and a margin is killed (noAnswer).
ForeignOutcome talkAsOtherUser(const std::string& socketPath, const std::string& line, unsigned uid,
                               unsigned gid, std::chrono::milliseconds wait);

}  // namespace testsupport
