#pragma once

// Stand-in for the FinderSync framework: the base class of an extension's principal class (what
// Finder calls on it) and the Finder Sync controller (what the extension tells Finder). Finder,
// here the front end or a test, calls the extension on the main queue only.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/graphics.h"
#include "platform/appkit/menu.h"
#include "platform/url.h"

namespace platform::finder {

// FIMenuKind. Other values may arrive and mean no menu of these four.
enum class MenuKind : int {
    contextualMenuForItems = 0,
    contextualMenuForContainer = 1,
    contextualMenuForSidebar = 2,
    toolbarItemMenu = 3,
};

// FIFinderSync: Finder asks it for badges and menus, and sends the menu items' actions to it.
class FinderSyncBase : public appkit::Responder {
  public:
    // Finder shows the item at `url`, inside a watched folder, and wants its badge.
    virtual void requestBadgeIdentifier(const URL& url) = 0;
    // Finder is about to show a menu of this kind; always a menu, possibly without items.
    virtual std::shared_ptr<appkit::Menu> menu(MenuKind kind) = 0;
};

// FIFinderSyncController: keeps what the extension told Finder (watched folders, registered
// badges, the badge on each item) and what Finder tells the extension (the selection). Its
// methods may be called from any thread. Finder subclasses it to see the calls as they happen.
class FinderSyncController {
  public:
    virtual ~FinderSyncController() = default;

    // The process's controller: the one set with setDefault, else one made on first use.
    static std::shared_ptr<FinderSyncController> defaultController();
    static void setDefault(std::shared_ptr<FinderSyncController> controller);

    // ---- The extension's side ----
    virtual void setDirectoryURLs(std::set<URL> urls);
    virtual std::set<URL> directoryURLs() const;
    virtual void setBadgeImage(std::shared_ptr<const appkit::Image> image, std::string label,
                               std::string badgeIdentifier);
    // "" removes the item's badge.
    virtual void setBadgeIdentifier(std::string badgeIdentifier, const URL& url);
    virtual std::vector<URL> selectedItemURLs() const;
    virtual std::optional<URL> targetedURL() const;

    // ---- Finder's side ----
    struct Badge {
        std::shared_ptr<const appkit::Image> image;
        std::string label;
    };
    // The badge registered under `identifier`, if any.
    std::optional<Badge> registeredBadge(const std::string& identifier) const;
    // The badge identifier set on the item at `path`; "" when it has none.
    std::string badgeIdentifier(const std::string& path) const;
    void setSelection(std::vector<URL> selected, std::optional<URL> targeted);

  private:
    mutable std::mutex mutex_;
    std::set<URL> directories_;
    std::map<std::string, Badge> registered_;
    std::map<std::string, std::string> badges_;  // path → identifier
    std::vector<URL> selected_;
    std::optional<URL> targeted_;
};

}  // namespace platform::finder
