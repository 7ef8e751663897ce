#pragma once

// Plays Finder around the QelDriveFinder extension: it installs its own Finder Sync controller,
// loads the extension and makes its principal class, and calls it only on the main queue, as
// Finder does. What the extension tells Finder (watched folders, badge registrations, the badge
// of each path) is kept by the controller and can be waited for, with a bound, or followed live.
// Printing is left to the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/graphics.h"
#include "platform/finder/finder_sync.h"

namespace qeldrive::finder {

// A failure as the command reports it: an error domain and code, and what went wrong in words.
struct Failure {
    std::string domain;
    std::int64_t code = 0;
    std::string what;
};

inline constexpr const char* fileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* posixErrorDomain = "NSPOSIXErrorDomain";
// The host app cannot be reached.
inline constexpr std::int64_t serverUnreachable = -1004;
// ETIMEDOUT as Darwin numbers it: a wait for the extension ran out.
inline constexpr std::int64_t timedOut = 60;
// NSExecutableLoadError: the extension bundle would not load.
inline constexpr std::int64_t executableLoadError = 3587;
// NSFeatureUnsupportedError: the menu offers no such action for these items.
inline constexpr std::int64_t featureUnsupportedError = 3328;

// An item as Finder shows it: its absolute path and whether it is a folder.
struct Entry {
    std::string path;
    bool isDirectory = false;
    bool operator==(const Entry&) const = default;
};

// An item and the badge identifier Finder holds for it; "" when it has none.
struct Badged {
    std::string path;
    std::string badge;
};

// A context-menu item: its action selector without the trailing ':' and its title.
struct MenuChoice {
    std::string action;
    std::string title;
};

// A badge the extension registered, in the order of its first registration.
struct RegisteredBadge {
    std::string identifier;
    std::string label;
    std::shared_ptr<const platform::appkit::Image> image;
};

// What a live follower hears. Each runs on the thread the extension called Finder on (the main
// queue), so it must not wait for the main queue.
struct Events {
    // The watched folders changed (sorted paths; empty when the extension watches nothing).
    std::function<void(const std::vector<std::string>& roots)> rootsChanged;
    // A round of badge registrations ended: every identifier registered so far and its label.
    std::function<void(const std::map<std::string, std::string>& labels)> labelsRegistered;
    // The extension set an item's badge ("" removes it). With it, the session keeps no badge of
    // its own for each path: `show` is not for a session that has it.
    std::function<void(const std::string& path, const std::string& badge)> badgeSet;
};

class Finder;

// True when something accepts connections on the overlay socket in `container`.
bool hostListening(const std::filesystem::path& container);

// The items of `dir`, sorted by name, each with its absolute path; `dir` is made absolute.
// `limit` bounds how many are returned (0: all).
std::optional<std::vector<Entry>> listFolder(const std::filesystem::path& dir, Failure& failure,
                                             std::size_t limit = 0);

// Items as given on a command line: absolute paths of items that exist.
std::optional<std::vector<Entry>> itemsAt(const std::vector<std::string>& paths, Failure& failure);

class FinderSession {
  public:
    // `linger`: how long the session, as it ends, lets work already handed to the queues (an
    // action on its way to the host) run; a follower that ends on a signal has nothing to finish.
    explicit FinderSession(Events events = {},
                           std::chrono::milliseconds linger = std::chrono::seconds(10));
    // Lets work already handed to the queues run, within the linger bound, then releases the
    // extension on the main queue.
    ~FinderSession();
    FinderSession(const FinderSession&) = delete;
    FinderSession& operator=(const FinderSession&) = delete;

    // Loads QelDriveFinder and makes its principal class on the main queue. The group container
    // must already be placed. False with `failure` set when the bundle will not load.
    bool open(Failure& failure);
    // The same with the bundle taken from the plug-ins folder `plugins`.
    bool open(Failure& failure, const std::filesystem::path& plugins);

    // Waits until the extension watches some folders; their sorted paths, or none after `bound`.
    std::optional<std::vector<std::string>> waitForRoots(std::chrono::milliseconds bound) const;
    std::vector<std::string> roots() const;

    // Shows the entries inside the watched folders to the extension, asking each one's badge on
    // the main queue, without waiting for the answers.
    void showLater(const std::vector<Entry>& entries);
    // The same, then waits until the extension has answered each of them (set or removed its
    // badge). Returns every entry with the badge Finder holds for it; entries outside the watched
    // folders are not asked and have none. None when `bound` passed with no further answer while
    // some entry asked still had none.
    std::optional<std::vector<Badged>> show(const std::vector<Entry>& entries,
                                            std::chrono::milliseconds bound);

    // Makes `items` the selection (the folder of the first one targeted) and opens the context
    // menu for them.
    std::vector<MenuChoice> menu(const std::vector<Entry>& items);
    // Opens the menu for `items` as the selection and picks the item whose action is `action`
    // (without ':'). False when the menu offers no such item or the extension refused it.
    bool choose(const std::string& action, const std::vector<Entry>& items);

    // For a file manager's thread, which must not wait on the extension: the menu for `items` as
    // the selection, or with no items for the folder `folder` (a container menu). The selection is
    // made on the main queue just before the menu, so concurrent menus cannot mix their
    // selections. None when the main queue did not get to it within `bound`.
    std::optional<std::vector<MenuChoice>> menuWithin(const std::vector<Entry>& items,
                                                      const std::optional<std::string>& folder,
                                                      std::chrono::milliseconds bound);
    // Picks the entry whose action is `action` from that menu, on the main queue, without waiting.
    void chooseLater(const std::string& action, const std::vector<Entry>& items,
                     const std::optional<std::string>& folder);

    // The badges registered so far, in the order of their first registration.
    std::vector<RegisteredBadge> registeredBadges() const;

    // Runs `work` on the main queue and waits for it; for drawing the extension's images.
    void onMainQueue(std::function<void()> work);

  private:
    std::shared_ptr<Finder> finder_;
    const std::chrono::milliseconds linger_;
    bool opened_ = false;
    // Set, read and released on the main queue.
    std::shared_ptr<platform::finder::FinderSyncBase> extension_;
};

}  // namespace qeldrive::finder
