#pragma once

// The bytes of a file on disk, and a descriptor on them: what the contents and the handles share.
// `Held` is the host's fetched copy or a working copy of the mount's own; it is immutable once
// made but for `keep`. `OpenFile` is one descriptor, closed with its last user. Any thread; no
// lock (shared, and reached through records the table lock guards).

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/fileprovider/item.h"

namespace qeldrive::mount {

struct Held {
    std::filesystem::path path;
    bool working = false;
    std::uint64_t tag = 0;          // what the kernel's page cache is compared with
    std::atomic<bool> keep{false};  // a working copy that could not be sent stays on disk
    std::optional<platform::fileprovider::ItemVersion> version;  // of the item these bytes are
    // The size of the host's copy when it was checked (every later open checks it again).
    off_t size = 0;

    ~Held() {
        if (working && !keep) ::unlink(path.c_str());
    }
};

struct OpenFile {
    int fd = -1;
    std::shared_ptr<Held> held;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace qeldrive::mount
