#pragma once

// Cuts a byte stream into line-feed-terminated lines under a length limit: the framing both
// links read with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirejson {

class LineSplitter {
  public:
    using Lines = std::vector<std::string>;

    // `padding`: spare capacity left behind each returned line, for readers that parse in place.
    LineSplitter(std::int64_t limit, std::size_t padding) : limit_(limit), padding_(padding) {}

    // Appends `bytes`; returns the lines completed (line feeds removed, empty ones included), or
    // none when a line or the unfinished tail is longer than the limit. Then the lines cut in this
    // call are gone and pending() starts with the offending line.
    std::optional<Lines> push(std::string_view bytes);

    const std::string& pending() const { return pending_; }
    std::int64_t limit() const { return limit_; }
    // Bytes held for the unfinished tail, used or not.
    std::size_t capacity() const { return pending_.capacity(); }
    // Gives back what the unfinished tail holds beyond `keep` bytes once it is no longer than
    // that: after one very long line the buffer would otherwise stay that large. A line still
    // being received keeps its room.
    void releaseCapacity(std::size_t keep) {
        if (pending_.size() <= keep && pending_.capacity() > keep) pending_.shrink_to_fit();
    }

  private:
    bool tooLong(std::size_t length) const {
        return limit_ < 0 || length > static_cast<std::uint64_t>(limit_);
    }
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    std::int64_t limit_;
    std::size_t padding_;
};

}  // namespace wirejson
