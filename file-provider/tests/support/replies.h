#pragma once

// Collects provider replies handed to completions on the client's queue; every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providerkit/messages.h"
#include "qelfiles/client.h"

namespace testsupport {

class Replies {
  public:
    // A completion that records its reply under `tag`.
    qelfiles::Client::Completion completion(int tag) {
        return [this, tag](providerkit::ProviderReply reply) {
            std::lock_guard lock(mutex_);
            got_[tag].push_back(std::move(reply));
            order_.push_back(tag);
            changed_.notify_all();
        };
    }

    bool waitTotal(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return order_.size() >= count; });
    }

    // The one reply recorded under `tag`, waiting for it; none if it did not come in time.
    std::optional<providerkit::ProviderReply> get(
        int tag, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return !got_[tag].empty(); })) return {};
        return got_[tag].front();
    }

    std::size_t count(int tag) {
        std::lock_guard lock(mutex_);
        return got_[tag].size();
    }
    std::size_t total() {
        std::lock_guard lock(mutex_);
        return order_.size();
    }
    std::vector<int> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::vector<providerkit::ProviderReply>> got_;
    std::vector<int> order_;
};

// The request id written in a request line, or -1.
inline std::int64_t requestId(const std::string& line) {
    auto at = line.find("\"id\":");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + 5));
}

// `{"id":N,"ok":true` + `fields` + `}` and a line feed, answering the request line given.
inline std::string okReply(const std::string& requestLine, const std::string& fields = "") {
    return "{\"id\":" + std::to_string(requestId(requestLine)) + ",\"ok\":true" + fields + "}\n";
}

}  // namespace testsupport
