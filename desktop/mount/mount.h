#pragma once

// `qeldrive mount`: the FileProvider framework's part played by a FUSE file system. The kernel's
// calls become the framework's calls of the loaded QelDriveFiles extension, and its answers the
// kernel's replies. No FUSE worker waits on the host: every reply that needs the host is sent
// from the extension's completion, or with EIO once the request has waited `timeout`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "files_extension.h"
#include "materialization_policy.h"

namespace qeldrive::mount {

struct Options {
    std::filesystem::path mountpoint;  // absolute
    // Where working copies of files being written live: private to the mount.
    std::filesystem::path workingFolder;
    // The group container: a file the host hands over is read only when it lies beneath it.
    std::filesystem::path container;
    std::chrono::milliseconds poll{2000};          // how often the working set is asked for changes
    std::chrono::milliseconds timeout{30000};      // how long a request waits for the extension
    std::chrono::milliseconds cacheTimeout{1000};  // the kernel's entry and attribute time-outs
    // Processes whose opens never download: they fail with EACCES on a file not held here.
    MaterializationPolicy noDownload = MaterializationPolicy::defaults();
    bool verbose = false;  // the first refusal of each process on standard error
    // The most bytes the mount's own copies (fetched contents, working copies) take in the
    // container; clean ones are evicted to stay within it, and a fetch that cannot fit fails
    // with ENOSPC. What was written and not yet accepted by the host is never evicted.
    std::int64_t cacheSize = std::numeric_limits<std::int64_t>::max();
};

// The default of `cacheSize` for a container on the file system of `folder`: a tenth of its free
// space, between 256 MiB and 16 GiB, but never more than half of what is free (nor under 16 MiB).
std::int64_t defaultCacheSize(const std::filesystem::path& folder);

// Whether this process can mount: /dev/fuse opens and fusermount3 is installed.
bool fuseUsable();
// Whether `folder` is where a file system is mounted (its device is not its parent's).
bool isMountPoint(const std::filesystem::path& folder);
// Unmounts the file system at `folder` (fusermount3 -u, lazily when it is busy); true when
// nothing is mounted there afterwards.
bool unmount(const std::filesystem::path& folder);

// Call with SIGINT, SIGTERM and SIGHUP blocked in every thread (the extension's included): the
// file system's own threads take them. Mounts and serves until the file system is unmounted or the
// process gets SIGINT, SIGTERM or SIGHUP; then unmounts, hands what was written and not yet sent to
// the extension (waiting at most `timeout`), and returns 0. `mounted` runs once, when the file
// system serves; `unmounted` once the kernel's mount has ended, before what is pending is handed
// over. Returns 1 with `error` saying why when the mount cannot be made.
int serve(FilesExtension& framework, const Options& options, const std::function<void()>& mounted,
          std::string& error, const std::function<void()>& unmounted = {});

}  // namespace qeldrive::mount
