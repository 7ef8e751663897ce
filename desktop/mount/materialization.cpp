// The materialization policy applied: an open that would download, from a process the policy
// names (a thumbnailer, an indexer), fails at once with EACCES and fetches nothing. EACCES
// because every thumbnailer and indexer gives up on a file it may not read, without retrying
// (as they would on EAGAIN or EINTR), without taking the file for gone (ENOENT would drop it
// from an index) and without reporting a failing disk (EIO). Once the file is held, anyone opens
// it. Called from FUSE workers; /proc is read without any lock, the counts are under the table
// lock.

#include <cstdio>

#include "file_system.h"
#include "process.h"

namespace qeldrive::mount {

bool FileSystem::refusesDownload(pid_t requester) {
    if (requester <= 0 || options_.noDownload.empty()) return false;
    ProcessName process = processName(requester);
    if (options_.noDownload.needsArguments(process)) readArguments(process);
    const std::optional<std::string> rule = options_.noDownload.match(process);
    if (!rule) return false;
    bool tell = false;
    {
        MutexLock lock(mutex_);
        ++refusals_[*rule];
        if (options_.verbose) {
            // Bounded: a long-lived mount forgets whom it told.
            if (refusedProcesses_.size() >= 4096) refusedProcesses_.clear();
            tell = refusedProcesses_.emplace(requester, *rule).second;
        }
    }
    if (tell) {
        std::fprintf(stderr,
                     "qeldrive mount: not downloading for %s (pid %d, as %s): its opens of files "
                     "not on this machine fail with EACCES\n",
                     process.exe.empty() ? process.comms.empty() ? "?" : process.comms[0].c_str()
                                         : process.exe.c_str(),
                     static_cast<int>(requester), rule->c_str());
    }
    return true;
}

std::map<std::string, std::uint64_t> FileSystem::refusals() {
    MutexLock lock(mutex_);
    return refusals_;
}

}  // namespace qeldrive::mount
