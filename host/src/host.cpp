#include "qelhost/host.h"

#include "platform/socket.h"
#include "wirejson/lines.h"
#include "wirejson/writer.h"

namespace qelhost {

namespace fs = std::filesystem;
namespace posix = platform::posix;

// One client connection. Reading, answering and writing happen on `queue`; `fd` is closed there
// too, under `fdMutex`, so that another thread may interrupt a blocked write in the meantime.
struct Host::Connection : std::enable_shared_from_this<Connection> {
    Connection(Host& host, Kind kind, int fd, std::uint64_t number, int maxQueued)
        : host(host),
          kind(kind),
          maxQueued(maxQueued),
          fd(fd),
          splitter(kind == Kind::provider ? maxRequestLineBytes : maxOverlayRequestLineBytes, 0),
          queue(std::string("com.quorvane.drive.host.") +
                (kind == Kind::provider ? "provider." : "overlay.") + std::to_string(number)) {}

    // Queue only.
    void write(const std::string& line) {
        if (fd < 0) return;
        if (!posix::writeAll(fd, line)) close();
    }
    // Queue only. The host forgets the connection afterwards.
    void close() {
        if (source) source->cancel();
        {
            std::lock_guard lock(fdMutex);
            if (fd < 0) return;
            posix::closeFd(fd);
            fd = -1;
        }
        host.log_.info(kind == Kind::provider ? "provider connection closed"
                                              : "overlay connection closed");
        host.forget(shared_from_this());
    }
    // Any thread: makes a blocked write return and the next read end the connection.
    void interrupt() {
        std::lock_guard lock(fdMutex);
        if (fd >= 0) posix::shutdownStream(fd);
    }
    // Any thread: writes `line` on the connection's queue, after what was queued before.
    void push(std::string line) {
        if (queued.fetch_add(1) >= maxQueued) {
            queued.fetch_sub(1);
            interrupt();
            return;
        }
        queue.async([self = shared_from_this(), line = std::move(line)] {
            self->queued.fetch_sub(1);
            self->write(line);
        });
    }

    Host& host;
    const Kind kind;
    const int maxQueued;
    int fd;  // written on the queue only, under fdMutex
    std::mutex fdMutex;
    wirejson::LineSplitter splitter;
    std::unique_ptr<platform::ReadSource> source;
    std::atomic<bool> subscribed{false};
    std::atomic<int> queued{0};
    // Declared last: released first, its thread ends before the fields above go.
    platform::SerialQueue queue;
};

namespace {

std::atomic<std::uint64_t> connectionNumber{0};

}  // namespace

Host::Host(std::unique_ptr<Store> store, int maxQueuedEvents, std::size_t maxConnections)
    : store_(std::move(store)), maxQueuedEvents_(maxQueuedEvents), maxConnections_(maxConnections) {
    reserveFd_ = posix::openReserveDescriptor();
}

std::unique_ptr<Host> Host::start(StoreConfig config, std::string* error, int maxQueuedEvents,
                                  std::size_t maxConnections) {
    auto store = Store::open(std::move(config), error);
    if (!store) return nullptr;
    std::unique_ptr<Host> host(new Host(std::move(store), maxQueuedEvents, maxConnections));
    const fs::path container = host->store_->config().container;
    std::error_code ec;
    fs::create_directories(container, ec);
    // Before the sockets open, so no change made by an early client goes unannounced.
    host->store_->setChangeListener([h = host.get()](const StateList& changes) {
        for (const auto& line : changedEventLines(changes))
            h->broadcast(line);
    });
    host->providerPath_ = container / providerSocketName;
    host->overlayPath_ = container / overlaySocketName;
    if (!host->listen(Kind::provider, host->providerPath_, error) ||
        !host->listen(Kind::overlay, host->overlayPath_, error)) {
        host->stop();
        return nullptr;
    }
    host->log_.info("serving %{public}s", container.string());
    return host;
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
    {
        // Only this queue adds connections, so the count cannot grow past the check.
        std::lock_guard lock(mutex_);
        if (stopped_ || connections_.size() >= maxConnections_) {
            if (!stopped_) log_.error("too many connections; refusing one");
            posix::closeFd(fd);
            return;
        }
    }
    posix::setNoSigPipe(fd);
    std::shared_ptr<Connection> c;
    try {
        c = std::make_shared<Connection>(*this, kind, fd, ++connectionNumber, maxQueuedEvents_);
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
    c->queue.sync([this, c] {
        c->source = std::make_unique<platform::ReadSource>(
            c->fd, c->queue, [this, weak = std::weak_ptr<Connection>(c)] {
                auto self = weak.lock();
                if (!self || self->fd < 0) return;
                char buffer[65536];
                ssize_t n = posix::readSome(self->fd, buffer, sizeof buffer);
                if (n <= 0) {
                    self->close();
                    return;
                }
                auto lines = self->splitter.push(std::string_view(buffer, std::size_t(n)));
                if (!lines) {
                    log_.error("request too long; closing the connection");
                    self->close();
                    return;
                }
                for (const auto& line : *lines) {
                    if (self->fd < 0) break;
                    handleLine(*self, line);
                }
            });
        c->source->resume();
    });
    log_.info(kind == Kind::provider ? "provider connection" : "overlay connection");
}

void Host::forget(const std::shared_ptr<Connection>& c) {
    // The last reference goes on the accept queue, so no connection's queue is released by its
    // own thread.
    acceptQueue_.async([this, c] {
        std::lock_guard lock(mutex_);
        std::erase(connections_, c);
    });
}

std::size_t Host::connections() {
    acceptQueue_.sync([] {});
    std::lock_guard lock(mutex_);
    return connections_.size();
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
    }
    for (const auto& c : all) {
        c->interrupt();
        c->queue.sync([c] { c->close(); });
    }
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
    if (decoded.request) {
        c.write(providerReplyLine(store_->handle(*decoded.request)));
    } else if (decoded.badId) {
        auto reply = providerkit::ProviderReply::failure(providerkit::ProviderFailure::invalid);
        reply.id = decoded.badId;
        c.write(providerReplyLine(reply));
    } else {
        log_.info("skipped a provider line that is not a request");
    }
}

void Host::handleOverlay(Connection& c, const std::string& line) {
    auto decoded = decodeOverlayRequest(line);
    if (!decoded.request) {
        if (decoded.badId) {
            OverlayReply refusal;
            refusal.id = *decoded.badId;
            c.write(overlayReplyLine(refusal));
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
        c.write(overlayReplyLine(reply));
    } else if (r.op == "subscribe") {
        // Subscribed before the first event is written: a change made meanwhile is queued behind
        // these lines rather than lost.
        c.subscribed = true;
        reply.ok = true;
        c.write(overlayReplyLine(reply));
        c.write(labelsEventLine(Store::labels()));
        c.write(rootsEventLine({store_->driveRoot().string()}, true));
    } else if (r.op == "states" && r.paths) {
        for (const auto& line : statesReplyLines(r.id, store_->states(*r.paths)))
            c.write(line);
    } else if (r.op == "action" && r.action && r.paths) {
        reply.ok = store_->overlayAction(*r.action, *r.paths);
        c.write(overlayReplyLine(reply));
    } else {
        c.write(overlayReplyLine(reply));
    }
}

}  // namespace qelhost
