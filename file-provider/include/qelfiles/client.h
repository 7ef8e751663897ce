#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/dispatch.h"
#include "platform/function.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "providerkit/messages.h"
#include "providerkit/reply_buffer.h"

namespace qelfiles {

// The extension's one connection to the host app over "provider.sock". Connects lazily on the
// first request after start or after a loss; never retries in the background and never times a
// request out; every completion runs exactly once, on the client's queue.
//
// Nothing on the queue waits for the host: request lines go through an output buffer that a write
// source drains as the socket takes them, and replies are read meanwhile. Unsent output is bounded
// by the requests in flight (each line at most maxRequestBytes).
//
// All link state (fd_, source_, writeSource_, output_, buffer_, waiting_, nextId_) is touched only
// on queue_.
class Client : public std::enable_shared_from_this<Client> {
  public:
    using Completion = platform::UniqueFunction<void(providerkit::ProviderReply)>;

    static std::shared_ptr<Client> create(std::string path);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& path() const { return path_; }

    // Sends `request` (its id is replaced) and calls `completion` once with the host's reply or a
    // local failure. Returns at once; callable from any thread.
    void call(providerkit::ProviderRequest request, Completion completion);
    // Drops the connection; every waiting request gets the "disconnected" failure. The client
    // stays usable: a later call connects again.
    void close();

    // For tests and diagnostics: runs `body` on the client's queue and waits for it. Must not be
    // called from a completion (the queue would wait for itself).
    void inspect(
        platform::UniqueFunction<void(std::int64_t nextId, std::size_t waiting, bool connected)>
            body);

  private:
    explicit Client(std::string path);
    void send(providerkit::ProviderRequest request, Completion completion);
    void connect();
    void drop();
    void closeSocket();  // cancels the source, then closes the descriptor
    void readAvailable();
    void writeAvailable();
    void written(platform::posix::OutputBuffer::Result result);
    void assertOnQueue() const;

    const std::string path_;
    const platform::Logger log_{"com.quorvane.drive.provider", "client"};
    int fd_ = -1;
    std::int64_t nextId_ = 1;
    std::unique_ptr<platform::ReadSource> source_;
    std::unique_ptr<platform::WriteSource> writeSource_;  // resumed while output_ holds bytes
    // Counted as pending work: a process that ends once its queues are idle lets requests out.
    platform::posix::OutputBuffer output_{true};
    providerkit::ReplyBuffer buffer_{providerkit::maxReplyBytes};
    std::unordered_map<std::int64_t, Completion> waiting_;
    std::string chunk_;  // read buffer, reused across readiness events
    // Declared last: released first, it lets the work already submitted run before the fields
    // above go away.
    platform::SerialQueue queue_{"com.quorvane.drive.provider.client"};
};

}  // namespace qelfiles
