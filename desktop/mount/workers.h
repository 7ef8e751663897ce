#pragma once

// A few threads for local work too long for the mount's queue or a FUSE worker to wait on:
// staging an upload (the extension copies the file on the calling thread), copying a file into a
// working copy or the host's fetched file into the mount's own copy. Owns its threads and their
// queue of tasks; `post` from any thread. Lock: `mutex_`, a leaf (tasks run without it).

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "locking.h"

namespace qeldrive::mount {

class Workers {
  public:
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~Workers() { stop(); }
    void post(std::function<void()> task) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (stopping_) return;
            tasks_.push_back(std::move(task));
        }
        ready_.notifyOne();
    }
    // Runs what is queued, then ends the threads.
    void stop() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        ready_.notifyAll();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

  private:
    void run() EXCLUDES(mutex_) {
        for (;;) {
            std::function<void()> task;
            {
                MutexLock lock(mutex_);
                while (!stopping_ && tasks_.empty())
                    ready_.wait(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    Mutex mutex_;
    CondVar ready_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace qeldrive::mount
