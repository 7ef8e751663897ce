#include "qelhost/host.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/foundation.h"
#include "platform/socket.h"
#include "wirejson/lines.h"
#include "wirejson/writer.h"

namespace qelhost {

namespace fs = std::filesystem;
namespace posix = platform::posix;

// One client connection. Its state is touched on `queue` only, but for the atomics, which other
// threads read (broadcasts, the accept queue choosing a connection to close, stats).
struct Host::Connection : std::enable_shared_from_this<Connection> {
    Connection(Host& host, Kind kind, int fd, std::uint64_t number, std::uint64_t stamp)
        : host(host),
          kind(kind),
          fd(fd),
          splitter(kind == Kind::provider ? maxRequestLineBytes : maxOverlayRequestLineBytes, 0),
          lastRequest(stamp),
          queue(std::string("com.quorvane.drive.host.") +
                (kind == Kind::provider ? "provider." : "overlay.") + std::to_string(number)) {}

    const char* name() const { return kind == Kind::provider ? "provider" : "overlay"; }

    // Queue only: starts reading.
    void open() {
        readSource = std::make_unique<platform::ReadSource>(fd, queue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->readable();
        });
        writeSource = std::make_unique<platform::WriteSource>(fd, queue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->writable();
        });
        readSource->resume();
    }

    static constexpr std::size_t readBytes = 65536;

    // The most one read can add to what this connection holds: the unfinished line's buffer
    // growing to take it (as std::string grows, to at least twice its capacity), and the lines it
    // completes copied out of that buffer.
    std::size_t readReservation() const {
        const std::size_t size = splitter.pending().size(), room = splitter.capacity();
        const std::size_t need = size + readBytes;
        const std::size_t grown = need <= room ? room : std::max(need, 2 * room);
        return grown - room + need;
    }

    // Queue only. Sets what this connection holds against the host's bound to what it holds now.
    void account() {
        if (fd < 0) return;
        const std::size_t now = splitter.capacity() + backlogBytes;
        const std::size_t before = held.exchange(now);
        if (now > before) {
            host.pendingRequestBytes_ += now - before;
            host.notePendingPeak();
        } else if (now < before) {
            host.releaseRequestBytes(before - now);
        }
    }

    // Queue only.
    void readable() {
        if (fd < 0 || waitingForRoom) return;
        const std::size_t reserve = readReservation();
        if (!host.reserveRequestBytes(reserve)) {
            if (host.makeRoom(*this, reserve)) {
                closeOverBudget(reserve);
            } else if (fd >= 0 && waitingForRoom) {
                updateReading();
            }
            return;
        }
        held += reserve;
        char buffer[readBytes];
        const ssize_t n = posix::readSome(fd, buffer, sizeof buffer);
        if (n < 0 && posix::wouldBlock()) {
            account();
            return;
        }
        if (n < 0) {
            close();
            return;
        }
        if (n == 0) {
            // The client sends no more; what it was answered still goes out.
            readSource->cancel();
            inputEnded = true;
            account();
            if (output.empty() && awaiting == 0) close();
            return;
        }
        auto lines = splitter.push(std::string_view(buffer, std::size_t(n)));
        if (!lines) {
            host.log_.error("request too long; closing the connection");
            close();
            return;
        }
        for (auto& line : *lines) {
            backlogBytes += line.size();
            backlog.push_back(std::move(line));
        }
        // After a long line the buffer would stay as large as it was.
        splitter.releaseCapacity(retainedRequestBytes);
        handleBacklog();
    }

    // Queue only: reads while neither held back nor waiting for room.
    void updateReading() {
        if (fd < 0 || inputEnded || !readSource) return;
        if (heldBack || waitingForRoom) {
            readSource->suspend();
        } else {
            readSource->resume();
        }
    }

    // Queue only: room may have come free since this connection began to wait.
    void mayGoOn() {
        if (!waitingForRoom) return;
        waitingForRoom = false;
        updateReading();
    }

    // Queue only: closed to keep unfinished requests under the host's bound.
    void closeOverBudget(std::size_t wanted) {
        if (fd < 0) return;
        ++host.overBudget_;
        host.log_.error(
            "unfinished requests of all connections would pass %{public}zu bytes; closing the "
            "%{public}s connection holding the most (%{public}zu bytes)",
            host.maxPendingRequestBytes_, name(), held.load() + wanted);
        close();
    }

    // Queue only. Requests are handled while the client takes what it is sent; past the
    // watermark the rest wait, and so does reading, until it has taken enough.
    void handleBacklog() {
        while (fd >= 0 && !backlog.empty()) {
            if (output.size() > host.watermark_ || awaiting >= maxAwaitedReplies) {
                if (!heldBack) {
                    heldBack = true;
                    updateReading();
                }
                account();
                return;
            }
            const std::string line = std::move(backlog.front());
            backlog.pop_front();
            backlogBytes -= line.size();
            host.handleLine(*this, line);
        }
        if (fd >= 0 && heldBack) {
            heldBack = false;
            updateReading();
        }
        account();
    }

    // Queue only: a reply or an event, after everything sent before it.
    void send(std::string line) {
        if (fd < 0) return;
        if (output.size() + inFlight.load() + line.size() > host.maxUnsentBytes_) {
            cutOff();
            return;
        }
        written(output.write(fd, std::move(line)));
    }

    // Queue only.
    void writable() {
        if (fd < 0) return;
        written(output.flush(fd));
        if (fd >= 0 && heldBack && output.size() <= host.watermark_) handleBacklog();
    }

    // Queue only.
    void written(posix::OutputBuffer::Result result) {
        switch (result) {
            case posix::OutputBuffer::Result::drained:
                writeSource->suspend();
                break;
            case posix::OutputBuffer::Result::pending:
                writeSource->resume();
                break;
            case posix::OutputBuffer::Result::failed:
                close();
                return;
        }
        unsent = output.size();
        host.noteUnsent(output.size());
        if (inputEnded && output.empty() && awaiting == 0) close();
    }

    // Queue only: a reply the store made elsewhere (a fetch's copy), in the order they are done.
    void answered(std::string line) {
        --awaiting;
        if (fd < 0) return;
        send(std::move(line));
        if (fd >= 0 && heldBack && output.size() <= host.watermark_) handleBacklog();
        if (fd >= 0 && inputEnded && output.empty() && awaiting == 0) close();
    }

    // Queue only.
    void noteRequest() {
        spoke = true;
        lastRequest = ++host.activity_;
    }

    // Any thread: an event, written on the queue after what was queued before it. Events cannot be
    // held back like replies, so one that would take the unsent output past the bound ends the
    // connection instead.
    void push(std::string line) {
        if (cuttingOff) return;
        const std::size_t size = line.size();
        if (inFlight.fetch_add(size) + size + unsent.load() > host.maxUnsentBytes_) {
            inFlight.fetch_sub(size);
            if (!cuttingOff.exchange(true)) {
                queue.async([weak = weak_from_this()] {
                    if (auto self = weak.lock()) self->cutOff();
                });
            }
            return;
        }
        queue.async([self = shared_from_this(), size, line = std::move(line)]() mutable {
            self->inFlight.fetch_sub(size);
            self->send(std::move(line));
        });
    }

    // Queue only.
    void cutOff() {
        if (fd < 0) return;
        ++host.cutOff_;
        host.log_.error(
            "a client is not taking what it is sent (%{public}zu bytes unsent); closing "
            "its %{public}s connection",
            output.size(), name());
        close();
    }

    // Queue only. The host forgets the connection afterwards.
    void close() {
        if (readSource) readSource->cancel();
        if (writeSource) writeSource->cancel();
        output.clear();
        backlog.clear();
        backlogBytes = 0;
        splitter = wirejson::LineSplitter(splitter.limit(), 0);
        unsent = 0;
        heldBack = false;
        waitingForRoom = false;
        if (const std::size_t was = held.exchange(0); was > 0) host.releaseRequestBytes(was);
        if (fd < 0) return;
        posix::closeFd(fd);
        fd = -1;
        closed = true;
        host.log_.info(kind == Kind::provider ? "provider connection closed"
                                              : "overlay connection closed");
        host.forget(shared_from_this());
    }

    Host& host;
    const Kind kind;
    int fd;
    wirejson::LineSplitter splitter;
    std::deque<std::string> backlog;  // request lines read and not yet handled
    std::size_t backlogBytes = 0;     // their bytes
    bool waitingForRoom = false;      // not reading until the host's bound has room
    posix::OutputBuffer output;
    std::unique_ptr<platform::ReadSource> readSource;
    std::unique_ptr<platform::WriteSource> writeSource;  // resumed while output holds bytes
    bool inputEnded = false;
    std::size_t awaiting = 0;  // requests whose replies are made elsewhere, not yet sent
    std::atomic<bool> heldBack{false};
    std::atomic<bool> subscribed{false};
    std::atomic<bool> spoke{false};  // has sent a request
    std::atomic<std::uint64_t> lastRequest;
    std::atomic<std::size_t> unsent{0};    // output.size(), for other threads
    std::atomic<std::size_t> inFlight{0};  // bytes of events on their way to the queue
    std::atomic<bool> cuttingOff{false};
    std::atomic<bool> closed{false};
    // Counted against the host's bound: the splitter's capacity, backlogBytes, and what a read
    // under way has set aside. Set on the queue, read by others choosing whom to close.
    std::atomic<std::size_t> held{0};
    std::atomic<bool> closingOverBudget{false};  // told to close to make room
    // Declared last: released first, its thread ends before the fields above go.
    platform::SerialQueue queue;
};

namespace {

std::atomic<std::uint64_t> connectionNumber{0};

}  // namespace

Host::Host(std::unique_ptr<Store> store, std::size_t maxUnsentBytes, std::size_t maxConnections,
           std::size_t maxPendingRequestBytes)
    : store_(std::move(store)),
      maxUnsentBytes_(maxUnsentBytes),
      watermark_(std::min(outputWatermarkBytes, maxUnsentBytes / 2)),
      maxConnections_(maxConnections),
      maxPendingRequestBytes_(maxPendingRequestBytes),
      ownUid_(posix::effectiveUid()) {
    reserveFd_ = posix::openReserveDescriptor();
}

std::unique_ptr<Host> Host::start(StoreConfig config, std::string* error,
                                  std::size_t maxUnsentBytes, std::size_t maxConnections,
                                  std::size_t maxPendingRequestBytes) {
    auto store = Store::open(std::move(config), error);
    if (!store) return nullptr;
    std::unique_ptr<Host> host(
        new Host(std::move(store), maxUnsentBytes, maxConnections, maxPendingRequestBytes));
    const fs::path container = host->store_->config().container;
    std::error_code ec;
    fs::create_directories(container, ec);
    // Before the sockets open, so no change made by an early client goes unannounced.
    host->store_->setChangeListener([h = host.get()](const StateList& changes) {
        // Encoding a large subtree's paths is work for nobody while no Finder listens.
        if (!h->anySubscriber()) return;
        for (const auto& line : changedEventLines(h->withMounts(changes)))
            h->broadcast(line);
    });
    host->providerPath_ = container / providerSocketName;
    host->overlayPath_ = container / overlaySocketName;
    // Another host still serving this container may be in the middle of an upload or a removal:
    // what was left behind is cleared only when none answers.
    auto answered = [](const fs::path& path) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec)) && !posix::isStaleSocket(path.string());
    };
    if (!answered(host->providerPath_) && !answered(host->overlayPath_)) {
        host->store_->clearLeftovers();
    }
    if (!host->listen(Kind::provider, host->providerPath_, error) ||
        !host->listen(Kind::overlay, host->overlayPath_, error)) {
        host->stop();
        return nullptr;
    }
    host->watchMounts();
    host->log_.info("serving %{public}s", container.string());
    return host;
}

// ---- Where the domains are mounted ----

void Host::watchMounts() {
    const fs::path container = store_->config().container;
    if (auto refused = platform::preparePrivateFolder(qeldrive::mountedFolder(container)))
        log_.error("cannot watch where the domains are mounted: %{public}s", *refused);
    mountQueue_.sync([this, container] {
        mountWatchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mountWatchFd_ < 0) return;
        if (::inotify_add_watch(mountWatchFd_, qeldrive::mountedFolder(container).c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                    IN_CLOSE_WRITE | IN_DONT_FOLLOW | IN_ONLYDIR) < 0)
            return;
        mountSource_ = std::make_unique<platform::ReadSource>(mountWatchFd_, mountQueue_, [this] {
            alignas(inotify_event) char buffer[4096];
            while (::read(mountWatchFd_, buffer, sizeof buffer) > 0) {
            }
            lookAtMounts();
        });
        mountSource_->resume();
    });
    // The periodic look: it keeps itself going until the host stops.
    struct Look {
        static void after(Host* h) {
            h->mountQueue_.asyncAfter(mountLookSeconds, [h] {
                if (h->stopping_) return;
                h->lookAtMounts();
                after(h);
            });
        }
    };
    mountQueue_.async([this] { lookAtMounts(); });
    Look::after(this);
}

void Host::lookAtMounts() {
    // One look at a time, so the roots told last are the ones found last.
    std::lock_guard look(lookMutex_);
    auto now = qeldrive::mountedDomains(store_->config().container);
    {
        std::lock_guard lock(mountsMutex_);
        if (now == mounts_) return;
        mounts_ = std::move(now);
    }
    log_.info("roots now %{public}s", [&] {
        std::string all;
        for (const auto& r : roots())
            all += (all.empty() ? "" : ", ") + r;
        return all;
    }());
    broadcast(rootsEventLine(roots(), true));
}

std::vector<qeldrive::MountedDomain> Host::mounts() {
    std::lock_guard lock(mountsMutex_);
    return mounts_;
}

// The drive folder, where the host's files are, and every folder a domain is mounted at, where
// the user browses them.
std::vector<std::string> Host::roots() {
    std::vector<std::string> out = {store_->driveRoot().string()};
    for (const auto& m : mounts()) {
        if (std::find(out.begin(), out.end(), m.folder.string()) == out.end())
            out.push_back(m.folder.string());
    }
    return out;
}

namespace {

// The part of `path` beneath `folder`: "" for the folder itself, none outside it.
std::optional<std::string_view> beneath(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return std::nullopt;
    path.remove_prefix(folder.size());
    if (path.empty()) return path;
    if (path.front() != '/') return std::nullopt;
    return path;
}

}  // namespace

std::vector<std::string> Host::inDrive(const std::vector<std::string>& paths) {
    const auto mounted = mounts();
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        std::string translated = p;
        for (const auto& m : mounted) {
            if (auto rest = beneath(p, m.folder.native())) {
                translated = (store_->driveRoot() / m.domain).string() + std::string(*rest);
                break;
            }
        }
        out.push_back(std::move(translated));
    }
    return out;
}

StateList Host::withMounts(const StateList& changes) {
    const auto mounted = mounts();
    if (mounted.empty()) return changes;
    StateList out = changes;
    for (const auto& m : mounted) {
        const std::string domainFolder = (store_->driveRoot() / m.domain).string();
        for (const auto& [path, state] : changes) {
            if (auto rest = beneath(path, domainFolder))
                out[m.folder.string() + std::string(*rest)] = state;
        }
    }
    return out;
}

Host::~Host() {
    stop();
}

bool Host::listen(Kind kind, const fs::path& path, std::string* error) {
    const std::string p = path.string();
    if (p.size() > posix::maxSocketPathBytes) {
        if (error) *error = "socket path too long: " + p;
        return false;
    }
    if (posix::isStaleSocket(p)) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    int fd = posix::listenPath(p);
    if (fd < 0) {
        if (error) *error = "cannot listen at " + p + " (is another host running?)";
        return false;
    }
    bound_.push_back(path);
    acceptQueue_.sync([&] {
        auto source = std::make_unique<platform::ReadSource>(fd, acceptQueue_,
                                                             [this, kind] { accept(kind); });
        source->resume();
        if (kind == Kind::provider) {
            providerFd_ = fd;
            providerSource_ = std::move(source);
        } else {
            overlayFd_ = fd;
            overlaySource_ = std::move(source);
        }
    });
    return true;
}

// Out of descriptors, the pending connection can be neither taken nor left (the listening source
// would fire again at once): the reserve descriptor makes room to accept it and close it.
void Host::dropPending(int listenFd) {
    log_.error("out of descriptors; refusing a connection");
    if (reserveFd_ >= 0) posix::closeFd(reserveFd_);
    int fd = posix::acceptConnection(listenFd);
    if (fd >= 0) posix::closeFd(fd);
    reserveFd_ = posix::openReserveDescriptor();
}

void Host::accept(Kind kind) {
    const int listenFd = kind == Kind::provider ? providerFd_ : overlayFd_;
    auto accepted = posix::acceptStream(listenFd);
    if (accepted.outOfDescriptors) {
        dropPending(listenFd);
        return;
    }
    const int fd = accepted.fd;
    if (fd < 0) return;
    // Before it can take a slot: another user's process is neither served nor makes room.
    if (const auto peer = posix::peerUid(fd); !peer || std::uint64_t(*peer) != ownUid_) {
        ++refused_;
        log_.error("refused a %{public}s connection from another user (uid %{public}s)",
                   kind == Kind::provider ? "provider" : "overlay",
                   peer ? std::to_string(*peer) : std::string("unknown"));
        posix::closeFd(fd);
        return;
    }
    std::shared_ptr<Connection> victim;
    {
        // Only this queue adds connections, so the count cannot grow past the check.
        std::lock_guard lock(mutex_);
        // Closed ones whose forget() has not run yet hold no slot.
        std::erase_if(connections_, [](const auto& c) { return c->closed.load(); });
        if (!stopped_ && connections_.size() >= maxConnections_) {
            victim = evictionCandidate();
            if (victim) {
                std::erase(connections_, victim);
                leaving_.push_back(victim);
            }
        }
        if (stopped_ || connections_.size() >= maxConnections_) {
            if (!stopped_) log_.error("no connection slots; refusing a connection");
            posix::closeFd(fd);
            return;
        }
    }
    if (victim) {
        // Refusing instead would let connections that never go away lock the extensions out.
        ++evicted_;
        log_.error(
            "all %{public}zu connection slots taken; closing the %{public}s connection "
            "idle longest%{public}s",
            maxConnections_, victim->name(), victim->spoke ? "" : " (it never sent a request)");
        victim->queue.async([weak = std::weak_ptr<Connection>(victim)] {
            if (auto v = weak.lock()) v->close();
        });
    }
    if (!posix::setNonBlocking(fd)) {
        log_.error("cannot make a connection non-blocking; closing it");
        posix::closeFd(fd);
        return;
    }
    posix::setNoSigPipe(fd);
    std::shared_ptr<Connection> c;
    try {
        c = std::make_shared<Connection>(*this, kind, fd, ++connectionNumber, ++activity_);
    } catch (const std::exception& e) {
        // No thread or descriptors left for its queue: this connection goes, the others stay.
        log_.error("cannot serve a connection: %{public}s", std::string(e.what()));
        posix::closeFd(fd);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            posix::closeFd(fd);
            c->fd = -1;
            return;
        }
        connections_.push_back(c);
    }
    c->queue.sync([c] { c->open(); });
    log_.info(kind == Kind::provider ? "provider connection" : "overlay connection");
}

// The connection idle longest, first among those that never sent a request: a flood of silent
// connections then cannot push out an extension that has spoken and is merely quiet.
std::shared_ptr<Host::Connection> Host::evictionCandidate() {
    std::shared_ptr<Connection> best;
    std::pair<bool, std::uint64_t> bestKey;
    for (const auto& c : connections_) {
        const std::pair<bool, std::uint64_t> key(c->spoke.load(), c->lastRequest.load());
        if (!best || key < bestKey) {
            best = c;
            bestKey = key;
        }
    }
    return best;
}

void Host::forget(const std::shared_ptr<Connection>& c) {
    // The last reference goes on the accept queue, so no connection's queue is released by its
    // own thread.
    acceptQueue_.async([this, c] {
        std::lock_guard lock(mutex_);
        std::erase(connections_, c);
        std::erase(leaving_, c);
    });
}

std::size_t Host::connections() {
    acceptQueue_.sync([] {});
    std::lock_guard lock(mutex_);
    return connections_.size();
}

Host::Stats Host::stats() {
    acceptQueue_.sync([] {});
    Stats s;
    std::lock_guard lock(mutex_);
    s.connections = connections_.size();
    for (const auto& c : connections_) {
        if (c->heldBack) ++s.heldBack;
    }
    s.peakUnsent = peakUnsent_;
    s.evicted = evicted_;
    s.cutOff = cutOff_;
    s.pendingRequestBytes = pendingRequestBytes_;
    s.peakPendingRequestBytes = peakPendingRequestBytes_;
    s.overBudget = overBudget_;
    s.refused = refused_;
    return s;
}

bool Host::reserveRequestBytes(std::size_t bytes) {
    std::size_t now = pendingRequestBytes_.load();
    do {
        if (bytes > maxPendingRequestBytes_ || now > maxPendingRequestBytes_ - bytes) return false;
    } while (!pendingRequestBytes_.compare_exchange_weak(now, now + bytes));
    notePendingPeak();
    return true;
}

void Host::notePendingPeak() {
    const std::size_t now = pendingRequestBytes_.load();
    std::size_t peak = peakPendingRequestBytes_.load();
    while (now > peak && !peakPendingRequestBytes_.compare_exchange_weak(peak, now)) {
    }
}

void Host::releaseRequestBytes(std::size_t bytes) {
    pendingRequestBytes_ -= bytes;
    // Read after the release: a reader that registers meanwhile looks at the room itself.
    if (waitingCount_.load() > 0) wakeWaiters();
}

void Host::wakeWaiters() {
    std::vector<std::weak_ptr<Connection>> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waitingForRoom_);
        waitingCount_ = 0;
    }
    for (const auto& weak : waiting) {
        if (auto c = weak.lock(); c && !c->closed) {
            c->queue.async([weak] {
                if (auto self = weak.lock()) self->mayGoOn();
            });
        }
    }
}

bool Host::makeRoom(Connection& reader, std::size_t wanted) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        std::size_t most = reader.held.load() + wanted;
        // A connection already told to close that still holds bytes: the reader waits for those
        // before anyone else goes.
        bool freeing = false;
        for (const auto& c : connections_) {
            if (c.get() == &reader || c->closed) continue;
            const std::size_t held = c->held.load();
            if (c->closingOverBudget) {
                freeing = freeing || held > 0;
            } else if (held > most) {
                most = held;
                victim = c;
            }
        }
        if (freeing) {
            victim.reset();
        } else if (!victim) {
            return true;
        } else {
            victim->closingOverBudget = true;
        }
        reader.waitingForRoom = true;
        waitingForRoom_.push_back(reader.weak_from_this());
        ++waitingCount_;
    }
    if (victim) {
        victim->queue.async([weak = std::weak_ptr<Connection>(victim)] {
            if (auto v = weak.lock()) v->closeOverBudget(0);
        });
    }
    // Room that came free before the reader was on the list would wake nobody.
    if (const std::size_t now = pendingRequestBytes_.load();
        now <= maxPendingRequestBytes_ && maxPendingRequestBytes_ - now >= wanted) {
        wakeWaiters();
    }
    return false;
}

void Host::noteUnsent(std::size_t bytes) {
    std::size_t peak = peakUnsent_.load();
    while (bytes > peak && !peakUnsent_.compare_exchange_weak(peak, bytes)) {
    }
}

bool Host::anySubscriber() {
    std::lock_guard lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->kind == Kind::overlay && c->subscribed; });
}

void Host::broadcast(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        if (c->kind == Kind::overlay && c->subscribed) c->push(line);
    }
}

void Host::reload() {
    // Under the store's lock: no `changed` of the new state can go out before the reset.
    store_->reload([this] { broadcast(resetEventLine()); });
}

void Host::stop() {
    std::vector<std::shared_ptr<Connection>> all;
    stopping_ = true;
    mountQueue_.sync([this] {
        mountSource_.reset();
        if (mountWatchFd_ >= 0) posix::closeFd(mountWatchFd_);
        mountWatchFd_ = -1;
    });
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    acceptQueue_.sync([this] {
        for (auto* source : {&providerSource_, &overlaySource_}) {
            if (*source) (*source)->cancel();
            source->reset();
        }
        for (int* fd : {&providerFd_, &overlayFd_, &reserveFd_}) {
            if (*fd >= 0) posix::closeFd(*fd);
            *fd = -1;
        }
    });
    // Only the files this host bound: a host that failed to start leaves another's alone.
    std::error_code ec;
    for (const auto& path : bound_)
        fs::remove(path, ec);
    {
        std::lock_guard lock(mutex_);
        all.swap(connections_);
        all.insert(all.end(), leaving_.begin(), leaving_.end());
        leaving_.clear();
    }
    // No queue waits for its client, so each closes at once whatever its client does.
    for (const auto& c : all)
        c->queue.sync([c] { c->close(); });
    acceptQueue_.sync([] {});  // lets pending forget() calls finish before the connections go
    all.clear();
    log_.info("stopped");
}

void Host::handleLine(Connection& c, const std::string& line) {
    if (c.kind == Kind::provider) {
        handleProvider(c, line);
    } else {
        handleOverlay(c, line);
    }
}

void Host::handleProvider(Connection& c, const std::string& line) {
    auto decoded = decodeProviderRequest(line);
    if (decoded.request || decoded.badId) c.noteRequest();
    if (decoded.request) {
        // What takes long is done elsewhere and answered when done: the client's other requests
        // are not held up behind it.
        auto reply = store_->handle(
            *decoded.request, [weak = c.weak_from_this()](providerkit::ProviderReply done) {
                auto self = weak.lock();
                if (!self) return;
                self->queue.async([self, line = providerReplyLine(done)]() mutable {
                    self->answered(std::move(line));
                });
            });
        if (reply) {
            c.send(providerReplyLine(*reply));
        } else {
            ++c.awaiting;
        }
    } else if (decoded.badId) {
        auto reply = providerkit::ProviderReply::failure(providerkit::ProviderFailure::invalid);
        reply.id = decoded.badId;
        c.send(providerReplyLine(reply));
    } else {
        log_.info("skipped a provider line that is not a request");
    }
}

void Host::handleOverlay(Connection& c, const std::string& line) {
    auto decoded = decodeOverlayRequest(line);
    if (decoded.request || decoded.badId) c.noteRequest();
    if (!decoded.request) {
        if (decoded.badId) {
            OverlayReply refusal;
            refusal.id = *decoded.badId;
            c.send(overlayReplyLine(refusal));
        } else {
            log_.info("skipped an overlay line that is not a request");
        }
        return;
    }
    const overlaykit::Request& r = *decoded.request;
    OverlayReply reply;
    reply.id = r.id;
    if (r.op == "hello") {
        reply.ok = r.version == overlaykit::protocolVersion;
        c.send(overlayReplyLine(reply));
    } else if (r.op == "subscribe") {
        // Subscribed before the first event is written: a change made meanwhile is queued behind
        // these lines rather than lost.
        // Where the domains are mounted as of now: told to the others, if it changed, before this
        // one is subscribed, so it has the roots once.
        lookAtMounts();
        c.subscribed = true;
        reply.ok = true;
        c.send(overlayReplyLine(reply));
        c.send(labelsEventLine(Store::labels()));
        c.send(rootsEventLine(roots(), true));
    } else if (r.op == "states" && r.paths) {
        // Answered for the paths as asked, whichever root they are beneath.
        const auto asked = std::min(r.paths->size(), overlaykit::maxPathsPerRequest);
        const std::vector<std::string> paths(r.paths->begin(), r.paths->begin() + asked);
        const auto translated = inDrive(paths);
        const StateList found = store_->states(translated);
        StateList states;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto it = found.find(translated[i]);
            states[paths[i]] = it == found.end() ? std::nullopt : it->second;
        }
        for (const auto& line : statesReplyLines(r.id, states))
            c.send(line);
    } else if (r.op == "action" && r.action && r.paths) {
        reply.ok = store_->overlayAction(*r.action, inDrive(*r.paths));
        c.send(overlayReplyLine(reply));
    } else {
        c.send(overlayReplyLine(reply));
    }
}

}  // namespace qelhost
