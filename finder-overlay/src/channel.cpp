#include "qelfinder/channel.h"

#include <array>
#include <cassert>
#include <utility>
#include <variant>

#include "platform/socket.h"

namespace qelfinder {

using overlaykit::LineBuffer;
namespace posix = platform::posix;

namespace {
constexpr std::size_t readChunkBytes = 16384;
}

std::shared_ptr<Channel> Channel::create(std::string path, std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<Channel>(new Channel(std::move(path), std::move(clock)));
}

Channel::Channel(std::string path, std::shared_ptr<platform::Clock> clock)
    : path_(std::move(path)), queue_("com.quorvane.drive.finder.channel", std::move(clock)) {}

Channel::~Channel() {
    // Only weak references are left (the read handler and a pending attempt), and they do
    // nothing now; the socket still has to go.
    closeSocket();
}

void Channel::start() {
    queue_.async([self = shared_from_this()] { self->connect(); });
}

void Channel::send(Builder builder) {
    // On the queue (onConnect, onMessage) write at once: a request queued by another thread while
    // connect() runs must not go out ahead of the greeting onConnect sends.
    if (queue_.isCurrent()) {
        write(std::move(builder));
        return;
    }
    queue_.async([self = shared_from_this(), builder = std::move(builder)]() mutable {
        self->write(std::move(builder));
    });
}

void Channel::inspect(platform::UniqueFunction<void(std::int64_t nextId, bool connected)> body) {
    queue_.sync([&] { body(nextId_, fd_ >= 0); });
}

void Channel::assertOnQueue() const {
    assert(queue_.isCurrent());
}

void Channel::connect() {
    assertOnQueue();
    // An attempt that finds the link up (a second start(), say) must not open another socket.
    if (fd_ >= 0) return;
    posix::Connected c = posix::connectStream(path_, true);
    switch (c.outcome) {
        case posix::ConnectOutcome::noSocket:
        case posix::ConnectOutcome::unreachable:
            retry();
            return;
        case posix::ConnectOutcome::pathTooLong:
            // A path that cannot be addressed never will be: no retry.
            log_.error("socket path too long");
            return;
        case posix::ConnectOutcome::connected:
            break;
    }
    fd_ = c.fd;
    backoff_.reset();
    // Nothing of a line cut short on the last connection may join this one's bytes.
    buffer_ = LineBuffer();
    source_ = std::make_unique<platform::ReadSource>(fd_, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readAvailable();
    });
    source_->resume();
    writeSource_ = std::make_unique<platform::WriteSource>(fd_, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeAvailable();
    });
    log_.info("connected");
    if (onConnect) onConnect();
}

void Channel::write(Builder builder) {
    assertOnQueue();
    // Requests are not kept for a later connection; the owner asks again on onConnect.
    if (fd_ < 0) return;
    const std::int64_t id = nextId_++;
    const std::optional<std::string> line = builder(id).line();
    if (!line) return;  // cannot be encoded; its id stays used
    if (output_.size() + line->size() > maxUnsentBytes) {
        // Once per stretch of not keeping up: a burst would otherwise log a line per request.
        if (!overflowing_) log_.error("host not reading; requests dropped");
        overflowing_ = true;
        return;
    }
    written(output_.write(fd_, std::move(*line)));
}

void Channel::writeAvailable() {
    assertOnQueue();
    if (fd_ < 0) return;
    written(output_.flush(fd_));
}

void Channel::written(posix::OutputBuffer::Result result) {
    if (!posix::followOutput(*writeSource_, result)) {
        drop();
        return;
    }
    if (output_.size() == 0) overflowing_ = false;
}

void Channel::readAvailable() {
    assertOnQueue();
    if (fd_ < 0) return;
    std::array<char, readChunkBytes> chunk;
    const ssize_t n = posix::readSome(fd_, chunk.data(), chunk.size());
    if (n < 0 && posix::wouldBlock()) return;
    if (n <= 0) {
        drop();
        return;
    }
    LineBuffer::Result result =
        buffer_.push(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    if (std::holds_alternative<LineBuffer::Failure>(result)) {
        log_.error("line too long");
        drop();
        return;
    }
    for (const std::string& line : std::get<LineBuffer::Lines>(result)) {
        std::optional<overlaykit::Message> message = overlaykit::decode(line);
        if (message && onMessage) onMessage(std::move(*message));
    }
}

void Channel::closeSocket() {
    if (source_) {
        source_->cancel();
        source_.reset();
    }
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
    output_.clear();
    overflowing_ = false;
    if (fd_ >= 0) {
        posix::closeFd(fd_);
        fd_ = -1;
    }
}

void Channel::drop() {
    assertOnQueue();
    closeSocket();
    log_.info("disconnected");
    if (onDisconnect) onDisconnect();
    retry();
}

void Channel::retry() {
    assertOnQueue();
    queue_.asyncAfter(backoff_.next(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connect();
    });
}

}  // namespace qelfinder
