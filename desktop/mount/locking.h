#pragma once

// The mount's locks, in a form Clang's thread-safety analysis checks (-Wthread-safety in the
// `clang` preset): a mutex is a capability, what it guards is GUARDED_BY it, a function that needs
// it held says REQUIRES, one that takes it itself says EXCLUDES. Under GCC the annotations are
// empty. Owns nothing; any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QELDRIVE_TSA(x) __attribute__((x))
#else
#define QELDRIVE_TSA(x)
#endif

#define CAPABILITY(x) QELDRIVE_TSA(capability(x))
#define SCOPED_CAPABILITY QELDRIVE_TSA(scoped_lockable)
#define GUARDED_BY(x) QELDRIVE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QELDRIVE_TSA(pt_guarded_by(x))
#define REQUIRES(...) QELDRIVE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QELDRIVE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QELDRIVE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QELDRIVE_TSA(release_capability(__VA_ARGS__))

namespace qeldrive::mount {

class CondVar;

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a mutex for its scope; `unlock` lets go of it early (only of its own lock).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable waited on with a Mutex its caller holds (and holds again on return).
class CondVar {
  public:
    void notifyAll() { changed_.notify_all(); }
    void notifyOne() { changed_.notify_one(); }
    // False once `deadline` has passed; callers wait in a loop on their own condition.
    bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool inTime = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return inTime;
    }
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }

  private:
    std::condition_variable changed_;
};

}  // namespace qeldrive::mount
