#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
    class KnownView;
    class ShownView;
    // Views of what is held now; valid until the controller next changes it.
    KnownView known() const;
    ShownView shown() const;
    bool isShown(std::string_view path) const;
    const std::unordered_set<std::string>& queued() const;
    bool flushScheduled() const;

  private:
    // What is held for a path Finder shows.
    struct Entry {
        // Its place in the order of first requests: 0 is the oldest, and the places of all the
        // entries run from 0 up without gaps.
        std::uint32_t order = 0;
        // The state the host last gave, as stateCode() encodes it; notKnown before any.
        std::uint8_t state = 0;
    };
    // Paths are looked up as the string views they arrive as, with no string made for it.
    struct PathHash {
        using is_transparent = void;
        // Not noexcept on purpose: libstdc++ then keeps each node's hash beside it, so a walk
        // along a bucket compares hashes instead of hashing every neighbour's path again. The
        // node stays within the same allocation size.
        std::size_t operator()(std::string_view path) const {
            return std::hash<std::string_view>{}(path);
        }
    };
    // Every shown path, held once, with its state and its place in the order.
    using ShownTable = std::unordered_map<std::string, Entry, PathHash, std::equal_to<>>;
    static_assert(maxShown < UINT32_MAX);

  public:
    // The states known, path by path; only ever for shown paths.
    class KnownView {
      public:
        class iterator {
          public:
            using value_type = std::pair<std::string_view, std::optional<overlaykit::PathState>>;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::input_iterator_tag;
            value_type operator*() const;
            iterator& operator++();
            bool operator==(const iterator& other) const { return at_ == other.at_; }

          private:
            friend class KnownView;
            iterator(ShownTable::const_iterator at, ShownTable::const_iterator end);
            void skipUnknown();
            ShownTable::const_iterator at_;
            ShownTable::const_iterator end_;
        };

        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        bool contains(std::string_view path) const;
        // The state known for a path; throws std::out_of_range when none is.
        std::optional<overlaykit::PathState> at(std::string_view path) const;
        iterator begin() const;
        iterator end() const;

      private:
        friend class FinderSync;
        KnownView(const ShownTable& table, std::size_t count) : table_(&table), count_(count) {}
        const ShownTable* table_;
        std::size_t count_;
    };

    // The paths Finder asked about, oldest first.
    class ShownView {
      public:
        std::size_t size() const { return table_->size(); }
        bool empty() const { return table_->empty(); }
        bool contains(std::string_view path) const { return table_->contains(path); }
        // Every path, oldest first. Should two paths hold the same place (a fault), one of them
        // comes after the others and its place stays empty: the result is then longer than
        // size() and holds an empty view.
        std::vector<std::string_view> ordered() const;
        // The oldest and the newest; an empty view when there is none.
        std::string_view front() const;
        std::string_view back() const;

      private:
        friend class FinderSync;
        explicit ShownView(const ShownTable& table) : table_(&table) {}
        const ShownTable* table_;
    };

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
    // Drops the evictedAtOnce oldest shown paths and what is known of them.
    void evictOldest();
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
    // Paths Finder asked about, each with the last state the host gave for it, if any.
    ShownTable shown_;
    // How many entries of shown_ have a state.
    std::size_t knownCount_ = 0;
    std::unordered_set<std::string> queued_;
    bool flushScheduled_ = false;
    // The kind of the menu last built; none before the first.
    std::optional<platform::finder::MenuKind> menuKind_;
};

}  // namespace qelfinder
