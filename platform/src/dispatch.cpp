#include "platform/dispatch.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

class SystemClock final : public Clock {
  public:
    SystemClock() : origin_(steadyMicros()) {}

    Micros now() const override {
        const double rate = rate_.load(std::memory_order_relaxed);
        const Micros real = steadyMicros();
        if (rate == 1.0) return real;
        return origin_ + static_cast<Micros>(static_cast<double>(real - origin_) * rate);
    }
    int waitMillis(Micros deadline) const override {
        Micros left = deadline - now();
        if (left <= 0) return 0;
        const double rate = rate_.load(std::memory_order_relaxed);
        const auto real = static_cast<Micros>(std::ceil(static_cast<double>(left) / rate));
        return static_cast<int>(std::min<Micros>((real + 999) / 1000, 60'000));
    }
    void setRate(double rate) { rate_.store(rate, std::memory_order_relaxed); }

  private:
    static Micros steadyMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    const Micros origin_;
    std::atomic<double> rate_{1.0};
};

std::shared_ptr<SystemClock> theSystemClock() {
    static const std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

std::shared_ptr<Clock> systemClock() {
    return theSystemClock();
}

void setSystemClockRate(double rate) {
    if (rate > 0 && std::isfinite(rate)) theSystemClock()->setRate(rate);
}

Micros ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

int ManualClock::waitMillis(Micros deadline) const {
    return deadline <= now() ? 0 : -1;
}

void ManualClock::addListener(Listener* l) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(l);
}

void ManualClock::removeListener(Listener* l) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, l);
}

void ManualClock::advance(Micros by) {
    // Listeners are told under the lock so none can go away while it is being woken; waking only
    // writes to an eventfd.
    std::lock_guard lock(mutex_);
    now_ += by;
    for (Listener* l : listeners_)
        l->clockMoved();
}

namespace detail {
// One source's side of a descriptor. The queue keeps, per descriptor, which sources are active
// and asks epoll for the union of their interests.
struct SourceRegistration {
    enum class Kind { read, write };
    static std::shared_ptr<SourceRegistration> make(int fd, Kind kind, SerialQueue& queue,
                                                    UniqueFunction<void()> handler) {
        auto reg = std::make_shared<SourceRegistration>();
        reg->fd = fd;
        reg->kind = kind;
        reg->queue = queue.state_;
        reg->handler = std::move(handler);
        return reg;
    }
    int fd = -1;
    Kind kind = Kind::read;
    std::weak_ptr<SerialQueue::State> queue;
    UniqueFunction<void()> handler;
    std::atomic<bool> active{false};  // resumed and neither suspended nor cancelled
    std::atomic<bool> cancelled{false};
};
}  // namespace detail

using detail::SourceRegistration;

namespace {
thread_local const SerialQueue::State* currentQueue = nullptr;
constexpr std::uint64_t wakeToken = 0;

// An epoll token names a descriptor and the generation of its watch, so an event left over from a
// descriptor that was closed and reused is not taken for one of the new watch.
std::uint64_t watchToken(int fd, std::uint32_t generation) {
    return (std::uint64_t(std::uint32_t(fd)) << 32) | generation;
}

// Tasks submitted with async to any queue and not yet run, for waitUntilQueuesIdle. Never
// destroyed: queue threads may still finish work while statics are torn down.
struct Outstanding {
    std::mutex mutex;
    std::condition_variable idle;
    std::int64_t count = 0;
};

Outstanding& outstanding() {
    static Outstanding* const value = new Outstanding;
    return *value;
}

void submitted() {
    Outstanding& o = outstanding();
    std::lock_guard lock(o.mutex);
    ++o.count;
}

void finished() {
    Outstanding& o = outstanding();
    std::lock_guard lock(o.mutex);
    if (--o.count == 0) o.idle.notify_all();
}
}  // namespace

void PendingWork::hold() {
    if (held_) return;
    held_ = true;
    submitted();
}

void PendingWork::release() {
    if (!held_) return;
    held_ = false;
    finished();
}

bool waitUntilQueuesIdle(std::chrono::milliseconds bound) {
    Outstanding& o = outstanding();
    std::unique_lock lock(o.mutex);
    return o.idle.wait_for(lock, bound, [&] { return o.count == 0; });
}

struct SerialQueue::State final : Clock::Listener, std::enable_shared_from_this<State> {
    State(std::string l, std::shared_ptr<Clock> c) : label(std::move(l)), clock(std::move(c)) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epfd < 0 || wakefd < 0) {
            int error = errno;
            if (epfd >= 0) ::close(epfd);
            if (wakefd >= 0) ::close(wakefd);
            throw std::system_error(error, std::generic_category(), "dispatch queue " + label);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = wakeToken;
        epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    }
    ~State() override {
        ::close(wakefd);
        ::close(epfd);
    }

    void clockMoved() override { wake(); }

    void wake() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakefd, &one, sizeof one);
        (void)n;  // a full counter already means "wake up"
    }

    void enqueue(Task task) {
        bool wasEmpty;
        {
            std::lock_guard lock(mutex);
            // Counted before the thread can see it: a task counted after it ran could let the
            // count reach zero while the task that submitted it is still running.
            submitted();
            wasEmpty = tasks.empty();
            tasks.push_back(std::move(task));
        }
        // The thread looks at the list under the lock before it waits, so only the first item
        // of a run needs to wake it.
        if (wasEmpty) wake();
    }

    void enqueueAt(Micros deadline, Task task) {
        {
            std::lock_guard lock(mutex);
            timers.emplace(deadline, std::move(task));
        }
        wake();
    }

    // The sources watching one descriptor, and what epoll was asked to report for it.
    struct Watch {
        std::uint32_t generation = 0;
        std::uint32_t events = 0;  // 0: not in the epoll set
        std::weak_ptr<SourceRegistration> read, write;
    };

    // Any thread; `reg` changed its `active` flag or was cancelled.
    void updateWatch(const std::shared_ptr<SourceRegistration>& reg) {
        std::lock_guard lock(mutex);
        auto it = watches.find(reg->fd);
        if (it == watches.end()) {
            if (reg->cancelled.load()) return;
            it = watches.emplace(reg->fd, Watch{}).first;
            it->second.generation = nextGeneration++;
            if (nextGeneration == 0) nextGeneration = 1;
        }
        Watch& w = it->second;
        auto slotOf = [&](Watch& watch) -> std::weak_ptr<SourceRegistration>& {
            return reg->kind == SourceRegistration::Kind::read ? watch.read : watch.write;
        };
        const auto holder = slotOf(w).lock();
        if (reg->cancelled.load()) {
            if (holder == reg) slotOf(w).reset();
        } else {
            if (holder && holder != reg) {
                // Another live source of this kind means the descriptor it watched was closed
                // and its number reused: start a new watch, so the old one's events (and its
                // leftover sources) never reach the new descriptor.
                epoll_ctl(epfd, EPOLL_CTL_DEL, reg->fd, nullptr);
                w = Watch{};
                w.generation = nextGeneration++;
                if (nextGeneration == 0) nextGeneration = 1;
            }
            slotOf(w) = reg;
        }
        std::uint32_t wanted = 0;
        auto readReg = w.read.lock();
        auto writeReg = w.write.lock();
        if (readReg && readReg->active.load()) wanted |= EPOLLIN;
        if (writeReg && writeReg->active.load()) wanted |= EPOLLOUT;
        if (wanted != w.events) {
            epoll_event ev{};
            ev.events = wanted;  // level-triggered: fires again while the condition holds
            ev.data.u64 = watchToken(reg->fd, w.generation);
            if (wanted == 0) {
                // Out of the set altogether: a hang-up is reported whatever the mask, and nobody
                // would read it.
                epoll_ctl(epfd, EPOLL_CTL_DEL, reg->fd, nullptr);
            } else {
                // A descriptor closed while watched has left the set by itself: add it again.
                if (w.events == 0 ||
                    (epoll_ctl(epfd, EPOLL_CTL_MOD, reg->fd, &ev) != 0 && errno == ENOENT))
                    epoll_ctl(epfd, EPOLL_CTL_ADD, reg->fd, &ev);
            }
            w.events = wanted;
        }
        if (!readReg && !writeReg) watches.erase(it);
    }

    void dispatchSource(std::uint64_t token, std::uint32_t events) {
        std::shared_ptr<SourceRegistration> readReg, writeReg;
        {
            std::lock_guard lock(mutex);
            auto it = watches.find(static_cast<int>(token >> 32));
            if (it == watches.end() || watchToken(it->first, it->second.generation) != token)
                return;
            if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readReg = it->second.read.lock();
            if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writeReg = it->second.write.lock();
        }
        // Each is looked at again just before it runs: the first handler may have suspended or
        // cancelled the other.
        if (readReg && readReg->active.load()) readReg->handler();
        if (writeReg && writeReg->active.load()) writeReg->handler();
    }

    void run() {
        currentQueue = this;
        clock->addListener(this);
        epoll_event events[32];
        for (;;) {
            std::deque<Task> batch;
            {
                std::lock_guard lock(mutex);
                if (stopping && tasks.empty()) break;
                batch.swap(tasks);
            }
            // The clock is read after the batch is taken, so work submitted after a clock move
            // runs after the timers that move made due.
            Micros now = clock->now();
            std::vector<Task> due;
            {
                std::lock_guard lock(mutex);
                while (!stopping && !timers.empty() && timers.begin()->first <= now) {
                    due.push_back(std::move(timers.begin()->second));
                    timers.erase(timers.begin());
                }
            }
            // Each item is released as soon as it has run, as a block is, so whatever it holds
            // (an owner's last reference included) goes away then and not after later items.
            for (Task& t : due) {
                t();
                t = nullptr;
            }
            due.clear();
            for (Task& t : batch) {
                t();
                t = nullptr;
                finished();
            }
            batch.clear();

            int timeout;
            {
                std::lock_guard lock(mutex);
                if (!tasks.empty() || stopping) {
                    timeout = 0;
                } else if (!timers.empty()) {
                    timeout = clock->waitMillis(timers.begin()->first);
                } else {
                    timeout = -1;
                }
            }
            int n = epoll_wait(epfd, events, 32, timeout);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == wakeToken) {
                    std::uint64_t count;  // one read resets the counter
                    ssize_t r = ::read(wakefd, &count, sizeof count);
                    (void)r;
                } else {
                    dispatchSource(events[i].data.u64, events[i].events);
                }
            }
        }
        {
            std::lock_guard lock(mutex);
            timers.clear();
        }
        clock->removeListener(this);
        currentQueue = nullptr;
    }

    std::string label;
    std::shared_ptr<Clock> clock;
    int epfd = -1;
    int wakefd = -1;
    std::mutex mutex;
    std::deque<Task> tasks;
    std::multimap<Micros, Task> timers;
    std::unordered_map<int, Watch> watches;
    std::uint32_t nextGeneration = 1;
    bool stopping = false;
    std::thread thread;
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(label), std::move(clock))) {
    state_->thread = std::thread([state = state_] {
        std::string name = state->label.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        state->run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake();
    if (std::this_thread::get_id() == state_->thread.get_id()) {
        // Released by its own work: the thread finishes the queue and then lets go of it.
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const std::string& SerialQueue::label() const {
    return state_->label;
}
const std::shared_ptr<Clock>& SerialQueue::clock() const {
    return state_->clock;
}

void SerialQueue::async(Task task) {
    state_->enqueue(std::move(task));
}

void SerialQueue::asyncAfter(double seconds, Task task) {
    Micros delay = micros(seconds);
    state_->enqueueAt(state_->clock->now() + std::max<Micros>(delay, 0), std::move(task));
}

void SerialQueue::sync(Task task) {
    assert(!isCurrent() && "sync on the current queue would wait for itself");
    // The promise is shared: the queue may still be inside set_value when the caller wakes.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    async([&task, done] {
        task();
        done->set_value();
    });
    finished.wait();
}

bool SerialQueue::isCurrent() const {
    return currentQueue == state_.get();
}

std::shared_ptr<SerialQueue> mainQueue() {
    static const std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(mainQueueLabel);
    return queue;
}

namespace detail {

DescriptorSource::DescriptorSource(int fd, bool write, SerialQueue& queue,
                                   UniqueFunction<void()> handler)
    : reg_(SourceRegistration::make(
          fd, write ? SourceRegistration::Kind::write : SourceRegistration::Kind::read, queue,
          std::move(handler))) {}

DescriptorSource::~DescriptorSource() {
    cancel();
}

void DescriptorSource::resume() {
    if (reg_->cancelled.load() || reg_->active.exchange(true)) return;
    if (auto queue = reg_->queue.lock()) queue->updateWatch(reg_);
}

void DescriptorSource::suspend() {
    if (!reg_->active.exchange(false)) return;
    if (auto queue = reg_->queue.lock()) queue->updateWatch(reg_);
}

void DescriptorSource::cancel() {
    if (reg_->cancelled.exchange(true)) return;
    reg_->active.store(false);
    if (auto queue = reg_->queue.lock()) queue->updateWatch(reg_);
}

bool DescriptorSource::isCancelled() const {
    return reg_->cancelled.load();
}

}  // namespace detail

}  // namespace platform
