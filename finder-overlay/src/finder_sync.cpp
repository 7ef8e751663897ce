#include "qelfinder/finder_sync.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/appkit/graphics.h"
#include "platform/appkit/menu.h"

namespace qelfinder {

using overlaykit::Action;
using overlaykit::Message;
using overlaykit::PathState;
using platform::URL;
namespace appkit = platform::appkit;
namespace finder = platform::finder;
namespace request = overlaykit::request;

namespace {

// A state as Entry::state holds it: a PathState by its value, or one of these two.
constexpr std::uint8_t notKnown = 0xff;
// The host answered that the path has no state. This differs from notKnown: it counts as an
// answer, so the path is not asked about again until a reset.
constexpr std::uint8_t knownAsNone = 0xfe;
// Keeps PathState values, taken to run from 0 up, clear of the two reserved codes 0xfe and 0xff.
static_assert(overlaykit::allCases<PathState>.size() < knownAsNone);

// Never yields notKnown, so storing its result always marks the entry as answered.
std::uint8_t stateCode(std::optional<PathState> state) {
    return state ? static_cast<std::uint8_t>(*state) : knownAsNone;
}

// Only for a code other than notKnown.
std::optional<PathState> decodedState(std::uint8_t code) {
    if (code == knownAsNone) return std::nullopt;
    return static_cast<PathState>(code);
}

// The switch has no default, so a compiler can warn about a colour added later; the return after
// it covers a value outside the enumeration.
appkit::Color tint(overlaykit::BadgeColor color) {
    switch (color) {
        case overlaykit::BadgeColor::green:
            return appkit::Color::systemGreen();
        case overlaykit::BadgeColor::blue:
            return appkit::Color::systemBlue();
        case overlaykit::BadgeColor::gray:
            return appkit::Color::systemGray();
        case overlaykit::BadgeColor::orange:
            return appkit::Color::systemOrange();
        case overlaykit::BadgeColor::red:
            return appkit::Color::systemRed();
    }
    return appkit::Color::systemGray();
}

}  // namespace

FinderSync::Environment FinderSync::Environment::platformDefaults() {
    return Environment{platform::Bundle::main(), platform::FileManager::defaultManager(),
                       finder::FinderSyncController::defaultController(), platform::mainQueue(),
                       platform::systemClock()};
}

std::shared_ptr<FinderSync> FinderSync::create() {
    return create(Environment::platformDefaults());
}

std::shared_ptr<FinderSync> FinderSync::create(Environment environment) {
    // These two are needed only to find the socket, so they are moved out before the rest of the
    // environment goes to the constructor, which reads just the other three members.
    const platform::Bundle bundle = std::move(environment.bundle);
    const platform::FileManager fileManager = std::move(environment.fileManager);
    // The object must already be owned by a shared_ptr before connectChannel() runs:
    // weak_from_this() inside the constructor would give an empty pointer and the callbacks would
    // do nothing.
    std::shared_ptr<FinderSync> self(new FinderSync(std::move(environment)));
    // Badges are registered before anything can be set on a URL, whether or not a host exists.
    self->registerBadges();
    std::optional<std::string> path = socketPath(bundle, fileManager);
    if (!path) {
        // The object is still usable without a channel: it registers badges and builds menus,
        // while flush() and run() send nothing.
        self->log_.error("no app group");
        return self;
    }
    self->connectChannel(std::move(*path));
    return self;
}

FinderSync::FinderSync(Environment environment)
    : finder_(std::move(environment.finder)),
      main_(std::move(environment.mainQueue)),
      channelClock_(std::move(environment.channelClock)) {}

FinderSync::~FinderSync() = default;

// Gives the socket's place inside the group container, or nothing when the bundle lacks the key,
// its value is not a string, or no container is found for the group.
std::optional<std::string> FinderSync::socketPath(const platform::Bundle& bundle,
                                                  const platform::FileManager& fileManager) {
    std::optional<platform::PropertyValue> group =
        bundle.objectForInfoDictionaryKey(appGroupInfoKey);
    if (!group || !group->isString()) return std::nullopt;
    std::optional<std::filesystem::path> container =
        fileManager.containerURLForSecurityApplicationGroupIdentifier(group->string);
    if (!container) return std::nullopt;
    return (*container / overlaySocketName).string();
}

// All three callbacks are set before start(), because the first connection attempt runs on another
// queue and may call them at once. They hold weak pointers: a strong one to the channel inside its
// own callback would keep it alive for good.
void FinderSync::connectChannel(std::string path) {
    std::shared_ptr<Channel> channel = Channel::create(std::move(path), channelClock_);
    // Runs on the channel's queue and touches nothing of the controller: after every connection
    // the host hears hello, then subscribe, before anything else.
    channel->onConnect = [weak = std::weak_ptr<Channel>(channel)] {
        if (auto c = weak.lock()) {
            // onConnect runs on the channel's queue, so each send() writes immediately and the two
            // requests keep this order.
            c->send([](std::int64_t id) { return request::hello(id); });
            c->send([](std::int64_t id) { return request::subscribe(id); });
        }
    };
    channel->onDisconnect = [weak = weak_from_this(), main = main_] {
        // Losing the host is treated as having no folders: the disabled apply() empties roots_,
        // shown_ and queued_. After a reconnection the folders have to come from the host again.
        main->async([weak] {
            if (auto self = weak.lock()) self->apply(std::vector<std::string>{}, false);
        });
    };
    channel->onMessage = [weak = weak_from_this(), main = main_](Message message) {
        // The main queue is serial, so messages and disconnections are handled in the order the
        // channel reported them.
        main->async([weak, message = std::move(message)] {
            if (auto self = weak.lock()) self->handle(message);
        });
    };
    channel_ = std::move(channel);
    channel_->start();
}

void FinderSync::assertOnMain() const {
    assert(main_->isCurrent() && "controller state lives on the main queue");
}

// ---- Host messages ----

void FinderSync::handle(const Message& message) {
    assertOnMain();
    struct Visitor {
        FinderSync& self;
        void operator()(const Message::Reply& r) const {
            // Replies are taken for what they carry; which request they answer does not matter.
            if (r.labels) self.takeLabels(*r.labels);
            // Roots go before states: a changed folder list clears shown_, and states are checked
            // against roots_. Applied the other way round, states from the same reply would be
            // judged by the old folders and then thrown away. A reply without the enabled field
            // counts as disabled.
            if (r.roots) self.apply(*r.roots, r.enabled.value_or(false));
            if (r.states) self.apply(*r.states);
        }
        void operator()(const Message::Roots& r) const { self.apply(r.roots, r.enabled); }
        void operator()(const Message::Labels& l) const { self.takeLabels(l.labels); }
        void operator()(const Message::Changed& c) const { self.apply(c.states); }
        void operator()(const Message::Reset&) const {
            // Badges already set stay until the new answers replace them.
            for (auto& [path, entry] : self.shown_) {
                // Forgets every state but keeps the paths and their places, then asks for all of
                // them again. Setting knownCount_ to 0 afterwards matches, since no entry has a
                // state left.
                entry.state = notKnown;
                self.queued_.insert(path);
            }
            self.knownCount_ = 0;
            self.scheduleFlush();
        }
    };
    std::visit(Visitor{*this}, message.value);
}

void FinderSync::takeLabels(const overlaykit::LabelMap& labels) {
    // Registering draws up an image for each state again, so equal labels stop here.
    if (labels == labels_) return;
    labels_ = labels;
    registerBadges();
}

// Takes the folders to watch; when disabled, the list given is ignored and an empty one used
// instead.
void FinderSync::apply(const std::vector<std::string>& roots, bool enabled) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& effective = enabled ? roots : none;
    // The comparison includes order, so the same folders in another sequence also count as a
    // change. A change drops all paths and queued questions, since they belonged to the old
    // folders. A flush already scheduled still runs and returns early if it finds nothing queued.
    if (effective != roots_) {
        roots_ = effective;
        shown_.clear();
        knownCount_ = 0;
        queued_.clear();
    }
    // Told every time, also when nothing changed.
    std::set<URL> urls;
    for (const std::string& root : roots_)
        urls.insert(URL::fileURL(root, true));
    finder_->setDirectoryURLs(std::move(urls));
    log_.info("watching %{public}ld folders", static_cast<long>(roots_.size()));
}

void FinderSync::apply(const overlaykit::StateMap& states) {
    for (const auto& [path, state] : states) {
        const std::string_view p = path;
        // Only what Finder shows, from replies and events alike: `changed` reaches shown paths
        // alone, so a state kept for any other path could go stale, and nothing would ever
        // drop it.
        const auto entry = shown_.find(p);
        // A path can be in shown_ without lying in a watched folder, because
        // requestBadgeIdentifier() does not check roots_. Its state is skipped here and stays
        // notKnown.
        if (entry == shown_.end() || !overlaykit::isInside(p, roots_)) continue;
        // Counts only the step from unknown to known. A path going from notKnown to a state raises
        // the count by one; a second state for it leaves the count alone. An answer of no state
        // counts too.
        if (entry->second.state == notKnown) ++knownCount_;
        entry->second.state = stateCode(state);
        finder_->setBadgeIdentifier(overlaykit::badgeIdentifier(state),
                                    URL::fileURL(std::string(p)));
    }
}

// ---- Badges ----

void FinderSync::registerBadges() {
    for (PathState state : overlaykit::allCases<PathState>) {
        const overlaykit::BadgeStyle& style = overlaykit::badge(state);
        auto label = labels_.find(style.labelKey);
        // Called again with the same identifier when labels change. A state whose label the host
        // has not given is registered with an empty label.
        finder_->setBadgeImage(image(style), label == labels_.end() ? std::string() : label->second,
                               style.identifier);
    }
}

std::shared_ptr<const appkit::Image> FinderSync::image(const overlaykit::BadgeStyle& style) {
    std::shared_ptr<const appkit::Image> symbol = appkit::Image::systemSymbol(style.symbol);
    if (symbol) {
        symbol = symbol->withSymbolConfiguration(appkit::SymbolConfiguration::withPointSize(
            48, appkit::SymbolConfiguration::Weight::bold));
    }
    const appkit::Color color = tint(style.color);
    // The drawing closure may run after this function has returned, so it captures the symbol and
    // colour by value.
    return appkit::Image::withSize({64, 64}, false, [symbol, color](const appkit::Rect& rect) {
        appkit::Color::white().setFill();
        appkit::BezierPath::ovalInRect(rect.insetBy(3, 3)).fill();
        if (symbol) {
            // Tinted on its own layer, so source-atop colours the symbol's pixels and nothing
            // of the disc beneath.
            auto tinted = appkit::Image::withSize(
                symbol->size(), false, [symbol, color](const appkit::Rect& r) {
                    symbol->drawInRect(r);
                    color.set();
                    appkit::rectFillUsingOperation(r, appkit::CompositingOperation::sourceAtop);
                    return true;
                });
            tinted->drawInRect(rect.insetBy(4, 4));
        }
        return true;
    });
}

// ---- Badge requests ----

void FinderSync::requestBadgeIdentifier(const URL& url) {
    assertOnMain();
    const std::string& path = url.path();
    auto entry = shown_.find(std::string_view(path));
    if (entry == shown_.end()) {
        // The oldest first asked go before the newest comes in; queued paths stay queued.
        if (shown_.size() >= maxShown) evictOldest();
        // The size is read before the insertion, so it is the next free place: with 3 entries at
        // places 0 to 2, the new one gets 3. After an eviction from 20000 to 15000 entries, the
        // next path gets 15000.
        shown_.emplace(path, Entry{static_cast<std::uint32_t>(shown_.size()), notKnown});
    } else if (entry->second.state != notKnown) {
        // Answered from memory, also when the host said the path has no state; nothing is queued.
        finder_->setBadgeIdentifier(overlaykit::badgeIdentifier(decodedState(entry->second.state)),
                                    url);
        return;
    }
    // Reached for a new path and for one still unanswered. queued_ is a set, so repeated requests
    // before the flush ask the host once.
    queued_.insert(path);
    scheduleFlush();
}

void FinderSync::evictOldest() {
    // One walk over every entry, once per evictedAtOnce new paths: the places run from 0 up, so
    // the oldest are those below evictedAtOnce, and the others move down by as much.
    for (auto it = shown_.begin(); it != shown_.end();) {
        Entry& entry = it->second;
        // With 20000 entries, places 0 to 4999 are erased and place 5000 becomes 0, 19999 becomes
        // 14999. This keeps the places free of gaps, which the numbering of new entries relies on.
        if (entry.order < evictedAtOnce) {
            if (entry.state != notKnown) --knownCount_;
            it = shown_.erase(it);
        } else {
            entry.order -= static_cast<std::uint32_t>(evictedAtOnce);
            ++it;
        }
    }
}

void FinderSync::scheduleFlush() {
    // The first path starts the delay and later ones join it without extending it, so a steady
    // stream of requests cannot postpone the flush.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    main_->asyncAfter(flushDelaySeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
    });
}

void FinderSync::flush() {
    assertOnMain();
    // Cleared before the early return below; left set, it would make scheduleFlush() refuse every
    // later flush.
    flushScheduled_ = false;
    if (queued_.empty()) return;
    std::vector<std::string> paths;
    paths.reserve(queued_.size());
    // Keys of a set are const, so each node is extracted to move its string out instead of copying
    // it. The iterator is advanced before its node leaves the set, and the loop ends with queued_
    // empty.
    for (auto it = queued_.begin(); it != queued_.end();)
        paths.push_back(std::move(queued_.extract(it++).value()));
    // A path that cannot travel in a request can never be answered by the host: it has no
    // badge, and leaving it out keeps its batch for the others.
    const auto unencodable = std::partition(paths.begin(), paths.end(), overlaykit::encodable);
    for (auto it = unencodable; it != paths.end(); ++it)
        finder_->setBadgeIdentifier(std::string(), URL::fileURL(*it));
    paths.erase(unencodable, paths.end());
    // Without a channel, or with one that is down, the batches are lost; Finder's next request
    // for a path asks again.
    for (std::size_t first = 0; first < paths.size(); first += overlaykit::maxPathsPerRequest) {
        // The last batch may be shorter. Were the limit 256, 600 paths would go out as 256, 256
        // and 88.
        const std::size_t end = std::min(paths.size(), first + overlaykit::maxPathsPerRequest);
        if (!channel_) continue;
        std::vector<std::string> batch(std::make_move_iterator(paths.begin() + first),
                                       std::make_move_iterator(paths.begin() + end));
        // The builder owns its batch because it runs later, on the channel's queue, and is not
        // called at all while unconnected.
        channel_->send(
            [batch = std::move(batch)](std::int64_t id) { return request::states(id, batch); });
    }
}

// ---- Menus and actions ----

appkit::Selector FinderSync::selector(Action action) {
    // perform() compares against this same text, so menu entries and dispatch stay in step.
    return std::string(overlaykit::rawValue(action)) + ":";
}

// The paths a menu is about: the selected items, or the targeted folder for a click on the
// container. Other kinds of menu give no paths.
std::vector<std::string> FinderSync::selection(finder::MenuKind kind) const {
    std::vector<std::string> paths;
    switch (kind) {
        case finder::MenuKind::contextualMenuForItems:
            for (const URL& url : finder_->selectedItemURLs())
                paths.push_back(url.path());
            break;
        case finder::MenuKind::contextualMenuForContainer:
            if (auto target = finder_->targetedURL()) paths.push_back(target->path());
            break;
        default:
            break;
    }
    return paths;
}

std::shared_ptr<appkit::Menu> FinderSync::menu(finder::MenuKind kind) {
    assertOnMain();
    // Finder builds a menu just before it shows it, so an entry chosen comes from this one.
    menuKind_ = kind;
    auto menu = std::make_shared<appkit::Menu>("");
    std::vector<std::optional<PathState>> states;
    for (const std::string& path : selection(kind)) {
        auto entry = shown_.find(std::string_view(path));
        const bool known = entry != shown_.end() && entry->second.state != notKnown;
        states.push_back(known ? decodedState(entry->second.state) : std::nullopt);
    }
    for (const overlaykit::MenuEntry& entry : overlaykit::menuEntries(states, labels_)) {
        auto item = std::make_shared<appkit::MenuItem>(entry.title, selector(entry.action), "");
        item->setTarget(weak_from_this());
        menu->addItem(std::move(item));
    }
    return menu;
}

// Finds the action by building each one's selector and comparing. Returns false for a name that
// matches none, and true once an action was dispatched, even if run() had nothing to send.
bool FinderSync::perform(const appkit::Selector& name, const appkit::MenuItem& sender) {
    for (Action action : overlaykit::allCases<Action>) {
        if (name != selector(action)) continue;
        switch (action) {
            case Action::viewOnWeb:
                viewOnWeb(sender);
                break;
            case Action::showInApp:
                showInApp(sender);
                break;
            case Action::resolveConflict:
                resolveConflict(sender);
                break;
            case Action::syncAgain:
                syncAgain(sender);
                break;
        }
        return true;
    }
    return false;
}

// The sender is ignored in all four actions: run() reads the selection afresh at the time of the
// click.
void FinderSync::viewOnWeb(const appkit::MenuItem&) {
    run(Action::viewOnWeb);
}
void FinderSync::showInApp(const appkit::MenuItem&) {
    run(Action::showInApp);
}
void FinderSync::resolveConflict(const appkit::MenuItem&) {
    run(Action::resolveConflict);
}
void FinderSync::syncAgain(const appkit::MenuItem&) {
    run(Action::syncAgain);
}

void FinderSync::run(Action action) {
    assertOnMain();
    // What the entry's menu was built for: a container menu's entry acts on the targeted folder,
    // whatever is selected. Without a menu built, the selection, else the targeted folder.
    std::vector<std::string> paths;
    if (menuKind_) {
        paths = selection(*menuKind_);
    } else {
        paths = selection(finder::MenuKind::contextualMenuForItems);
        if (paths.empty()) paths = selection(finder::MenuKind::contextualMenuForContainer);
    }
    if (!channel_) return;
    // The whole selection, maxPathsPerRequest paths a request, in order. Paths that cannot be
    // encoded are left out of their request (the constructor does that within the batch it is
    // given, so no path moves into another batch); the action still reaches the others.
    for (std::size_t first = 0; first < paths.size(); first += overlaykit::maxPathsPerRequest) {
        const std::size_t end = std::min(paths.size(), first + overlaykit::maxPathsPerRequest);
        std::vector<std::string> batch(std::make_move_iterator(paths.begin() + first),
                                       std::make_move_iterator(paths.begin() + end));
        if (std::none_of(batch.begin(), batch.end(), overlaykit::encodable)) continue;
        channel_->send([action, batch = std::move(batch)](std::int64_t id) {
            return request::action(id, action, batch);
        });
    }
}

// ---- State, for the front end and tests ----

const std::vector<std::string>& FinderSync::roots() const {
    assertOnMain();
    return roots_;
}
const overlaykit::LabelMap& FinderSync::labels() const {
    assertOnMain();
    return labels_;
}
FinderSync::KnownView FinderSync::known() const {
    assertOnMain();
    // The view points at the table but copies the count, so a view kept across a change could
    // report a size that no longer fits its entries.
    return KnownView(shown_, knownCount_);
}
FinderSync::ShownView FinderSync::shown() const {
    assertOnMain();
    return ShownView(shown_);
}
bool FinderSync::isShown(std::string_view path) const {
    assertOnMain();
    return shown_.contains(path);
}
const std::unordered_set<std::string>& FinderSync::queued() const {
    assertOnMain();
    return queued_;
}
bool FinderSync::flushScheduled() const {
    assertOnMain();
    return flushScheduled_;
}

// ---- The views ----

bool FinderSync::KnownView::contains(std::string_view path) const {
    const auto entry = table_->find(path);
    return entry != table_->end() && entry->second.state != notKnown;
}

// An empty result means the host said the path has no state; a path never answered, or not shown,
// throws instead.
std::optional<PathState> FinderSync::KnownView::at(std::string_view path) const {
    const auto entry = table_->find(path);
    if (entry == table_->end() || entry->second.state == notKnown)
        throw std::out_of_range("no state known for the path");
    return decodedState(entry->second.state);
}

FinderSync::KnownView::iterator FinderSync::KnownView::begin() const {
    return iterator(table_->begin(), table_->end());
}
FinderSync::KnownView::iterator FinderSync::KnownView::end() const {
    return iterator(table_->end(), table_->end());
}

// Moves on to the first entry with a state, so begin() is already valid to read, or equals end()
// when nothing is known.
FinderSync::KnownView::iterator::iterator(ShownTable::const_iterator at,
                                          ShownTable::const_iterator end)
    : at_(at), end_(end) {
    skipUnknown();
}

void FinderSync::KnownView::iterator::skipUnknown() {
    while (at_ != end_ && at_->second.state == notKnown)
        ++at_;
}

FinderSync::KnownView::iterator::value_type FinderSync::KnownView::iterator::operator*() const {
    // The path is a view into the table's key, so it lasts only as long as that entry.
    return {at_->first, decodedState(at_->second.state)};
}

FinderSync::KnownView::iterator& FinderSync::KnownView::iterator::operator++() {
    ++at_;
    skipUnknown();
    return *this;
}

std::vector<std::string_view> FinderSync::ShownView::ordered() const {
    // Sorts without comparing: each path goes straight into the slot its place names, in one walk.
    // Entries at places 2, 0 and 1 fill slots 2, 0 and 1.
    std::vector<std::string_view> paths(table_->size());
    std::vector<std::string_view> misplaced;
    for (const auto& [path, entry] : *table_) {
        // A place beyond the end or already taken sends the path to the tail, so no path is lost
        // even if the numbering is broken.
        if (entry.order < paths.size() && paths[entry.order].empty())
            paths[entry.order] = path;
        else
            misplaced.push_back(path);
    }
    paths.insert(paths.end(), misplaced.begin(), misplaced.end());
    return paths;
}

// Walks the table, as it has no index by place; the cost grows with the number of shown paths.
std::string_view FinderSync::ShownView::front() const {
    for (const auto& [path, entry] : *table_)
        if (entry.order == 0) return path;
    return {};
}

// The newest holds the last place: among 15000 entries, the one at 14999.
std::string_view FinderSync::ShownView::back() const {
    for (const auto& [path, entry] : *table_)
        if (entry.order + 1 == table_->size()) return path;
    return {};
}

}  // namespace qelfinder
