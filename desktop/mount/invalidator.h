#pragma once

// What the kernel is told about changes it did not make (fuse_lowlevel_notify_inval_entry and
// _inval_inode). Told from a thread of its own that holds no other lock: the kernel may wait for
// a file-system operation on the same folder, which may wait for the extension, whose queue must
// never wait for the kernel.
//
// Threads: `queue` from any thread (with or without the table lock: it takes only its own);
// the notes go out on the invalidator's thread. Lock: `mutex_`, a leaf.

#include <fuse_lowlevel.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "locking.h"

namespace qeldrive::mount {

struct Note {
    fuse_ino_t ino = 0;
    std::string name;       // with a name: the entry `name` in folder `ino`
    bool contents = false;  // without a name: the inode's cached pages too, not only attributes
};

class Invalidator {
  public:
    ~Invalidator() { stop(); }
    // Notes queued before (or without) a session are dropped: no kernel holds anything yet.
    void start(fuse_session* session) EXCLUDES(mutex_);
    // Ends the thread; what is still queued is dropped (the session is ending).
    void stop() EXCLUDES(mutex_);
    void queue(std::vector<Note> notes) EXCLUDES(mutex_);

  private:
    void run() EXCLUDES(mutex_);

    Mutex mutex_;
    CondVar wake_;
    fuse_session* session_ GUARDED_BY(mutex_) = nullptr;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::deque<Note> notes_ GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace qeldrive::mount
