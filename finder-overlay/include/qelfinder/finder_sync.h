#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "overlaykit/badges.h"
#include "overlaykit/messages.h"
#include "platform/dispatch.h"
#include "platform/finder/finder_sync.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "qelfinder/channel.h"

namespace qelfinder {

// Info.plist key naming the application group whose container holds the host app's sockets.
inline constexpr std::string_view appGroupInfoKey = "QelDriveAppGroup";
inline constexpr std::string_view overlaySocketName = "overlay.sock";

// The Finder Sync extension's principal class. It watches the folders the host names, badges
// every path Finder shows with the state the host gives for it (asking for unknown paths in
// batches), offers the host's actions in context menus, and keeps one Channel to the host.
//
// Everything but construction runs on the main queue, and all controller state (roots, labels,
// known, shown, queued, the pending flush) is touched there alone. The channel's callbacks hold
// this object weakly and only hop to the main queue; the channel is owned here and nowhere else.
class FinderSync final : public platform::finder::FinderSyncBase,
                         public std::enable_shared_from_this<FinderSync> {
  public:
    // Where the extension finds its bundle, its group container, Finder and its queues.
    struct Environment {
        platform::Bundle bundle;
        platform::FileManager fileManager;
        std::shared_ptr<platform::finder::FinderSyncController> finder;
        std::shared_ptr<platform::SerialQueue> mainQueue;
        // Times the channel's reconnection waits.
        std::shared_ptr<platform::Clock> channelClock;

        // The main bundle, the default file manager and Finder Sync controller, the main queue.
        static Environment platformDefaults();
    };

    static constexpr std::size_t maxShown = 20000;
    // Paths dropped at once when `shown` outgrows maxShown: the cost of trimming is paid once per
    // this many new paths.
    static constexpr std::size_t evictedAtOnce = maxShown / 4;
    // How long unanswered paths gather before they are asked of the host.
    static constexpr double flushDelaySeconds = 0.03;

    // As the operating system makes the principal class: with the platform's defaults.
    static std::shared_ptr<FinderSync> create();
    static std::shared_ptr<FinderSync> create(Environment environment);
    ~FinderSync() override;
    FinderSync(const FinderSync&) = delete;
    FinderSync& operator=(const FinderSync&) = delete;

    // ---- What Finder calls, on the main queue ----
    void requestBadgeIdentifier(const platform::URL& url) override;
    std::shared_ptr<platform::appkit::Menu> menu(platform::finder::MenuKind kind) override;
    // The four menu actions, by their selectors "viewOnWeb:", "showInApp:", "resolveConflict:"
    // and "syncAgain:".
    bool perform(const platform::appkit::Selector& selector,
                 const platform::appkit::MenuItem& sender) override;
    void viewOnWeb(const platform::appkit::MenuItem& sender);
    void showInApp(const platform::appkit::MenuItem& sender);
    void resolveConflict(const platform::appkit::MenuItem& sender);
    void syncAgain(const platform::appkit::MenuItem& sender);

    // The badge image of a style: the symbol, tinted, on a white disc of 64 × 64 points; the disc
    // alone when the system has no such symbol. Drawn on demand.
    static std::shared_ptr<const platform::appkit::Image> image(
        const overlaykit::BadgeStyle& style);

    // The selector Finder sends for a menu entry's action.
    static platform::appkit::Selector selector(overlaykit::Action action);

    // ---- For the front end and tests; the state accessors on the main queue only ----
    const std::shared_ptr<Channel>& channel() const { return channel_; }
    const std::shared_ptr<platform::SerialQueue>& mainQueue() const { return main_; }
    const std::vector<std::string>& roots() const;
    const overlaykit::LabelMap& labels() const;
    const overlaykit::StateMap& known() const;
    const std::deque<std::string>& shown() const;
    bool isShown(std::string_view path) const;
    const std::unordered_set<std::string>& queued() const;
    bool flushScheduled() const;

  private:
    explicit FinderSync(Environment environment);
    static std::optional<std::string> socketPath(const platform::Bundle& bundle,
                                                 const platform::FileManager& fileManager);
    void connectChannel(std::string path);
    void handle(const overlaykit::Message& message);
    void takeLabels(const overlaykit::LabelMap& labels);
    void apply(const std::vector<std::string>& roots, bool enabled);
    void apply(const overlaykit::StateMap& states);
    void registerBadges();
    void scheduleFlush();
    void flush();
    std::vector<std::string> selection(platform::finder::MenuKind kind) const;
    void run(overlaykit::Action action);
    void assertOnMain() const;

    const platform::Logger log_{"com.quorvane.drive.finder", "finder"};
    const std::shared_ptr<platform::finder::FinderSyncController> finder_;
    const std::shared_ptr<platform::SerialQueue> main_;
    const std::shared_ptr<platform::Clock> channelClock_;
    std::shared_ptr<Channel> channel_;  // absent without an application group
    std::vector<std::string> roots_;
    overlaykit::LabelMap labels_;
    // The last state the host gave for each path; only ever for paths in shown_.
    overlaykit::StateMap known_;
    // Paths Finder asked about, oldest first; shownSet_ views the strings held here (a deque
    // never moves its elements when it grows at the back or shrinks at the front).
    std::deque<std::string> shown_;
    std::unordered_set<std::string_view> shownSet_;
    std::unordered_set<std::string> queued_;
    bool flushScheduled_ = false;
};

}  // namespace qelfinder
