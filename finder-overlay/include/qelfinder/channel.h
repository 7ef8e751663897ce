#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "overlaykit/backoff.h"
#include "overlaykit/line_buffer.h"
#include "overlaykit/messages.h"
#include "platform/dispatch.h"
#include "platform/function.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace qelfinder {

// The Finder extension's one connection to the host app over "overlay.sock". Connects by
// itself, reconnects after a loss or a failed attempt with waits of 5, 10, 20, 30, 30 … seconds,
// writes requests, and hands every decoded host line to onMessage. It pairs nothing: replies and
// pushed events arrive alike.
//
// Nothing on the queue waits for the host: request lines go through an output buffer that a write
// source drains as the socket takes them, and host lines are read meanwhile. A request that would
// take the unsent output past maxUnsentBytes is dropped, as one sent while unconnected is: a host
// that has not read that much is not keeping up, and the owner asks again later. The first drop
// since the output was last empty is logged.
//
// All link state (fd_, source_, writeSource_, output_, overflowing_, buffer_, backoff_, nextId_) is
// touched only on queue_.
class Channel : public std::enable_shared_from_this<Channel> {
  public:
    using Builder = platform::UniqueFunction<overlaykit::Request(std::int64_t id)>;
    // Bound of the output not yet taken by the socket: some 80 requests of 256 long paths each.
    static constexpr std::size_t maxUnsentBytes = 8 * 1024 * 1024;

    // Opens nothing until start(). `clock` times the reconnection waits.
    static std::shared_ptr<Channel> create(
        std::string path, std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Called on the channel's queue; set them before start().
    std::function<void()> onConnect;
    std::function<void()> onDisconnect;
    std::function<void(overlaykit::Message)> onMessage;

    const std::string& path() const { return path_; }

    // Makes the first connection attempt on the queue; returns at once. Called once.
    void start();
    // On the queue: when connected, calls `builder` with the next id and writes the request;
    // when not, drops it without calling `builder` or using an id. Called on the queue (from a
    // callback) it writes at once, so what onConnect sends is the first thing on a connection;
    // from any other thread it submits and returns. Requests go out in the order of the calls.
    void send(Builder builder);

    // For tests and diagnostics: runs `body` on the channel's queue and waits for it. Must not be
    // called from a callback (the queue would wait for itself).
    void inspect(platform::UniqueFunction<void(std::int64_t nextId, bool connected)> body);

  private:
    Channel(std::string path, std::shared_ptr<platform::Clock> clock);
    void connect();
    void write(Builder builder);
    void readAvailable();
    void writeAvailable();
    void written(platform::posix::OutputBuffer::Result result);
    void drop();
    void retry();
    void closeSocket();  // cancels the source, then closes the descriptor
    void assertOnQueue() const;

    const std::string path_;
    const platform::Logger log_{"com.quorvane.drive.finder", "channel"};
    int fd_ = -1;
    std::int64_t nextId_ = 1;
    overlaykit::Backoff backoff_{5, 30};
    std::unique_ptr<platform::ReadSource> source_;
    std::unique_ptr<platform::WriteSource> writeSource_;  // resumed while output_ holds bytes
    // Counted as pending work: a process that ends once its queues are idle lets requests out.
    platform::posix::OutputBuffer output_{true};
    bool overflowing_ = false;  // requests dropped since output_ was last empty
    overlaykit::LineBuffer buffer_;
    // Declared last: released first, it lets the work already submitted run before the fields
    // above go away.
    platform::SerialQueue queue_;
};

}  // namespace qelfinder
