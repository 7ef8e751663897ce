#pragma once

// The write-back journal: every change the host has not accepted yet (a new file, new contents),
// one entry each, in `journal` in the mount's private folder beside the working copies. Appended
// (each record length-prefixed and checksummed, so a torn tail is told and dropped) before the
// call that made the change is answered; flushed to disk by a thread of its own within a second,
// and at once on `sync` (fsync). Read back, compacted (written anew and renamed into place), when
// the next mount of the domain opens it.
//
// Threads: any; its own lock (a leaf: nothing else is called under it).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "locking.h"

namespace qeldrive::mount {

struct JournalEntry {
    std::uint64_t key = 0;
    bool created = false;  // a new file (no item yet); else new contents of `item`
    std::string item;      // the item's identifier (new contents)
    std::string parent;    // the identifier of its folder (a new file)
    std::string name;
    std::string path;  // where it is in the drive, when recorded (for people)
    std::string copy;  // the working copy's file name in the journal's folder
    std::string contentVersion, metadataVersion;  // what it was made from (new contents)
    bool hasBase = false;
    std::int64_t since = 0;  // seconds since the epoch
};

class Journal {
  public:
    // Opens (or makes) the journal in `folder`; `entries` gets what it holds. Null with `error`
    // when it cannot be read or written.
    static std::unique_ptr<Journal> open(const std::filesystem::path& folder,
                                         std::vector<JournalEntry>& entries, std::string& error);
    // What the journal in `folder` holds, without changing it.
    static bool read(const std::filesystem::path& folder, std::vector<JournalEntry>& entries,
                     std::string& error);
    // Removes the journal in `folder` (once it holds nothing, and no Journal has it open).
    static void remove(const std::filesystem::path& folder);
    ~Journal();

    // A new key for an entry.
    std::uint64_t next() EXCLUDES(mutex_);
    // Records `entry` (replacing the one with its key). False when it could not be written.
    bool put(const JournalEntry& entry) EXCLUDES(mutex_);
    void drop(std::uint64_t key) EXCLUDES(mutex_);
    // On disk when it returns.
    void sync() EXCLUDES(mutex_);
    std::size_t size() EXCLUDES(mutex_);

  private:
    Journal(int fd, std::uint64_t nextKey, std::set<std::uint64_t> keys);
    bool append(const std::string& record) REQUIRES(mutex_);
    void flushLoop() EXCLUDES(mutex_);

    Mutex mutex_;
    CondVar wake_;
    int fd_;
    std::uint64_t nextKey_ GUARDED_BY(mutex_);
    std::set<std::uint64_t> keys_ GUARDED_BY(mutex_);  // the entries held
    bool unsynced_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread flusher_;
};

}  // namespace qeldrive::mount
