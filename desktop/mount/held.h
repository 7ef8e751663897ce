#pragma once

// The bytes of a file on disk, and a descriptor on them: what the contents and the handles share.
// `Held` is the mount's own copy of the host's fetched file or a working copy; it is immutable
// once made but for `keep` and its charge. `OpenFile` is one descriptor, closed with its last
// user. `Space` counts the bytes of the mount's own copies on disk, for the budget
// (`--cache-size`). Any thread; no lock (shared, and reached through records the table lock
// guards; the count is atomic, as the last user of a copy may let go of it anywhere).

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/fileprovider/item.h"

namespace qeldrive::mount {

// What a copy of `bytes` takes on disk, as the budget counts it: whole blocks, at least one (an
// empty file costs an inode and a directory entry too).
inline std::int64_t chargeFor(std::int64_t bytes) {
    constexpr std::int64_t block = 4096;
    if (bytes <= 0) return block;
    if (bytes > std::numeric_limits<std::int64_t>::max() - block)
        return std::numeric_limits<std::int64_t>::max() / block * block;
    return (bytes + block - 1) / block * block;
}

struct Space {
    std::atomic<std::int64_t> used{0};
};

struct Held {
    std::filesystem::path path;
    bool working = false;           // a working copy (written to; removed with its last user)
    bool owned = false;             // the mount's copy of a fetched file (removed likewise)
    std::uint64_t tag = 0;          // what the kernel's page cache is compared with
    std::atomic<bool> keep{false};  // a working copy that could not be sent stays on disk
    std::optional<platform::fileprovider::ItemVersion> version;  // of the item these bytes are
    off_t size = 0;  // of the copy (a working copy's size is its node's)

    // Counted in `space` as `bytes` from now on (under the table lock).
    void charge(const std::shared_ptr<Space>& to, std::int64_t bytes) {
        if (!space) space = to;
        if (!space) return;
        const std::int64_t now = chargeFor(bytes);
        space->used += now - charged_;
        charged_ = now;
    }
    // The file goes to `to`, which counts it from now on; this one neither removes nor counts it.
    void handOver(Held& to) {
        to.space = std::move(space);
        to.charged_ = std::exchange(charged_, 0);
        keep = true;
    }
    std::int64_t charged() const { return charged_; }

    ~Held() {
        if ((working || owned) && !keep) ::unlink(path.c_str());
        if (space) space->used -= charged_;
    }

  private:
    std::shared_ptr<Space> space;
    std::int64_t charged_ = 0;
};

struct OpenFile {
    int fd = -1;
    std::shared_ptr<Held> held;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The items whose bytes are held, least recently used first: the order clean copies are evicted
// in. Under the table lock.
class Recency {
  public:
    using Id = platform::fileprovider::ItemIdentifier;
    void use(const Id& id) {
        if (auto it = at_.find(id); it != at_.end()) order_.erase(it->second);
        order_.push_back(id);
        at_[id] = std::prev(order_.end());
    }
    void drop(const Id& id) {
        auto it = at_.find(id);
        if (it == at_.end()) return;
        order_.erase(it->second);
        at_.erase(it);
    }
    const std::list<Id>& order() const { return order_; }
    void clear() {
        order_.clear();
        at_.clear();
    }

  private:
    std::list<Id> order_;
    std::unordered_map<Id, std::list<Id>::iterator> at_;
};

}  // namespace qeldrive::mount
