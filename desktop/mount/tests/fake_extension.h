/*
 * Records the calls an extension receives and lets a test answer them by index, in whatever order
 * it likes. A call stores its observer or completion in a vector under one mutex and wakes the
 * waiting test; the test then calls an answer method, which fetches that callback under the lock
 * and runs it on the serial queue. Entries stay in their vectors once answered, so an index keeps
 * its meaning for the life of the fake. Single-item lookups, deletions and materialization notices
 * need no test action: they complete by themselves through the queue.
 */
#pragma once

// A stand-in for the QelDriveFiles extension, for the mount's pieces tested without the kernel:
// every call is recorded with its completion, and a test answers it when it chooses; the answer
// runs on the fake's own queue, as the extension answers on its client's queue.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension.h"
#include "platform/uttype.h"

namespace qeldrive::mount::testing {

namespace fp = platform::fileprovider;

// An item whose values are fixed at construction, so it can be shared between the test and the
// queue without a lock.
class FakeItem final : public fp::FileProviderItem {
  public:
    // The second part of the version is the constant "m", so two items differ in version only
    // through contentVersion.
    FakeItem(std::string id, std::string parent, std::string name, bool folder,
             std::string contentVersion = "1", std::int64_t size = 0)
        : id_(std::move(id)),
          parent_(std::move(parent)),
          name_(std::move(name)),
          folder_(folder),
          version_{std::move(contentVersion), "m"},
          size_(size) {}

    fp::ItemIdentifier itemIdentifier() const override {
        // The id "root" is a shorthand for the framework's root container; any other id is used as
        // it stands.
        return id_ == "root" ? fp::ItemIdentifier::rootContainer() : fp::ItemIdentifier(id_);
    }
    fp::ItemIdentifier parentItemIdentifier() const override {
        return parent_ == "root" ? fp::ItemIdentifier::rootContainer()
                                 : fp::ItemIdentifier(parent_);
    }
    std::string filename() const override { return name_; }
    std::optional<platform::UTType> contentType() const override {
        return folder_ ? platform::UTType::folder() : platform::UTType::data();
    }
    std::optional<fp::ItemCapabilities> capabilities() const override {
        // 127 | 128 is 255, the eight low bits set, for files and folders alike.
        return static_cast<fp::ItemCapabilities>(127 | 128);
    }
    std::optional<fp::ItemVersion> itemVersion() const override { return version_; }
    std::optional<std::int64_t> documentSize() const override { return size_; }

  private:
    std::string id_, parent_, name_;
    bool folder_;
    fp::ItemVersion version_;
    std::int64_t size_;
};

// Takes no size, so documentSize() of these items is 0 whatever the file handed over with them
// holds. A test that needs a size builds a FakeItem itself.
inline fp::ItemPointer item(std::string id, std::string parent, std::string name,
                            bool folder = false, std::string version = "1") {
    return std::make_shared<const FakeItem>(std::move(id), std::move(parent), std::move(name),
                                            folder, std::move(version));
}

// Indexes count calls of one kind from 0 in order of arrival: the second fetch is index 1, even
// after the first was answered. A test waits for n calls before it answers index n - 1, because a
// missing index makes at() throw.
class FakeExtension final : public fp::ReplicatedExtension {
  public:
    // The observer is shared and stays here after an answer.
    struct Listing {
        fp::ItemIdentifier container;
        std::shared_ptr<fp::EnumerationObserver> observer;
    };
    // The completion is moved out when the fetch is answered, so each index can be answered only
    // once.
    struct Fetch {
        fp::ItemIdentifier id;
        fp::FetchCompletion done;
    };
    struct Change {
        std::string kind;  // "create", "modify"
        std::string name;
        // Empty optional when the call came without a file; an empty string when the file was
        // empty or could not be opened.
        std::optional<std::string> contents;  // what the staged file held when it was called
        fp::ChangeCompletion done;
    };

    // One batch of the working set's changes.
    struct ChangeReply {
        // An empty `updated` or `deleted` list is not reported to the observer at all; the anchor
        // and `more` are passed on in either case.
        fp::Items updated;
        std::vector<fp::ItemIdentifier> deleted;
        fp::SyncAnchor anchor;
        bool more = false;
    };
    // How the working set's changes are answered: the `n`th request (from 0), asked since
    // `from`. Without one they are never answered.
    using ChangeScript = std::function<ChangeReply(std::size_t n, const fp::SyncAnchor& from)>;

    // Serial, so answers run one at a time, in the order in which they were queued.
    platform::SerialQueue queue{"fake.provider.client"};

    // Applies to later requests only; those that came before stay unanswered. The count is not
    // reset: set after two requests, the script is first called with n = 2.
    void answerChangesWith(ChangeScript script) {
        std::lock_guard lock(mutex_);
        changeScript_ = std::move(script);
    }
    // Change batches asked for so far.
    std::size_t changeBatchesAsked() {
        std::lock_guard lock(mutex_);
        return changeBatchesAsked_;
    }

    void invalidate() override {}

    // Making an enumerator records nothing; a listing counts once enumerateItems() is called on
    // it. The enumerator keeps a reference to this fake, which must therefore outlive it.
    platform::Result<std::shared_ptr<fp::FileProviderEnumerator>> enumerator(
        const fp::ItemIdentifier& container, const fp::Request&) override {
        return std::shared_ptr<fp::FileProviderEnumerator>(
            std::make_shared<Enumerator>(*this, container));
    }
    std::shared_ptr<platform::Progress> item(const fp::ItemIdentifier&, const fp::Request&,
                                             fp::ItemCompletion done) override {
        // Completes with neither an item nor an error, and leaves no record of the lookup.
        queue.async([done = std::move(done)]() mutable { done(nullptr, std::nullopt); });
        return nullptr;
    }
    std::shared_ptr<platform::Progress> fetchContents(const fp::ItemIdentifier& id,
                                                      const std::optional<fp::ItemVersion>&,
                                                      const fp::Request&,
                                                      fp::FetchCompletion done) override {
        record([&] { fetches_.push_back({id, std::move(done)}); });
        return nullptr;
    }
    std::shared_ptr<platform::Progress> createItem(const fp::FileProviderItem& t, fp::ItemFields,
                                                   const std::optional<platform::URL>& contents,
                                                   fp::CreateItemOptions, const fp::Request&,
                                                   fp::ChangeCompletion done) override {
        // Read during the call, so the record keeps the contents as they were then, even if the
        // file is changed or removed before the test answers. It is also done before record(),
        // which keeps file reading out of the lock.
        auto staged = read(contents);
        record([&] { changes_.push_back({"create", t.filename(), staged, std::move(done)}); });
        return nullptr;
    }
    std::shared_ptr<platform::Progress> modifyItem(const fp::FileProviderItem& i,
                                                   const fp::ItemVersion&, fp::ItemFields,
                                                   const std::optional<platform::URL>& contents,
                                                   fp::ModifyItemOptions, const fp::Request&,
                                                   fp::ChangeCompletion done) override {
        auto staged = read(contents);
        record([&] { changes_.push_back({"modify", i.filename(), staged, std::move(done)}); });
        return nullptr;
    }
    std::shared_ptr<platform::Progress> deleteItem(const fp::ItemIdentifier& id,
                                                   const fp::ItemVersion&, fp::DeleteItemOptions,
                                                   const fp::Request&,
                                                   fp::ErrorCompletion done) override {
        // The size of changes_ is taken under the same lock as the insertion, which fixes the
        // order between the two kinds of call: a create, a modify, then this deletion records 2.
        record([&] { deleted_.push_back({id.rawValue(), changes_.size()}); });
        queue.async([done = std::move(done)]() mutable { done(std::nullopt); });
        return nullptr;
    }
    void materializedItemsDidChange(platform::UniqueFunction<void()> done) override {
        queue.async([done = std::move(done)]() mutable { done(); });
    }

    // Waits (bounded) until at least `n` calls of each kind came; false when they did not.
    bool waitForListings(std::size_t n) {
        return waitFor([&] { return listings_.size() >= n; });
    }
    bool waitForFetches(std::size_t n) {
        return waitFor([&] { return fetches_.size() >= n; });
    }
    // A test that expects no further change can shorten the wait, since a false result takes the
    // whole of it.
    bool waitForChanges(std::size_t n,
                        std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return waitFor([&] { return changes_.size() >= n; }, within);
    }
    std::size_t listings() { return count(listings_); }
    std::size_t fetches() { return count(fetches_); }
    std::size_t changes() { return count(changes_); }
    // The items deleted, each with the number of creations and modifications asked for before it.
    std::vector<std::pair<std::string, std::size_t>> deletions() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }
    std::optional<std::string> stagedContents(std::size_t i) {
        std::lock_guard lock(mutex_);
        return changes_.at(i).contents;
    }

    // The answers, each run on the fake's queue.
    // One page of a listing, with the cursor of a next one.
    void answerPage(std::size_t i, fp::Items items, std::string next) {
        // Only the pointer is copied under the lock. The observer is called later on the queue
        // with the lock free, so it may ask for the next page at once, which records a new listing
        // and takes the mutex. That listing has an index of its own; the cursor it was asked with
        // is not recorded.
        std::shared_ptr<fp::EnumerationObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = listings_.at(i).observer;
        }
        queue.async([observer, items = std::move(items), next = std::move(next)]() mutable {
            observer->didEnumerateItems(std::move(items));
            observer->finishEnumeratingUpToPage(fp::Page{std::move(next)});
        });
    }
    void answerListing(std::size_t i, fp::Items items) {
        std::shared_ptr<fp::EnumerationObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = listings_.at(i).observer;
        }
        queue.async([observer, items = std::move(items)]() mutable {
            observer->didEnumerateItems(std::move(items));
            // No next page ends the listing.
            observer->finishEnumeratingUpToPage(std::nullopt);
        });
    }
    void answerFetch(std::size_t i, const std::filesystem::path& file, fp::ItemPointer item) {
        // The file is passed on by path, neither made nor copied here, so the test must have
        // written it before answering.
        fp::FetchCompletion done = take(fetches_, i);
        queue.async([done = std::move(done), file, item]() mutable {
            done(platform::URL::fileURLWithPath(file.string()), item, std::nullopt);
        });
    }
    void answerChange(std::size_t i, fp::ItemPointer item) {
        // Moves the completion out, so a change is answered once; its name and staged contents
        // remain readable.
        fp::ChangeCompletion done = take(changes_, i);
        queue.async([done = std::move(done), item]() mutable {
            done(item, fp::ItemFields::none, false, std::nullopt);
        });
    }

  private:
    // Bound to one container, and passes what it is asked back to the fake's records.
    class Enumerator final : public fp::FileProviderEnumerator {
      public:
        Enumerator(FakeExtension& fake, fp::ItemIdentifier container)
            : fake_(fake), container_(std::move(container)) {}
        void invalidate() override {}
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                            const fp::Page&) override {
            fake_.record([&] { fake_.listings_.push_back({container_, std::move(observer)}); });
        }
        void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                              const fp::SyncAnchor& from) override {
            std::optional<ChangeReply> reply;
            {
                std::lock_guard lock(fake_.mutex_);
                // Counted even when no script is set, so a test can see that changes were asked
                // for though nothing answers them.
                const std::size_t n = fake_.changeBatchesAsked_++;
                // The script runs with the mutex held, so it must not call the fake's methods that
                // lock it, such as listings() or changeBatchesAsked(): the mutex is not recursive
                // and the call would deadlock.
                if (fake_.changeScript_) reply = fake_.changeScript_(n, from);
            }
            if (!reply) return;
            fake_.queue.async([observer, reply = std::move(*reply)]() mutable {
                // Updates go out before deletions, and the finishing call comes last because it
                // closes the batch.
                if (!reply.updated.empty()) observer->didUpdateItems(std::move(reply.updated));
                if (!reply.deleted.empty())
                    observer->didDeleteItemsWithIdentifiers(std::move(reply.deleted));
                observer->finishEnumeratingChangesUpToSyncAnchor(std::move(reply.anchor),
                                                                 reply.more);
            });
        }
        // Answered at once on the caller's thread, not through the queue, and without an anchor.
        void currentSyncAnchor(AnchorCompletion done) override { done(std::nullopt); }

      private:
        FakeExtension& fake_;
        fp::ItemIdentifier container_;
    };

    static std::optional<std::string> read(const std::optional<platform::URL>& url) {
        if (!url) return std::nullopt;
        std::ifstream in(url->path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Changes the records under the lock and notifies after releasing it, so a woken waiter does
    // not run straight into a held mutex. Calls that waitFor() watches must be stored through
    // here, or the waiter may sleep until its time runs out.
    template <class F>
    void record(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }
    template <class V>
    std::size_t count(const V& v) {
        std::lock_guard lock(mutex_);
        return v.size();
    }
    // The return type is that of the entry's own `done`, so one template serves fetches and
    // changes. The entry itself is not erased, as that would shift the later indexes.
    template <class V>
    auto take(V& v, std::size_t i) -> std::remove_reference_t<decltype(v.at(i).done)> {
        std::lock_guard lock(mutex_);
        return std::move(v.at(i).done);
    }
    template <class P>
    bool waitFor(P ready, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock, before sleeping and after each wake-up, so calls
        // that came earlier count and spurious wake-ups do no harm. On time-out the result is its
        // last value.
        return changed_.wait_for(lock, within, ready);
    }

    // Guards the members below it, except the condition variable, which is notified without it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Listing> listings_;
    std::vector<Fetch> fetches_;
    std::vector<Change> changes_;
    ChangeScript changeScript_;
    std::size_t changeBatchesAsked_ = 0;
    std::vector<std::pair<std::string, std::size_t>> deleted_;
};

}  // namespace qeldrive::mount::testing
