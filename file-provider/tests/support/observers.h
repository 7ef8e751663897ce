/*
 * Lets a test hand an enumerator an observer, wait for the end of the enumeration and then look at
 * what was delivered. Each callback goes through Recorder::record, which notes the call's name,
 * stores its arguments and wakes waiting threads, all under one mutex. The two observers add the
 * storage for listings and for changes, guarded by that same mutex. Callbacks may come from
 * another thread, so a test should wait for the finishing call before reading results.
 */
#pragma once

// Framework observers that record what an enumerator tells them, in order; every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/enumeration.h"

namespace testsupport {

namespace fp = platform::fileprovider;

// What both observers share: the calls by name, and a wait for the finishing one.
class Recorder {
  public:
    // Waits until a finishing call came; true when one did.
    bool waitFinished(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // Checks the count rather than the wake-up, so a finish that came before the wait is not
        // missed. Once one has come, later waits return at once.
        return changed_.wait_for(lock, bound, [&] { return finishes_ > 0; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A count instead of a flag, so a test can notice an enumerator that finishes twice.
    int finishes() {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    std::optional<platform::Error> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  protected:
    // Runs store while holding the mutex, so store must not call the getters or record again; the
    // mutex is not recursive and the thread would block itself. Storing comes before the
    // notification and under the same lock, so a woken waiter finds the data complete.
    template <class F>
    void record(const char* call, bool finishing, F&& store) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        store();
        if (finishing) ++finishes_;
        changed_.notify_all();
    }
    // An error ends an enumeration just as a page or an anchor does, so it counts as finishing.
    void recordError(platform::Error e) {
        record("error", true, [&] { error_ = std::move(e); });
    }

    // Guards the members below and the recorded results in the derived observers.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    int finishes_ = 0;
    std::optional<platform::Error> error_;
};

class ListObserver final : public fp::EnumerationObserver, public Recorder {
  public:
    explicit ListObserver(std::optional<std::int64_t> suggested = std::nullopt)
        : suggested_(suggested) {}

    void didEnumerateItems(fp::Items items) override {
        // Appends, so several batches add up to one list: batches of 2 and 3 items leave 5, with
        // "items" noted twice.
        record("items", false, [&] { items_.insert(items_.end(), items.begin(), items.end()); });
    }
    void finishEnumeratingUpToPage(std::optional<fp::Page> next) override {
        record("page", true, [&] { next_ = std::move(next); });
    }
    void finishEnumeratingWithError(platform::Error e) override { recordError(std::move(e)); }
    std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }

    fp::Items items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Empty both before the finish and after a last page; calls() or finishes() tells the two
    // apart.
    std::optional<fp::Page> next() {
        std::lock_guard lock(mutex_);
        return next_;
    }

  private:
    // Constant after construction, which is why it is read without the lock.
    const std::optional<std::int64_t> suggested_;
    fp::Items items_;
    std::optional<fp::Page> next_;
};

class ChangesObserver final : public fp::ChangeObserver, public Recorder {
  public:
    explicit ChangesObserver(std::optional<std::int64_t> suggested = std::nullopt)
        : suggested_(suggested) {}

    void didUpdateItems(fp::Items items) override {
        // Replaces what an earlier call stored, unlike the listing observer. After two batches
        // only the second remains, though calls() shows both.
        record("updated", false, [&] { updated_ = std::move(items); });
    }
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
        record("deleted", false, [&] { deleted_ = std::move(ids); });
    }
    void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool more) override {
        // Anchor and flag are stored in one step, so no reader sees the new anchor before its flag
        // is set.
        record("finish", true, [&] {
            anchor_ = std::move(anchor);
            more_ = more;
        });
    }
    void finishEnumeratingWithError(platform::Error e) override { recordError(std::move(e)); }
    std::optional<std::int64_t> suggestedBatchSize() const override { return suggested_; }

    fp::Items updated() {
        std::lock_guard lock(mutex_);
        return updated_;
    }
    std::vector<fp::ItemIdentifier> deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }
    std::optional<fp::SyncAnchor> anchor() {
        std::lock_guard lock(mutex_);
        return anchor_;
    }
    bool more() {
        std::lock_guard lock(mutex_);
        return more_;
    }

  private:
    const std::optional<std::int64_t> suggested_;
    fp::Items updated_;
    std::vector<fp::ItemIdentifier> deleted_;
    std::optional<fp::SyncAnchor> anchor_;
    bool more_ = false;
};

}  // namespace testsupport
