#pragma once

// The reference host app: serves "provider.sock" and "overlay.sock" in the group container, for
// any number of connections at once, from one Store.
//
// Each connection has its own serial queue that reads, answers and writes; a client that stops
// reading therefore holds up only its own connection. Pushed overlay events are queued on each
// subscriber's queue; a subscriber that lets more than `maxQueuedEvents` of them pile up unwritten
// is cut off, so a client that stops reading cannot make the host hoard events for it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "qelhost/store.h"

namespace qelhost {

inline constexpr const char* providerSocketName = "provider.sock";
inline constexpr const char* overlaySocketName = "overlay.sock";
inline constexpr int defaultMaxQueuedEvents = 4096;
// Connections beyond this many are closed as soon as they are accepted: each one costs a thread
// and descriptors, and a client must not be able to exhaust them.
inline constexpr std::size_t defaultMaxConnections = 256;

class Host {
  public:
    // Opens the store and starts listening; none (with `error` set) when either fails. A socket
    // file left behind by a host that is gone is replaced; one that a running host answers on is
    // not.
    static std::unique_ptr<Host> start(StoreConfig config, std::string* error = nullptr,
                                       int maxQueuedEvents = defaultMaxQueuedEvents,
                                       std::size_t maxConnections = defaultMaxConnections);
    ~Host();  // stop()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Stops accepting, closes every connection and removes both socket files. Idempotent.
    void stop();
    // Reads the drive again and tells overlay subscribers to start over (`reset`).
    void reload();

    Store& store() { return *store_; }
    const std::filesystem::path& providerSocket() const { return providerPath_; }
    const std::filesystem::path& overlaySocket() const { return overlayPath_; }
    // The number of open connections, for tests and logs.
    std::size_t connections();

    enum class Kind { provider, overlay };
    struct Connection;

  private:
    Host(std::unique_ptr<Store> store, int maxQueuedEvents, std::size_t maxConnections);
    bool listen(Kind kind, const std::filesystem::path& path, std::string* error);
    void accept(Kind kind);
    void dropPending(int listenFd);
    void broadcast(const std::string& line);
    void forget(const std::shared_ptr<Connection>& c);
    void handleLine(Connection& c, const std::string& line);
    void handleProvider(Connection& c, const std::string& line);
    void handleOverlay(Connection& c, const std::string& line);

    std::unique_ptr<Store> store_;
    const int maxQueuedEvents_;
    const std::size_t maxConnections_;
    platform::Logger log_{"com.quorvane.drive.host", "host"};
    std::filesystem::path providerPath_, overlayPath_;
    std::vector<std::filesystem::path> bound_;  // socket files this host made
    int providerFd_ = -1, overlayFd_ = -1;      // accept queue only
    int reserveFd_ = -1;                        // accept queue only
    std::unique_ptr<platform::ReadSource> providerSource_, overlaySource_;
    std::mutex mutex_;  // guards connections_ and stopped_
    std::vector<std::shared_ptr<Connection>> connections_;
    bool stopped_ = false;
    // Declared last: released first, it runs what was submitted while the fields above live.
    platform::SerialQueue acceptQueue_{"com.quorvane.drive.host.accept"};
};

}  // namespace qelhost
