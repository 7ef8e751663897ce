/*
 * Turns a bundle's declared actions into a menu for a selection and exchanges item state and
 * commands with the mount through extended attributes. The parsed rules from declaredActions are
 * matched by offered against RuleItems that readItem builds, and perform writes the chosen
 * identifier back. ItemReader moves the reading to a detached thread fed by one queue: background
 * entries join at the back, a menu's selection at the front. Its mutex guards the queue, the set
 * of queued paths and each batch's result, and one condition variable signals both new work and
 * finished batches.
 */
#include "mounted_items.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/foundation.h"

namespace qeldrive::nautilus {

namespace {

// The attribute's value, or none when the mount does not answer it.
std::optional<std::string> attribute(const std::string& path, const char* name) {
    // A value longer than 64 bytes makes the call fail with ERANGE, which counts as no answer. No
    // terminator is added, so the string is built from the returned length.
    char value[64];
    ssize_t got = -1;
    do {
        got = ::lgetxattr(path.c_str(), name, value, sizeof value);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(got));
}

// Three-valued: a missing attribute or any word other than the two expected gives none, so unknown
// is never taken for no.
std::optional<bool> answer(const std::optional<std::string>& value, std::string_view yes,
                           std::string_view no) {
    if (value == yes) return true;
    if (value == no) return false;
    return std::nullopt;
}

}  // namespace

std::vector<ProviderAction> declaredActions(const std::filesystem::path& bundle,
                                            std::vector<std::string>& refused) {
    std::vector<ProviderAction> out;
    const platform::Bundle b = platform::Bundle::atPath(bundle);
    const auto extension = b.objectForInfoDictionaryKey("NSExtension");
    if (!extension) return out;
    const platform::PropertyValue* actions = extension->find("NSExtensionFileProviderActions");
    if (!actions) return out;
    for (const platform::PropertyValue& a : actions->items) {
        const platform::PropertyValue* id = a.find("NSExtensionFileProviderActionIdentifier");
        const platform::PropertyValue* name = a.find("NSExtensionFileProviderActionName");
        const platform::PropertyValue* rule = a.find("NSExtensionFileProviderActionActivationRule");
        const std::string named = id && id->isString() ? id->string : std::string("(unnamed)");
        if (!id || !id->isString() || id->string.empty() || !name || !name->isString() ||
            name->string.empty() || !rule || !rule->isString()) {
            refused.push_back(named);
            continue;
        }
        auto parsed = ActivationRule::parse(rule->string);
        if (!parsed) {
            refused.push_back(named);
            continue;
        }
        out.push_back({id->string, name->string, std::move(*parsed)});
    }
    return out;
}

// The pointers refer into `actions`, which must stay alive and unmodified while the result is
// used.
std::vector<const ProviderAction*> offered(const std::vector<ProviderAction>& actions,
                                           const std::vector<RuleItem>& selection) {
    std::vector<const ProviderAction*> out;
    for (const ProviderAction& a : actions) {
        if (a.rule.matches(selection)) out.push_back(&a);
    }
    return out;
}

RuleItem readItem(const finder::Entry& entry, bool pinned) {
    RuleItem item;
    item.folder = entry.isDirectory;
    if (pinned) item.pinned = answer(attribute(entry.path, pinnedAttribute), "true", "false");
    if (!entry.isDirectory) {
        item.downloaded = answer(attribute(entry.path, contentsAttribute), "downloaded", "cloud");
    }
    return item;
}

// Setting the attribute is itself the request, with the identifier's bytes as value. A failed path
// is recorded and the rest are still tried.
std::vector<std::string> perform(const std::string& identifier,
                                 const std::vector<std::string>& paths) {
    std::vector<std::string> failed;
    for (const std::string& path : paths) {
        int result = -1;
        do {
            result =
                ::lsetxattr(path.c_str(), actionAttribute, identifier.data(), identifier.size(), 0);
        } while (result != 0 && errno == EINTR);
        if (result != 0) failed.push_back(path);
    }
    return failed;
}

ItemReader::ItemReader(std::function<void(const finder::Entry&, const RuleItem&)> read)
    : state_(std::make_shared<State>()) {
    state_->read = std::move(read);
    // The thread holds its own reference to the state, so it can outlive the reader. `read` is set
    // before the thread starts because it is later called without the lock.
    std::thread([state = state_] { run(state); }).detach();
}

// Does not join, so a read under way finishes and may still call `read` after this returns; what
// that function captures must allow for it.
ItemReader::~ItemReader() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->waiting.clear();
        state_->waitingLater.clear();
    }
    state_->changed.notify_all();
}

void ItemReader::readLater(const std::vector<finder::Entry>& entries) {
    {
        std::lock_guard lock(state_->mutex);
        for (const finder::Entry& e : entries) {
            if (state_->waitingLater.size() >= maxWaiting) break;
            if (!state_->waitingLater.insert(e.path).second) continue;
            // One batch per entry lets a menu's selection go ahead after at most the single
            // background item being read.
            auto batch = std::make_shared<Batch>();
            batch->entries.push_back(e);
            batch->later = true;
            state_->waiting.push_back(std::move(batch));
        }
    }
    // The reader thread and callers of wait share this condition variable, so waking just one
    // could wake the wrong one.
    state_->changed.notify_all();
}

ItemReader::Reading ItemReader::readFirst(const std::vector<finder::Entry>& entries) {
    Reading reading;
    reading.batch_ = std::make_shared<Batch>();
    reading.batch_->entries = entries;
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_front(reading.batch_);
    }
    state_->changed.notify_all();
    return reading;
}

std::optional<std::vector<RuleItem>> ItemReader::wait(
    Reading& reading, std::chrono::steady_clock::time_point deadline) {
    if (!reading.batch_) return std::nullopt;
    // Taking the batch out makes a Reading good for one wait; a second returns none at once.
    std::shared_ptr<Batch> batch = std::move(reading.batch_);
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return batch->done; })) {
        // Not read in time: whatever it finds later is no use to anyone.
        batch->entries.clear();
        return std::nullopt;
    }
    return std::move(batch->items);
}

void ItemReader::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopped || !state->waiting.empty(); });
        if (state->stopped) return;
        std::shared_ptr<Batch> batch = std::move(state->waiting.front());
        state->waiting.pop_front();
        // A copy, because wait may clear the batch's entries while they are being read unlocked.
        const std::vector<finder::Entry> entries = batch->entries;
        if (batch->later) {
            // Forgotten before the read, so a change that arrives during it can queue the path
            // again.
            for (const finder::Entry& e : entries)
                state->waitingLater.erase(e.path);
        }
        // With the lock held during a stuck read, wait could not return at its deadline and
        // readLater would block.
        lock.unlock();
        std::vector<RuleItem> items;
        items.reserve(entries.size());
        for (const finder::Entry& e : entries)
            items.push_back(readItem(e, !batch->later));
        if (batch->later) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                state->read(entries[i], items[i]);
        }
        lock.lock();
        batch->items = std::move(items);
        batch->done = true;
        state->changed.notify_all();
    }
}

}  // namespace qeldrive::nautilus
