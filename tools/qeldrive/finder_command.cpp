// qeldrive finder: calls the QelDriveFinder extension as Finder would and prints what it tells
// Finder: the watched folders, the badge of each item, the context menu, the badge images, and
// all of it live.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "finder_session.h"
#include "frontend.h"
#include "overlaykit/messages.h"
#include "platform/appkit/render.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "terminal_text.h"
#include "wirejson/writer.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using finder::Badged;
using finder::Entry;
using finder::Failure;
using finder::FinderSession;

// How long the host has to name its watched folders once the extension runs.
constexpr std::chrono::milliseconds rootsBound = 10s;
// How long the host has for each further answer to the badges of the items shown.
constexpr std::chrono::milliseconds badgesBound = 5s;
// Most items shown at once, as in one window scrolled through a folder. The extension remembers
// the last 20,000 items Finder showed and forgets the oldest 5,000 at once beyond that; a window
// no larger than what remains after such a trim is never forgotten, even in part, while its
// badges are awaited, whatever was shown before it.
constexpr std::size_t windowItems = 15000;
// Side of the badge images written, in pixels.
constexpr int badgePixels = 128;
// Most items `watch` shows per watched folder, and in all: one window's worth.
constexpr std::size_t watchedItemsPerRoot = 1000;
static_assert(watchedItemsPerRoot <= windowItems);
// How many folder levels `watch` shows below each watched folder by default.
constexpr int defaultWatchDepth = 2;
constexpr int maxWatchDepth = 16;

void help(std::FILE* out) {
    std::fprintf(
        out,
        "usage: qeldrive finder [--container DIR] [--json] [--verbose] COMMAND ARGS\n"
        "\n"
        "Loads the QelDriveFinder extension and calls it as Finder would.\n"
        "\n"
        "commands:\n"
        "  roots                 the folders the extension watches\n"
        "  ls DIR                each item of DIR with its badge, asked as Finder shows them,\n"
        "                        window by window\n"
        "  menu PATH...          the context menu for the items as the selection\n"
        "  run ACTION PATH...    picks ACTION from that menu: viewOnWeb, showInApp,\n"
        "                        resolveConflict or syncAgain\n"
        "  badges --out DIR      writes the badge images as DIR/IDENTIFIER.png (%d pixels)\n"
        "  watch [--depth N]     follows the watched folders, badge labels and badges until\n"
        "                        interrupted; shows the items N folder levels deep in each\n"
        "                        watched folder (default %d; at most %zu items in all)\n"
        "\n"
        "options:\n"
        "  --container DIR       group container (default: %s)\n"
        "  --json                one JSON object per line\n"
        "  --verbose             the extension's log on standard error, not the journal\n"
        "  --help                show this text\n"
        "\n"
        "roots, ls, menu and run need the host app; without it they fail at once.\n",
        badgePixels, defaultWatchDepth, windowItems, defaultContainerText().c_str());
}

int usageError(const std::string& text) {
    complain("finder: " + text);
    help(stderr);
    return 2;
}

struct Options {
    fs::path container;
    bool json = false;
    bool verbose = false;
    std::string command;
    std::vector<std::string> operands;
    std::optional<std::string> containerGiven;
    std::optional<std::string> out;
    std::optional<std::string> depth;
    int watchDepth = defaultWatchDepth;
};

// ---- Output ----

// Text that a JSON string can carry: bytes that are not UTF-8 become U+FFFD.
std::string printable(std::string_view s) {
    if (wirejson::validUtf8(s)) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        if (n && i + n <= s.size() && wirejson::validUtf8(s.substr(i, n))) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The object written; `w` is used up.
std::string finished(wirejson::ObjectWriter& w) {
    return std::move(w).finish().value_or("{}");
}

std::string rootsJson(const std::vector<std::string>& roots) {
    std::vector<std::string> texts;
    for (const auto& r : roots)
        texts.push_back(printable(r));
    return finished(wirejson::ObjectWriter().field("roots", texts));
}

std::string badgedJson(const std::string& path, const std::string& badge) {
    wirejson::ObjectWriter w;
    if (badge.empty()) {
        w.null("badge");
    } else {
        w.field("badge", printable(badge));
    }
    return finished(w.field("path", printable(path)));
}

std::string labelsJson(const std::map<std::string, std::string>& labels) {
    wirejson::ObjectWriter inner;
    for (const auto& [id, label] : labels)
        inner.field(printable(id), printable(label));
    return finished(wirejson::ObjectWriter().raw("labels", finished(inner)));
}

// Lines on standard output, whole and flushed one by one; `watch` prints from the main queue
// while the command's thread may print too.
class Output {
  public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }

    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Reports a failure: as JSON on standard output, or in words on standard error. Returns the
    // exit status.
    int fail(const std::string& command, const Failure& f) {
        if (json_) {
            line(finished(wirejson::ObjectWriter().raw(
                "error",
                finished(
                    wirejson::ObjectWriter().field("code", f.code).field("domain", f.domain)))));
        } else {
            complain("finder " + command + ": " + f.what + ": " + f.domain + " " +
                     std::to_string(f.code));
        }
        return 1;
    }

  private:
    std::mutex mutex_;
    bool json_;
};

// "path  badge" lines with the badges in one column after `width` (of the paths as shown); "-"
// for none. Paths and badges are the host's and the file system's: escaped for a terminal.
void printBadged(Output& out, const std::vector<Badged>& items, std::size_t width) {
    for (const auto& b : items) {
        if (out.json()) {
            out.line(badgedJson(b.path, b.badge));
        } else {
            const std::string path = terminalText(b.path);
            out.line(path + std::string(std::max(width, path.size()) - path.size() + 2, ' ') +
                     (b.badge.empty() ? "-" : terminalText(b.badge)));
        }
    }
}

void printRoots(Output& out, const std::vector<std::string>& roots, bool live) {
    if (out.json()) {
        out.line(rootsJson(roots));
    } else if (live) {
        std::string text = "roots:";
        for (const auto& r : roots)
            text += " " + terminalText(r);
        out.line(roots.empty() ? "roots: none" : text);
    } else {
        for (const auto& r : roots)
            out.line(terminalText(r));
    }
}

// ---- Commands ----

Failure unreachable(const fs::path& container) {
    return {finder::fileProviderErrorDomain, finder::serverUnreachable,
            "no host app listens at " + (container / "overlay.sock").string()};
}

Failure timedOut(const std::string& what) {
    return {finder::posixErrorDomain, finder::timedOut, what};
}

Failure unanswered() {
    return timedOut("the host answered no further badge asked within " +
                    std::to_string(badgesBound.count() / 1000) + " s");
}

// Loads the extension once the host is known to listen, and waits for its watched folders.
std::optional<Failure> openWatching(FinderSession& session, const Options& o) {
    if (!finder::hostListening(o.container)) return unreachable(o.container);
    Failure f;
    if (!session.open(f)) return f;
    if (!session.waitForRoots(rootsBound)) {
        return timedOut("the host named no watched folder within " +
                        std::to_string(rootsBound.count() / 1000) + " s");
    }
    return std::nullopt;
}

int roots(const Options& o, Output& out) {
    FinderSession session;
    if (auto f = openWatching(session, o)) return out.fail(o.command, *f);
    printRoots(out, session.roots(), false);
    return 0;
}

int ls(const Options& o, Output& out) {
    if (!finder::hostListening(o.container)) return out.fail(o.command, unreachable(o.container));
    Failure f;
    auto entries = finder::listFolder(o.operands[0], f);
    if (!entries) return out.fail(o.command, f);
    FinderSession session;
    if (auto failed = openWatching(session, o)) return out.fail(o.command, *failed);
    // One column for the badges of every window.
    std::size_t width = 0;
    for (const auto& e : *entries)
        width = std::max(width, terminalText(e.path).size());
    // Window by window, as a user scrolls: each window's badges are printed before the next one
    // is shown, so a folder of any size ends with every badge.
    for (std::size_t first = 0; first < entries->size(); first += windowItems) {
        const auto end = entries->begin() + static_cast<std::ptrdiff_t>(
                                                std::min(entries->size(), first + windowItems));
        auto badged =
            session.show({entries->begin() + static_cast<std::ptrdiff_t>(first), end}, badgesBound);
        if (!badged) return out.fail(o.command, unanswered());
        printBadged(out, *badged, width);
    }
    return 0;
}

// The items named on the command line, shown to the extension as Finder shows a selection's
// items before its menu can open.
std::optional<std::vector<Entry>> showItems(FinderSession& session, const Options& o,
                                            const std::vector<std::string>& paths, Output& out,
                                            int& status) {
    Failure f;
    auto items = finder::itemsAt(paths, f);
    if (!items) {
        status = out.fail(o.command, f);
        return std::nullopt;
    }
    if (auto failed = openWatching(session, o)) {
        status = out.fail(o.command, *failed);
        return std::nullopt;
    }
    if (!session.show(*items, badgesBound)) {
        status = out.fail(o.command, unanswered());
        return std::nullopt;
    }
    return items;
}

int menu(const Options& o, Output& out) {
    if (!finder::hostListening(o.container)) return out.fail(o.command, unreachable(o.container));
    FinderSession session;
    int status = 0;
    auto items = showItems(session, o, o.operands, out, status);
    if (!items) return status;
    const auto choices = session.menu(*items);
    // Titles are the host's texts: escaped, so a line feed in one cannot forge an entry.
    std::size_t width = 0;
    for (const auto& c : choices)
        width = std::max(width, terminalText(c.title).size());
    for (const auto& c : choices) {
        if (out.json()) {
            out.line(finished(wirejson::ObjectWriter()
                                  .field("action", printable(c.action))
                                  .field("title", printable(c.title))));
        } else {
            const std::string title = terminalText(c.title);
            out.line(title + std::string(width - title.size() + 2, ' ') + "(" +
                     terminalText(c.action) + ")");
        }
    }
    return 0;
}

int run(const Options& o, Output& out) {
    if (!finder::hostListening(o.container)) return out.fail(o.command, unreachable(o.container));
    const std::string& action = o.operands[0];
    FinderSession session;
    int status = 0;
    auto items = showItems(session, o, {o.operands.begin() + 1, o.operands.end()}, out, status);
    if (!items) return status;
    if (!session.choose(action, *items)) {
        return out.fail(o.command,
                        {platform::cocoaErrorDomain.data(), finder::featureUnsupportedError,
                         "the menu offers no " + action + " for these items"});
    }
    // The request is on its way to the host: let it be written before the process ends.
    if (!platform::waitUntilQueuesIdle(rootsBound)) {
        return out.fail(o.command, timedOut("the request was not sent within " +
                                            std::to_string(rootsBound.count() / 1000) + " s"));
    }
    if (out.json()) {
        out.line(finished(wirejson::ObjectWriter().field("ok", true)));
    } else {
        out.line(action + " sent for " + std::to_string(items->size()) +
                 (items->size() == 1 ? " item" : " items"));
    }
    return 0;
}

int badges(const Options& o, Output& out) {
    std::error_code ec;
    const fs::path dir = fs::absolute(*o.out, ec);
    if (!ec) fs::create_directories(dir, ec);
    if (ec) {
        const platform::Error e = platform::cocoaFileError(ec, false);
        return out.fail(o.command,
                        {e.domain, e.code, "cannot make " + *o.out + ": " + ec.message()});
    }
    FinderSession session;
    Failure f;
    if (!session.open(f)) return out.fail(o.command, f);
    // With a host the labels are its texts; they come before the watched folders.
    if (finder::hostListening(o.container)) session.waitForRoots(badgesBound);
    const auto registered = session.registeredBadges();
    std::size_t width = 0;
    for (const auto& b : registered)
        width = std::max(width, terminalText(b.identifier).size());
    for (const auto& b : registered) {
        const fs::path file = dir / (b.identifier + ".png");
        bool written = false;
        if (b.image) {
            session.onMainQueue([&] {
                written = platform::appkit::writePNG(*b.image, badgePixels, badgePixels, file);
            });
        }
        if (!written) {
            return out.fail(o.command,
                            {platform::cocoaErrorDomain.data(), platform::fileWriteUnknownError,
                             "cannot write " + file.string()});
        }
        if (out.json()) {
            out.line(finished(wirejson::ObjectWriter()
                                  .field("badge", printable(b.identifier))
                                  .field("file", printable(file.string()))
                                  .field("label", printable(b.label))));
        } else {
            const std::string identifier = terminalText(b.identifier);
            out.line(identifier + std::string(width - identifier.size() + 2, ' ') +
                     terminalText(file.string()) +
                     (b.label.empty() ? "" : "  " + terminalText(b.label)));
        }
    }
    return 0;
}

// The items Finder would show in a window on `root` with its folders opened `depth` levels
// deep, breadth first, at most `limit` of them.
std::vector<Entry> itemsBelow(const std::string& root, int depth, std::size_t limit) {
    std::vector<Entry> items;
    std::vector<std::string> level = {root};
    for (int d = 0; d < depth && !level.empty() && items.size() < limit; ++d) {
        std::vector<std::string> next;
        for (const auto& folder : level) {
            Failure ignored;
            auto entries = finder::listFolder(folder, ignored);
            if (!entries) continue;
            for (auto& e : *entries) {
                if (items.size() >= limit) break;
                if (e.isDirectory) next.push_back(e.path);
                items.push_back(std::move(e));
            }
        }
        level = std::move(next);
    }
    return items;
}

int watch(const Options& o, Output& out, platform::SignalWaiter& signals) {
    FinderSession* live = nullptr;
    finder::Events events;
    events.rootsChanged = [&](const std::vector<std::string>& roots) {
        printRoots(out, roots, true);
        // As a window on each watched folder opens, its items are shown and their badges asked;
        // all of them together stay within one window's worth, which the extension remembers.
        std::size_t left = windowItems;
        for (const auto& root : roots) {
            if (left == 0) break;
            std::vector<Entry> items =
                itemsBelow(root, o.watchDepth, std::min(left, watchedItemsPerRoot));
            left -= items.size();
            live->showLater(items);
        }
    };
    events.labelsRegistered = [&](const std::map<std::string, std::string>& labels) {
        if (out.json()) {
            out.line(labelsJson(labels));
            return;
        }
        std::string text = "labels:";
        for (const auto& [id, label] : labels)
            text += " " + terminalText(id) + "=\"" + terminalText(label) + "\"";
        out.line(text);
    };
    events.badgeSet = [&](const std::string& path, const std::string& badge) {
        if (out.json()) {
            out.line(badgedJson(path, badge));
        } else {
            out.line(terminalText(path) + "  " + (badge.empty() ? "-" : terminalText(badge)));
        }
    };
    int signal = 0;
    {
        // Ends at once on the signal, whatever the link is doing: nothing it has in flight matters
        // once nobody follows.
        FinderSession session(std::move(events), std::chrono::milliseconds(0));
        live = &session;
        Failure f;
        if (!session.open(f)) return out.fail(o.command, f);
        signal = signals.wait();
    }
    return signal < 0 ? 1 : 0;
}

// Reads the options (anywhere before "--") and the command with its operands; returns the exit
// status when there is nothing more to do.
std::optional<int> parse(const Args& args, Options& o) {
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!optionsEnd && a == "--") {
            optionsEnd = true;
            continue;
        }
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            if (a.empty())
                return usageError(o.command.empty() ? "empty command" : "empty argument");
            if (o.command.empty()) {
                o.command = a;
            } else {
                o.operands.push_back(a);
            }
            continue;
        }
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (a != "--container" && a != "--out" && a != "--depth") {
            return usageError("unknown option '" + a + "'");
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) return usageError(a + " needs a value");
        std::optional<std::string>& slot = a == "--container" ? o.containerGiven
                                           : a == "--out"     ? o.out
                                                              : o.depth;
        if (slot) return usageError(a + " given twice");
        slot = args[++i];
    }

    const std::string& c = o.command;
    if (c.empty()) return usageError("no command");
    if (c != "roots" && c != "ls" && c != "menu" && c != "run" && c != "badges" && c != "watch") {
        return usageError("unknown command '" + c + "'");
    }
    if (o.out && c != "badges") return usageError("--out is for badges only");
    if (o.depth && c != "watch") return usageError("--depth is for watch only");
    const std::size_t n = o.operands.size();
    if ((c == "roots" || c == "badges" || c == "watch") && n != 0) {
        return usageError(c + " takes no arguments");
    }
    if (c == "ls" && n != 1) return usageError("ls takes one folder");
    if (c == "menu" && n == 0) return usageError("menu needs at least one path");
    if (c == "run") {
        if (n < 2) return usageError("run needs an action and at least one path");
        if (!overlaykit::action(o.operands[0])) {
            return usageError("unknown action '" + o.operands[0] +
                              "' (viewOnWeb, showInApp, resolveConflict or syncAgain)");
        }
    }
    if (c == "badges" && !o.out) return usageError("badges needs --out DIR");
    if (o.depth) {
        const std::string& d = *o.depth;
        const bool digits = d.size() <= 2 && d.find_first_not_of("0123456789") == std::string::npos;
        o.watchDepth = digits ? std::stoi(d) : 0;
        if (o.watchDepth < 1 || o.watchDepth > maxWatchDepth) {
            return usageError("--depth takes a number from 1 to " + std::to_string(maxWatchDepth));
        }
    }
    std::error_code ec;
    const fs::path container = o.containerGiven ? fs::path(*o.containerGiven) : defaultContainer();
    if (!container.empty()) o.container = fs::absolute(container, ec);
    return std::nullopt;
}

}  // namespace

int finderCommand(const Args& args) {
    Options o;
    if (auto status = parse(args, o)) return *status;

    // Before any thread starts, so that only the waiter ever sees these signals.
    std::optional<platform::SignalWaiter> signals;
    if (o.command == "watch") {
        signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM});
        if (!signals->valid()) {
            complain("finder: cannot watch for signals");
            return 1;
        }
    }
    Output out(o.json);
    // A container another user could reach may hold anyone's socket: the host counts as not
    // reachable, and the extension is not loaded.
    if (auto refused = prepareContainer(o.container)) {
        if (o.json) complain("finder " + o.command + ": " + *refused);
        return out.fail(o.command,
                        {finder::fileProviderErrorDomain, finder::serverUnreachable, *refused});
    }
    useContainer(o.container);
    routeExtensionLogs(o.verbose);

    if (o.command == "roots") return roots(o, out);
    if (o.command == "ls") return ls(o, out);
    if (o.command == "menu") return menu(o, out);
    if (o.command == "run") return run(o, out);
    if (o.command == "badges") return badges(o, out);
    return watch(o, out, *signals);
}

}  // namespace qeldrive
