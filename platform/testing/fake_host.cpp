/*
 * Runs a scripted server on a Unix socket inside the test process, with a temporary directory and
 * a probe for a listening socket beside it. Accepting and reading happen on queue_, which also
 * guards the connection list and the responder; replies and connection closes go through writer_,
 * so a close cannot overtake a write queued earlier. What a test waits for is kept under mutex_
 * and announced through changed_. Tasks on queue_ may wait for writer_, but writer_ tasks never
 * wait for queue_, which keeps the two from deadlocking.
 */
#include "fake_host.h"

#include "platform/files_posix.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/socket.h"

namespace testsupport {

// Probes by really connecting, so a leftover socket file is not enough, and the host at `path`
// sees one extra short connection for a successful probe. A zero bound returns false without
// trying.
bool waitListening(const std::filesystem::path& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        auto c = platform::posix::connectStream(path.string());
        if (c.fd >= 0) {
            platform::posix::closeFd(c.fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace posix = platform::posix;

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "qd-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so `pattern` must be writable and holds the real
    // name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // Folders nested deeper than a path can name: removed by descriptor instead.
    auto parent = posix::Folder::openPath(path_.parent_path().string());
    parent.removeTree(path_.filename().string());
}

// Shared by connections_ and by queued writer tasks, so it outlives either. A closed connection
// stays in the list with fd -1.
struct FakeHost::Connection {
    int fd = -1;          // closed on the writer queue, after every write queued before
    std::string pending;  // host queue
    std::unique_ptr<platform::ReadSource> source;  // host queue
    bool reading = true;                           // host queue
    // Must come before the close is queued, so that the source never watches a descriptor that is
    // already closed. Repeating it is harmless.
    void stopReading() {
        if (source) source->cancel();
        source.reset();
        reading = false;
    }
};

FakeHost::FakeHost(std::string path) : path_(std::move(path)) {
    listenFd_ = posix::listenPath(path_);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen at " + path_);
    queue_.sync([this] {
        listenSource_ =
            std::make_unique<platform::ReadSource>(listenFd_, queue_, [this] { onAcceptable(); });
        listenSource_->resume();
    });
}

FakeHost::~FakeHost() {
    std::vector<std::shared_ptr<Connection>> all;
    queue_.sync([&] {
        for (auto& c : connections_)
            c->stopReading();
        all.swap(connections_);
        if (listenSource_) listenSource_->cancel();
        listenSource_.reset();
        if (listenFd_ >= 0) posix::closeFd(listenFd_);
        listenFd_ = -1;
    });
    // Reading has ended, so no new reply can be queued; this task takes its turn behind the writes
    // already waiting.
    writer_.sync([&] {
        for (auto& c : all) {
            if (c->fd >= 0) posix::closeFd(c->fd);
            c->fd = -1;
        }
    });
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void FakeHost::setResponder(std::function<std::string(const std::string&)> responder) {
    queue_.sync([&] { responder_ = std::move(responder); });
}

void FakeHost::onAcceptable() {
    int fd = posix::acceptConnection(listenFd_);
    if (fd < 0) return;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->source = std::make_unique<platform::ReadSource>(fd, queue_,
                                                       [this, weak = std::weak_ptr<Connection>(c)] {
                                                           // The connection owns the source and the source owns
                                                           // this handler; a strong pointer here would be a
                                                           // cycle that keeps the connection alive.
                                                           if (auto conn = weak.lock())
                                                               onReadable(conn);
                                                       });
    c->source->resume();
    connections_.push_back(c);
    {
        std::lock_guard lock(mutex_);
        ++accepted_;
        // The flag speaks of the newest connection, and that is now this one.
        newestClosed_ = false;
    }
    changed_.notify_all();
}

void FakeHost::onReadable(const std::shared_ptr<Connection>& c) {
    char buf[65536];
    ssize_t n = posix::readSome(c->fd, buf, sizeof buf);
    if (n <= 0) {
        // The end of an older connection must not satisfy waitPeerClosed.
        bool newest = !connections_.empty() && connections_.back() == c;
        c->stopReading();
        closeOnWriter(c);
        if (newest) {
            std::lock_guard lock(mutex_);
            newestClosed_ = true;
        }
        changed_.notify_all();
        return;
    }
    std::string_view bytes(buf, static_cast<std::size_t>(n));
    c->pending.append(bytes);
    std::vector<std::string> complete;
    // A line may span reads: with "ab" pending, reading "c\nde\nf" completes "abc" and "de" and
    // leaves "f" for the next read.
    for (std::size_t nl; (nl = c->pending.find('\n')) != std::string::npos;) {
        complete.push_back(c->pending.substr(0, nl));
        c->pending.erase(0, nl + 1);
    }
    {
        std::lock_guard lock(mutex_);
        received_.append(bytes);
        for (const auto& line : complete)
            lines_.push_back(line);
    }
    changed_.notify_all();
    // Runs after mutex_ is released, so a responder may call received() or connections(). A test
    // can therefore take a line before its reply is queued. An empty reply writes nothing.
    if (responder_) {
        for (const auto& line : complete) {
            std::string reply = responder_(line);
            if (!reply.empty()) write(c, std::move(reply));
        }
    }
}

void FakeHost::write(const std::shared_ptr<Connection>& c, std::string bytes) {
    writer_.async([c, bytes = std::move(bytes)] {
        // Checked when the task runs, not when it is queued: a write queued behind a close is
        // dropped.
        if (c->fd >= 0) posix::writeAll(c->fd, bytes);
    });
}

void FakeHost::closeOnWriter(const std::shared_ptr<Connection>& c) {
    writer_.async([c] {
        if (c->fd >= 0) posix::closeFd(c->fd);
        // Turns a second close into a no-op, as when closeConnection() follows the client's own
        // close.
        c->fd = -1;
    });
}

std::optional<std::string> FakeHost::nextLine(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::string FakeHost::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int FakeHost::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FakeHost::waitConnections(int count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return accepted_ >= count; });
}

bool FakeHost::waitPeerClosed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Only a read that ends sets the flag, so closeConnection() does not; it holds until the next
    // accept.
    return changed_.wait_for(lock, wait, [&] { return newestClosed_; });
}

void FakeHost::send(std::string bytes) {
    // Straight onto the writer queue, so the bytes go out before any reply the host makes to a
    // request the test sends afterwards.
    std::shared_ptr<Connection> newest;
    queue_.sync([&] {
        // Once reading has stopped on the newest connection, the bytes are silently dropped rather
        // than sent to an older one.
        if (!connections_.empty() && connections_.back()->reading) newest = connections_.back();
    });
    if (newest) write(newest, std::move(bytes));
}

void FakeHost::stopReading() {
    queue_.sync([this] {
        if (connections_.empty()) return;
        auto c = connections_.back();
        c->stopReading();  // or the host would take its own shutdown for the client's close
        // On writer_, the descriptor cannot be closed between the check and the shutdown.
        writer_.sync([&] {
            if (c->fd >= 0) posix::shutdownReading(c->fd);
        });
    });
}

void FakeHost::closeConnection() {
    queue_.sync([this] {
        if (connections_.empty()) return;
        connections_.back()->stopReading();
        closeOnWriter(connections_.back());
    });
    // An empty task waits out the close queued above, so the descriptor is closed on return.
    writer_.sync([] {});
}

// Connections already accepted carry on. The destructor repeats these steps, which the null and -1
// checks allow.
void FakeHost::stopListening() {
    queue_.sync([this] {
        if (listenSource_) listenSource_->cancel();
        listenSource_.reset();
        if (listenFd_ >= 0) posix::closeFd(listenFd_);
        listenFd_ = -1;
    });
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void FakeHost::flush() {
    // This order matters: read handlers on queue_ queue replies on writer_, so draining writer_
    // first could miss them.
    queue_.sync([] {});
    writer_.sync([] {});
}

}  // namespace testsupport
