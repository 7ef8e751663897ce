#include "qelfiles/client.h"

#include <cassert>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace qelfiles {

using providerkit::ProviderFailure;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;
using providerkit::ReplyBuffer;
namespace posix = platform::posix;

namespace {
constexpr std::size_t readChunkBytes = 65536;
}

std::shared_ptr<Client> Client::create(std::string path) {
    return std::shared_ptr<Client>(new Client(std::move(path)));
}

Client::Client(std::string path) : path_(std::move(path)) {}

Client::~Client() {
    // Released without close(): let go of the socket and still answer every waiting caller, on
    // the queue. Released by its own work, the client is on the queue already; otherwise the
    // queue runs the answers before it ends, which is before this destructor returns.
    closeSocket();
    if (waiting_.empty()) return;
    auto answer = [waiting = std::move(waiting_), log = log_]() mutable {
        log.info("dropped %{public}ld requests", static_cast<long>(waiting.size()));
        for (auto& entry : waiting) {
            entry.second(ProviderReply::failure(ProviderFailure::disconnected));
        }
    };
    if (queue_.isCurrent()) {
        answer();
    } else {
        queue_.async(std::move(answer));
    }
}

void Client::call(ProviderRequest request, Completion completion) {
    queue_.async([self = shared_from_this(), request = std::move(request),
                  completion = std::move(completion)]() mutable {
        self->send(std::move(request), std::move(completion));
    });
}

void Client::close() {
    queue_.async([self = shared_from_this()] { self->drop(); });
}

void Client::inspect(
    platform::UniqueFunction<void(std::int64_t nextId, std::size_t waiting, bool connected)> body) {
    queue_.sync([&] { body(nextId_, waiting_.size(), fd_ != -1); });
}

void Client::assertOnQueue() const {
    assert(queue_.isCurrent());
}

void Client::send(ProviderRequest request, Completion completion) {
    assertOnQueue();
    if (fd_ == -1) connect();
    if (fd_ == -1) {
        completion(ProviderReply::failure(ProviderFailure::disconnected));
        return;
    }
    request.id = nextId_++;
    std::optional<std::string> line = request.line();
    if (!line || line->size() > static_cast<std::size_t>(providerkit::maxRequestBytes)) {
        completion(ProviderReply::failure(ProviderFailure::invalid));
        return;
    }
    // Registered before the first byte goes out, so a failed write answers this request too.
    waiting_.emplace(request.id, std::move(completion));
    written(output_.write(fd_, std::move(*line)));
}

void Client::writeAvailable() {
    assertOnQueue();
    if (fd_ == -1) return;
    written(output_.flush(fd_));
}

void Client::written(posix::OutputBuffer::Result result) {
    if (!posix::followOutput(*writeSource_, result)) drop();
}

void Client::connect() {
    assertOnQueue();
    posix::Connected c = posix::connectStream(path_, true);
    switch (c.outcome) {
        case posix::ConnectOutcome::noSocket:
            return;
        case posix::ConnectOutcome::pathTooLong:
            log_.error("socket path too long");
            return;
        case posix::ConnectOutcome::unreachable:
            log_.info("host not reachable");
            return;
        case posix::ConnectOutcome::connected:
            break;
    }
    fd_ = c.fd;
    buffer_ = ReplyBuffer(providerkit::maxReplyBytes);
    source_ = std::make_unique<platform::ReadSource>(fd_, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readAvailable();
    });
    source_->resume();
    writeSource_ = std::make_unique<platform::WriteSource>(fd_, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeAvailable();
    });
    log_.info("connected");
}

void Client::readAvailable() {
    assertOnQueue();
    if (fd_ == -1) return;
    if (chunk_.empty()) chunk_.resize(readChunkBytes);
    ssize_t n = posix::readSome(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && posix::wouldBlock()) return;
    if (n <= 0) {
        drop();
        return;
    }
    ReplyBuffer::Result result =
        buffer_.push(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
    if (std::holds_alternative<ReplyBuffer::Failure>(result)) {
        log_.error("reply too long");
        drop();
        return;
    }
    for (const std::string& line : std::get<ReplyBuffer::Lines>(result)) {
        std::optional<ProviderReply> reply = ProviderReply::decode(line);
        // A reply the strict rules refuse but whose id names a waiting request still answers it,
        // as "invalid": its caller must not wait for a reply that has come and gone.
        const std::optional<std::int64_t> id = reply ? reply->id : providerkit::replyId(line);
        if (!id) continue;
        auto entry = waiting_.find(*id);
        if (entry == waiting_.end()) continue;
        Completion completion = std::move(entry->second);
        waiting_.erase(entry);
        completion(reply ? std::move(*reply) : ProviderReply::failure(ProviderFailure::invalid));
    }
}

void Client::closeSocket() {
    if (source_) {
        source_->cancel();
        source_.reset();
    }
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
    output_.clear();
    if (fd_ != -1) {
        posix::closeFd(fd_);
        fd_ = -1;
    }
    // Whatever was left of a line (as much as the reply limit, after a reply too long) goes with
    // the connection rather than waiting for the next one.
    buffer_ = ReplyBuffer(providerkit::maxReplyBytes);
}

void Client::drop() {
    assertOnQueue();
    closeSocket();
    std::unordered_map<std::int64_t, Completion> taken;
    taken.swap(waiting_);
    if (!taken.empty()) {
        log_.info("dropped %{public}ld requests", static_cast<long>(taken.size()));
    }
    for (auto& entry : taken) {
        entry.second(ProviderReply::failure(ProviderFailure::disconnected));
    }
}

}  // namespace qelfiles
