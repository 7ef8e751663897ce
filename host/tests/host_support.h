#pragma once

// What the host tests share: real socket connections to a running host as the extensions make
// them (raw lines, the provider link, the overlay link), bounded waits and small file helpers.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "overlaykit/messages.h"
#include "platform/dispatch.h"
#include "platform/socket.h"
#include "providerkit/messages.h"
#include "wirejson/lines.h"

namespace hostsupport {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using namespace std::chrono_literals;
using overlaykit::Message;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;
namespace oreq = overlaykit::request;

inline constexpr auto bound = 10s;

// Looks at `condition` every few milliseconds until it holds; false when `wait` runs out first.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds wait = bound) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A raw connection as the extensions make one: non-blocking, its writes queued in an output buffer
// that drains as the socket takes it while the connection reads; hands back the lines it reads.
// Made with `reading` false, it reads nothing until startReading(): writeWithoutReading() then
// writes as a client does that blocks in write before it reads a reply.
class LineClient {
  public:
    explicit LineClient(const fs::path& path, bool reading = true) {
        fd_ = posix::connectStream(path.string(), true).fd;
        if (fd_ < 0) return;
        queue_.sync([this, reading] {
            source_ = std::make_unique<platform::ReadSource>(fd_, queue_, [this] { readable(); });
            writeSource_ = std::make_unique<platform::WriteSource>(
                fd_, queue_, [this] { written(output_.flush(fd_)); });
            if (reading) source_->resume();
        });
    }
    ~LineClient() {
        queue_.sync([this] {
            source_.reset();
            writeSource_.reset();
            output_.clear();
        });
        if (fd_ >= 0) posix::closeFd(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Queues `bytes` behind what waits to go out; false once a write has failed.
    bool send(std::string_view bytes) {
        if (fd_ < 0) return false;
        bool ok = false;
        queue_.sync([&] {
            if (!broken_) written(output_.write(fd_, std::string(bytes)));
            ok = !broken_;
        });
        return ok;
    }
    // On the caller's thread, reading nothing meanwhile: writes until all of `bytes` is written,
    // the deadline passes, or the socket takes nothing more and `enough` says to stop. Returns the
    // bytes written.
    std::size_t writeWithoutReading(std::string_view bytes,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& enough = {}) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = posix::writeSome(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            if (n == 0 || !posix::wouldBlock()) break;
            if (enough && enough()) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, int(std::min<std::chrono::milliseconds>(left, 50ms).count()));
        }
        return done;
    }
    void startReading() {
        queue_.sync([this] { source_->resume(); });
    }
    std::optional<std::string> next(std::chrono::milliseconds wait = bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; })) {
            return std::nullopt;
        }
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    // True once the host has closed the connection, now.
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // True once the host has closed the connection (lines still waiting are dropped).
    bool waitClosed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return closed_; });
    }

  private:
    void readable() {
        char buffer[65536];
        ssize_t n = posix::readSome(fd_, buffer, sizeof buffer);
        if (n < 0 && posix::wouldBlock()) return;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            source_->cancel();
            closed_ = true;
        } else if (auto lines = splitter_.push(std::string_view(buffer, std::size_t(n)))) {
            for (auto& l : *lines)
                lines_.push_back(std::move(l));
        }
        changed_.notify_all();
    }
    // Queue only.
    void written(posix::OutputBuffer::Result result) {
        if (result == posix::OutputBuffer::Result::pending) {
            writeSource_->resume();
            return;
        }
        // Drained, or failed: a host that closed the connection may still have lines to read.
        writeSource_->suspend();
        if (result == posix::OutputBuffer::Result::failed) broken_ = true;
    }
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    wirejson::LineSplitter splitter_{providerkit::maxReplyBytes, 0};
    posix::OutputBuffer output_;  // queue only
    bool broken_ = false;         // queue only
    std::unique_ptr<platform::ReadSource> source_;
    std::unique_ptr<platform::WriteSource> writeSource_;
    platform::SerialQueue queue_{"test.line.client"};
};

// The provider link as the extension speaks it: ids from 1, one reply per request.
class ProviderConnection {
  public:
    explicit ProviderConnection(const fs::path& path) : line_(path) {}
    ProviderReply call(ProviderRequest request) {
        request.id = nextId_++;
        auto bytes = request.line();
        EXPECT_TRUE(bytes);
        if (!bytes || !line_.send(*bytes)) return ProviderReply::failure({});
        return read(request.id);
    }
    ProviderReply read(std::int64_t id) {
        auto reply = line_.next();
        EXPECT_TRUE(reply) << "no reply to request " << id;
        if (!reply) return ProviderReply::failure(providerkit::ProviderFailure::disconnected);
        auto decoded = ProviderReply::decode(*reply);
        EXPECT_TRUE(decoded) << *reply;
        if (!decoded) return ProviderReply::failure(providerkit::ProviderFailure::disconnected);
        EXPECT_EQ(decoded->id, id) << *reply;
        return *decoded;
    }
    LineClient& raw() { return line_; }

  private:
    LineClient line_;
    std::int64_t nextId_ = 1;
};

// The overlay link as the Finder extension speaks it.
class OverlayConnection {
  public:
    explicit OverlayConnection(const fs::path& path) : line_(path) {}
    void send(const overlaykit::Request& request) {
        auto bytes = request.line();
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(line_.send(*bytes));
    }
    std::optional<Message> next(std::chrono::milliseconds wait = bound) {
        auto line = line_.next(wait);
        if (!line) return std::nullopt;
        auto message = overlaykit::decode(*line);
        EXPECT_TRUE(message) << *line;
        return message;
    }
    // hello and subscribe, as the extension sends them after each connection; returns the
    // lines that follow the two replies (labels, roots).
    std::vector<Message> subscribe() {
        send(oreq::hello(nextId_++));
        send(oreq::subscribe(nextId_++));
        std::vector<Message> out;
        for (int i = 0; i < 4; ++i) {
            if (auto m = next()) out.push_back(*m);
        }
        return out;
    }
    Message::Reply request(const overlaykit::Request& r) {
        send(r);
        auto m = next();
        if (!m || !std::holds_alternative<Message::Reply>(m->value)) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return std::get<Message::Reply>(m->value);
    }
    std::int64_t id() { return nextId_++; }
    LineClient& raw() { return line_; }

  private:
    LineClient line_;
    std::int64_t nextId_ = 1;
};

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, std::string_view contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

}  // namespace hostsupport
