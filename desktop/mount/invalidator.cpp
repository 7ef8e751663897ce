/*
 * Makes the kernel forget cached names, attributes and pages, from one background thread. Callers
 * append notes under the lock; the thread takes the whole queue at once, merges repeats and calls
 * libfuse with the lock released, so queueing does not wait for the kernel. Notes are accepted
 * only while a session is set.
 */
#include "invalidator.h"

#include <map>
#include <set>
#include <utility>

namespace qeldrive::mount {

void Invalidator::start(fuse_session* session) {
    {
        MutexLock lock(mutex_);
        session_ = session;
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void Invalidator::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        session_ = nullptr;
        notes_.clear();
    }
    wake_.notifyAll();
    if (thread_.joinable()) thread_.join();
}

void Invalidator::queue(std::vector<Note> notes) {
    if (notes.empty()) return;
    {
        MutexLock lock(mutex_);
        if (!session_) return;
        for (auto& n : notes)
            notes_.push_back(std::move(n));
    }
    wake_.notifyAll();
}

void Invalidator::run() {
    for (;;) {
        std::deque<Note> batch;
        fuse_session* session = nullptr;
        {
            MutexLock lock(mutex_);
            while (!stopping_ && notes_.empty())
                wake_.wait(mutex_);
            if (stopping_) return;
            batch = std::exchange(notes_, {});
            session = session_;
        }
        // Each entry and inode once per batch.
        std::set<std::pair<fuse_ino_t, std::string>> entries;
        std::map<fuse_ino_t, bool> inodes;
        for (auto& note : batch) {
            if (!note.name.empty()) {
                entries.emplace(note.ino, note.name);
            } else {
                // A note for the pages wins over one for attributes alone: false, then true, for
                // one inode gives a single call with true.
                inodes[note.ino] = inodes[note.ino] || note.contents;
            }
        }
        for (const auto& [parent, name] : entries)
            fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
        // A negative offset drops only the attributes; offset 0 with length 0 drops every cached
        // page too.
        for (const auto& [ino, contents] : inodes)
            fuse_lowlevel_notify_inval_inode(session, ino, contents ? 0 : -1, 0);
    }
}

}  // namespace qeldrive::mount
