#pragma once

// The reference host app: serves "provider.sock" and "overlay.sock" in the group container, for
// any number of connections at once, from one Store.
//
// Each connection has its own serial queue that reads, answers and writes, and nothing on it waits
// for the client: sockets are non-blocking, replies and pushed events go through an output buffer
// that a write source drains while the connection goes on reading. What a connection holds for
// its client is bounded twice:
// - while more than `outputWatermarkBytes` wait unsent, the connection handles no further request
//   (the lines already read wait in a small backlog) and reads no more, until its client has taken
//   enough; so a client that writes without reading is held back, not served into memory;
// - pushed events cannot be held back: a connection whose unsent output would pass
//   `maxUnsentBytes` is cut off, as a Finder client that stops reading while events come is.
// When every connection slot is taken, a new connection makes room: the one idle longest is
// closed, first among those that never sent a request.
//
// What clients make the host hold before it can handle anything is bounded for all connections
// together: the unfinished request lines (each splitter's buffer, its capacity, not only what is
// used) and the lines read and not yet handled count against `maxPendingRequestBytes`. Before
// each read a connection sets aside the most that read can add; when that would pass the bound,
// the connection holding the most is closed (it may be the reader itself) and the reader waits
// for the room to come free. Clients whose lines complete and are handled hold next to nothing.
//
// Only the host's own user is served: a connection from a process of another user is closed
// before anything is read from it or written to it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mounted.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "qelhost/store.h"

namespace qelhost {

inline constexpr const char* providerSocketName = "provider.sock";
inline constexpr const char* overlaySocketName = "overlay.sock";
// Unsent output above which a connection stops handling requests. A burst of badge requests for a
// large folder (79 requests of 256 paths) gets all its replies under it, even from a client that
// writes the whole burst before it reads; a client that reads never leaves this much unsent.
inline constexpr std::size_t outputWatermarkBytes = 4 * 1024 * 1024;
// Unsent output that cuts a connection off: above the watermark plus the largest reply a single
// request brings (8 MiB), so only pushed events a client does not read can take a connection there.
inline constexpr std::size_t defaultMaxUnsentBytes = 16 * 1024 * 1024;
// Each connection costs a thread and descriptors: a client must not be able to exhaust them.
inline constexpr std::size_t defaultMaxConnections = 256;
// Unfinished request lines, and lines read and not yet handled, of all connections together:
// room for several Finder requests of the largest size (8 MiB) at once, where 256 connections
// each holding one would otherwise take gigabytes.
inline constexpr std::size_t defaultMaxPendingRequestBytes = 64 * 1024 * 1024;
// Requests of one connection answered elsewhere (fetches being copied) at once: past this, the
// connection handles no more until some are answered, so a client cannot pile up copies.
inline constexpr std::size_t maxAwaitedReplies = 64;
// Room an unfinished line's buffer keeps once its line is done; more is given back.
inline constexpr std::size_t retainedRequestBytes = 64 * 1024;
// How often the host looks again at where the domains are mounted: a mount killed outright
// leaves its record behind, which only a look tells from a live one.
inline constexpr double mountLookSeconds = 2;

class Host {
  public:
    // Opens the store and starts listening; none (with `error` set) when either fails. A socket
    // file left behind by a host that is gone is replaced; one that a running host answers on is
    // not. The watermark is at most half of `maxUnsentBytes`.
    static std::unique_ptr<Host> start(
        StoreConfig config, std::string* error = nullptr,
        std::size_t maxUnsentBytes = defaultMaxUnsentBytes,
        std::size_t maxConnections = defaultMaxConnections,
        std::size_t maxPendingRequestBytes = defaultMaxPendingRequestBytes);
    ~Host();  // stop()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Stops accepting, closes every connection and removes both socket files. Idempotent; never
    // waits for a client.
    void stop();
    // Reads the drive again and tells overlay subscribers to start over (`reset`).
    void reload();

    Store& store() { return *store_; }
    const std::filesystem::path& providerSocket() const { return providerPath_; }
    const std::filesystem::path& overlaySocket() const { return overlayPath_; }
    // Where the domains are mounted now, as the host last looked (see mounted.h); the host looks
    // when a record comes or goes, at every subscription and every `mountLookSeconds`.
    std::vector<qeldrive::MountedDomain> mounts();
    // The number of open connections, for tests and logs.
    std::size_t connections();

    // For tests and logs.
    struct Stats {
        std::size_t connections = 0;
        std::size_t heldBack = 0;    // connections not handling requests until their output drains
        std::size_t peakUnsent = 0;  // the most unsent output one connection has held so far
        std::uint64_t evicted = 0;   // connections closed to make room for a new one
        std::uint64_t cutOff = 0;    // connections closed for output their client did not take
        // Unfinished request lines and lines not yet handled, of all connections, with what
        // reads under way have set aside; and the most that ever was.
        std::size_t pendingRequestBytes = 0;
        std::size_t peakPendingRequestBytes = 0;
        std::uint64_t overBudget = 0;  // connections closed to keep those under the bound
        std::uint64_t refused = 0;     // connections from another user, closed unanswered
    };
    Stats stats();

    enum class Kind { provider, overlay };
    struct Connection;

  private:
    Host(std::unique_ptr<Store> store, std::size_t maxUnsentBytes, std::size_t maxConnections,
         std::size_t maxPendingRequestBytes);
    bool listen(Kind kind, const std::filesystem::path& path, std::string* error);
    void accept(Kind kind);
    void dropPending(int listenFd);
    std::shared_ptr<Connection> evictionCandidate();  // under mutex_
    bool anySubscriber();
    // Reads the mounts' records again and tells subscribers the new roots when they changed.
    void lookAtMounts();
    void watchMounts();
    std::vector<std::string> roots();
    // Paths beneath a mount point, as the same places in the drive folder; others unchanged.
    std::vector<std::string> inDrive(const std::vector<std::string>& paths);
    // The changes with each also named beneath every mount point of its domain.
    StateList withMounts(const StateList& changes);
    void broadcast(const std::string& line);
    void forget(const std::shared_ptr<Connection>& c);
    void handleLine(Connection& c, const std::string& line);
    void handleProvider(Connection& c, const std::string& line);
    void handleOverlay(Connection& c, const std::string& line);
    void noteUnsent(std::size_t bytes);
    // The bound on unfinished request lines, any thread.
    bool reserveRequestBytes(std::size_t bytes);
    void releaseRequestBytes(std::size_t bytes);
    void notePendingPeak();
    void wakeWaiters();
    // On `reader`'s queue, when setting aside `wanted` more bytes failed: true when `reader`
    // itself holds the most and must go; else the one holding the most is told to close and
    // `reader` waits (not reading) until room comes free.
    bool makeRoom(Connection& reader, std::size_t wanted);

    std::unique_ptr<Store> store_;
    const std::size_t maxUnsentBytes_;
    const std::size_t watermark_;
    const std::size_t maxConnections_;
    const std::size_t maxPendingRequestBytes_;
    const std::uint64_t ownUid_;  // the only user served
    platform::Logger log_{"com.quorvane.drive.host", "host"};
    std::filesystem::path providerPath_, overlayPath_;
    std::vector<std::filesystem::path> bound_;  // socket files this host made
    int providerFd_ = -1, overlayFd_ = -1;      // accept queue only
    int reserveFd_ = -1;                        // accept queue only
    std::unique_ptr<platform::ReadSource> providerSource_, overlaySource_;
    std::atomic<std::uint64_t> activity_{0};  // stamps requests, so idleness is an order
    std::atomic<std::size_t> peakUnsent_{0};
    std::atomic<std::uint64_t> evicted_{0}, cutOff_{0}, overBudget_{0}, refused_{0};
    std::atomic<std::size_t> pendingRequestBytes_{0}, peakPendingRequestBytes_{0};
    std::atomic<std::size_t> waitingCount_{0};  // waitingForRoom_.size(), read without the lock
    std::mutex mutex_;  // guards connections_, leaving_, waitingForRoom_ and stopped_
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::shared_ptr<Connection>> leaving_;       // evicted, their close still to run
    std::vector<std::weak_ptr<Connection>> waitingForRoom_;  // readers waiting for room
    bool stopped_ = false;
    std::mutex lookMutex_;    // held through each look at the mounts
    std::mutex mountsMutex_;  // guards mounts_
    std::vector<qeldrive::MountedDomain> mounts_;
    int mountWatchFd_ = -1;  // mount queue only
    std::unique_ptr<platform::ReadSource> mountSource_;
    std::atomic<bool> stopping_{false};
    // Declared last: released first, it runs what was submitted while the fields above live.
    platform::SerialQueue acceptQueue_{"com.quorvane.drive.host.accept"};
    platform::SerialQueue mountQueue_{"com.quorvane.drive.host.mounts"};
};

}  // namespace qelhost
