#pragma once

// GNOME Files' side of a mounted file-provider domain, as Finder shows one: the custom actions
// the file provider declares in its bundle's Info.plist, offered on the items their rules match,
// and whether each file's contents are on this machine. Everything about an item is read from the
// mount (its extended attributes) and every action is carried out through it; the file-provider
// bundle is never loaded here.
//
// The mount may be slow or stuck, and GNOME Files' main thread must never wait on it: the
// attributes are read on a thread of their own, and an action runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "activation_rule.h"
#include "finder_session.h"

namespace qeldrive::nautilus {

// The mount's attributes for an item.
inline constexpr const char* pinnedAttribute = "user.qeldrive.pinned";
inline constexpr const char* contentsAttribute = "user.qeldrive.contents";
inline constexpr const char* actionAttribute = "user.qeldrive.action";

// A custom action as the bundle declares it.
struct ProviderAction {
    std::string identifier;
    std::string title;
    ActivationRule rule;
};

// The actions declared in `bundle`'s Info.plist (NSExtension, NSExtensionFileProviderActions), in
// their order. A declaration without an identifier or title, or whose rule is not understood, is
// left out, and named in `refused`.
std::vector<ProviderAction> declaredActions(const std::filesystem::path& bundle,
                                            std::vector<std::string>& refused);

// The actions of `actions` whose rule matches the selection.
std::vector<const ProviderAction*> offered(const std::vector<ProviderAction>& actions,
                                           const std::vector<RuleItem>& selection);

// What the mount says of the item at `entry` (never following a link): whether it is pinned only
// when `pinned`, since only a menu needs it; waits for the mount.
RuleItem readItem(const finder::Entry& entry, bool pinned = true);

// Runs the action on each path through the mount, in order; waits for the mount. The paths for
// which it failed.
std::vector<std::string> perform(const std::string& identifier,
                                 const std::vector<std::string>& paths);

// Reads items on one thread of its own, in the order asked, a selection a menu waits for first.
// The thread holds only shared state, so a reader dropped while a read is stuck in a hung mount
// leaves it to end on its own.
class ItemReader {
    struct Batch;

  public:
    // `read` gets each item read for `readLater` (whether its contents are here; not whether it is
    // pinned), on the reader's thread.
    explicit ItemReader(std::function<void(const finder::Entry&, const RuleItem&)> read);
    ~ItemReader();
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    // Reads the entries soon; one already waiting is not asked twice. At most maxWaiting wait.
    void readLater(const std::vector<finder::Entry>& entries);
    // A read of whole items asked for before anything else waiting, to be waited for later.
    class Reading {
      public:
        Reading() = default;

      private:
        friend class ItemReader;
        std::shared_ptr<Batch> batch_;
    };
    Reading readFirst(const std::vector<finder::Entry>& entries);
    // The items of that read, in the order asked; none when it took longer than until `deadline`.
    std::optional<std::vector<RuleItem>> wait(Reading& reading,
                                              std::chrono::steady_clock::time_point deadline);

    static constexpr std::size_t maxWaiting = 100000;

  private:
    struct Batch {
        std::vector<finder::Entry> entries;
        std::vector<RuleItem> items;
        bool later = false;
        bool done = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::shared_ptr<Batch>> waiting;
        std::unordered_set<std::string> waitingLater;
        bool stopped = false;
        std::function<void(const finder::Entry&, const RuleItem&)> read;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace qeldrive::nautilus
