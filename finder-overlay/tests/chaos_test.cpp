// The Finder extension against a host that misbehaves on purpose: a burst of badge requests and
// menu actions while the host closes, truncates, splits, delays, duplicates and re-addresses its
// answers, sends garbage and oversized lines, and restarts. The controller must stay within its
// bounds throughout, greet every connection with hello and subscribe, come back after every loss,
// leak no descriptor, and, once the host behaves, badge what Finder shows as the host says.
//
// The seed comes from QELDRIVE_CHAOS_SEED when set; every failure message carries it and the
// host's counts, so a failing run can be repeated.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "chaos_host.h"
#include "descriptors.h"
#include "fake_host.h"
#include "platform/log.h"
#include "qelfinder/finder_sync.h"
#include "recording_finder.h"

namespace {

using namespace std::chrono_literals;
using overlaykit::PathState;
using platform::ManualClock;
using platform::SerialQueue;
using platform::URL;
using platform::finder::MenuKind;
using qelfinder::FinderSync;
using testsupport::ChaosHost;
using testsupport::descriptorsBackTo;
using testsupport::Faults;
using testsupport::openDescriptors;
using testsupport::RecordingFinder;
using testsupport::Script;
using Strings = std::vector<std::string>;

constexpr const char* group = "group.com.quorvane.drive";
const std::string root = "/chaos/Drive";
// Distinct items Finder may show; more than the controller keeps, so the calm phase evicts.
constexpr std::size_t universe = 24000;

std::string plistDict(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body +
           "</dict></plist>";
}

// The path of item i, made once.
const std::string& item(std::size_t i) {
    static const Strings paths = [] {
        Strings out;
        for (std::size_t k = 0; k < universe; ++k)
            out.push_back(root + "/d" + std::to_string(k / 200) + "/f" + std::to_string(k));
        return out;
    }();
    return paths.at(i);
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// What the host says a path is in: fixed per path, no usable state for one path in eight.
std::optional<PathState> hostState(std::string_view path) {
    const std::size_t k = fnv1a(path) % 8;
    if (k == overlaykit::allCases<PathState>.size()) return std::nullopt;
    return overlaykit::allCases<PathState>[k];
}

std::string jsonString(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

std::string stateValue(std::optional<PathState> state) {
    return state ? jsonString(overlaykit::rawValue(*state)) : "null";
}

// One request line as the host read it.
struct Received {
    std::int64_t id = 0;
    std::string op;
    std::optional<std::int64_t> version;
    Strings paths;
    std::string action;
};

std::optional<Received> parseRequest(const std::string& line) {
    simdjson::dom::parser parser;
    simdjson::dom::object o;
    if (parser.parse(line).get_object().get(o)) return std::nullopt;
    Received r;
    std::string_view op;
    if (o["id"].get_int64().get(r.id) || o["op"].get_string().get(op)) return std::nullopt;
    r.op = std::string(op);
    std::int64_t version = 0;
    if (!o["version"].get_int64().get(version)) r.version = version;
    simdjson::dom::array paths;
    if (!o["paths"].get_array().get(paths)) {
        for (auto p : paths) {
            std::string_view s;
            if (p.get_string().get(s)) return std::nullopt;
            r.paths.emplace_back(s);
        }
    }
    std::string_view action;
    if (!o["action"].get_string().get(action)) r.action = std::string(action);
    return r;
}

const std::string labels =
    R"({"conflict":"Conflict","error":"Error","excluded":"Excluded","read_only":"Read only",)"
    R"("resolveConflict":"Resolve","showInApp":"Show in Qel Drive","syncAgain":"Sync again",)"
    R"("synced":"Up to date","syncing":"Syncing","viewOnWeb":"View on the web","waiting":"Waiting"})";

// A well-behaved host: greets, watches one root, tells each asked path its state, takes every
// action. Re-addressed answers go to ids nobody used, to paths nobody asked about (inside the root
// and outside it), or become events for such paths and events nobody knows; their states are
// made up, so they must never show on what Finder was shown.
Script overlayScript() {
    Script script;
    script.answer = [](const std::string& line) -> Strings {
        std::optional<Received> r = parseRequest(line);
        if (!r) return {};
        const std::string id = std::to_string(r->id);
        if (r->op == "hello") return {R"({"id":)" + id + R"(,"ok":true,"version":1})"};
        if (r->op == "subscribe") {
            return {R"({"enabled":true,"id":)" + id + R"(,"labels":)" + labels +
                    R"(,"ok":true,"roots":[)" + jsonString(root) + "]}"};
        }
        if (r->op == "states") {
            std::string states;
            for (const std::string& path : r->paths)
                states += (states.empty() ? "" : ",") + jsonString(path) + ":" +
                          stateValue(hostState(path));
            return {R"({"id":)" + id + R"(,"ok":true,"states":{)" + states + "}}"};
        }
        return {R"({"id":)" + id + R"(,"ok":)" + (r->op == "action" ? "true" : "false") + "}"};
    };
    script.readdress = [](const std::string& line, std::uint64_t random) -> std::string {
        const std::string unknownId = std::to_string(1'000'000'000'000 + random % 1'000'000'000);
        const auto made = [&](std::uint64_t salt) {
            return overlaykit::allCases<PathState>[(random >> salt) % 7];
        };
        const std::string ghost = root + "/ghost/" + std::to_string(random % 100000);
        const std::string outside = root + "2/f" + std::to_string(random % 1000);
        switch (random % 5) {
            case 0: {
                // The same answer, to an id never used.
                const std::size_t at = line.find("\"id\":");
                if (at == std::string::npos) return line;
                const std::size_t from = at + 5;
                std::size_t to = from;
                while (to < line.size() &&
                       (line[to] == '-' || std::isdigit(static_cast<unsigned char>(line[to]))))
                    ++to;
                return line.substr(0, from) + unknownId + line.substr(to);
            }
            case 1:
                return R"({"id":)" + unknownId + R"(,"ok":true,"states":{)" + jsonString(ghost) +
                       ":" + stateValue(made(8)) + "," + jsonString(root + "/ghost") +
                       R"(:"Synced"}})";
            case 2:
                return R"({"id":)" + unknownId + R"(,"ok":true,"states":{)" + jsonString(outside) +
                       ":" + stateValue(made(8)) + R"(,"/elsewhere/x":"conflict"}})";
            case 3:
                return R"({"event":"changed","states":{)" + jsonString(ghost) + ":" +
                       stateValue(made(8)) + "," + jsonString(outside) + R"(:"error"}})";
            default:
                return R"({"event":"moved","id":null,"paths":[)" + jsonString(ghost) + "]}";
        }
    };
    return script;
}

// Every fault at once, often enough that a run of a few hundred request lines meets each kind
// several times and loses its connection a dozen times or so.
Faults mixedFaults() {
    Faults f;
    f.close = 0.02;
    f.truncate = 0.015;
    f.split = 0.15;
    f.delay = 0.15;
    f.duplicate = 0.08;
    f.garbage = 0.08;
    f.readdress = 0.15;
    f.oversized = 0.01;
    f.silence = 0.04;
    f.restart = 0.02;
    f.longestDelay = 15ms;
    f.restartPause = 3ms;
    f.oversizedBytes = overlaykit::maxLineBytes + 4096;
    return f;
}

// Under the sanitizers everything runs many times slower: one seed and a shorter burst there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::vector<std::uint64_t> seeds() {
    if (const char* env = std::getenv("QELDRIVE_CHAOS_SEED"); env && *env)
        return {std::strtoull(env, nullptr, 10)};
    if (sanitized) return {1};
    return {1, 2, 3};
}

struct Figures {
    std::uint64_t badgeRequests = 0;
    std::uint64_t menus = 0;
    std::uint64_t actions = 0;
    std::uint64_t flushes = 0;
    std::size_t mostShown = 0;
    // States kept for paths not shown: answers that came after their paths were evicted, and
    // re-addressed answers for paths nobody asked about.
    std::size_t knownNotShown = 0;
    std::size_t known = 0;  // states kept at the end
};

class FinderChaosTest : public ::testing::TestWithParam<std::uint64_t> {
  protected:
    std::filesystem::path container() const { return dir.path() / "containers" / group; }
    std::string socketPath() const { return (container() / "overlay.sock").string(); }

    FinderSync::Environment environment() {
        auto bundle = platform::Bundle::fromPropertyLists(
            plistDict(std::string("<key>QelDriveAppGroup</key><string>") + group + "</string>"),
            plistDict(
                std::string("<key>com.apple.security.application-groups</key><array><string>") +
                group + "</string></array>"));
        return {bundle, platform::FileManager(bundle, dir.path() / "containers"), recorder, main,
                clock};
    }

    // The seed and the host's counts, for every failure message.
    std::string context(const std::string& where) const {
        return where + " [" + (host ? host->describe() : "seed=" + std::to_string(GetParam())) +
               "]";
    }

    template <class F>
    void onMain(F&& body) {
        main->sync(std::forward<F>(body));
    }

    bool connected() {
        bool up = false;
        finder->channel()->inspect([&](std::int64_t, bool c) { up = c; });
        return up;
    }

    std::int64_t written() {
        std::int64_t next = 0;
        finder->channel()->inspect([&](std::int64_t n, bool) { next = n; });
        return next - 1;
    }

    void requestBadges(const std::vector<std::size_t>& items) {
        onMain([&] {
            // The bound holds after every single call, not only between bursts.
            for (std::size_t i : items) {
                finder->requestBadgeIdentifier(URL::fileURL(item(i)));
                figures.mostShown = std::max(figures.mostShown, finder->shown().size());
            }
        });
        figures.badgeRequests += items.size();
        EXPECT_LE(figures.mostShown, FinderSync::maxShown) << context("badge requests");
    }

    // What the controller holds, against its bounds. On the main queue.
    // `full` also walks every path held, which is slow under the sanitizers.
    void checkBounds(const std::string& where, bool full) {
        const std::string at = context(where);
        const FinderSync::ShownView shown = finder->shown();
        figures.mostShown = std::max(figures.mostShown, shown.size());
        ASSERT_LE(shown.size(), FinderSync::maxShown) << at;
        const Strings& roots = finder->roots();
        ASSERT_TRUE(roots.empty() || roots == Strings{root}) << at;
        // Finder may still ask while nothing is watched (its call crossing the loss), so only
        // the states must be gone then.
        if (roots.empty()) {
            EXPECT_TRUE(finder->known().empty()) << "states outlive the roots " << at;
        }
        // A queued path without a pending flush would wait until Finder asks again.
        if (!finder->queued().empty()) {
            EXPECT_TRUE(finder->flushScheduled()) << at;
        }
        if (!full) return;

        const std::vector<std::string_view> ordered = shown.ordered();
        // Two paths in the same place of the order would leave another place empty.
        ASSERT_EQ(ordered.size(), shown.size()) << "a place in the order held twice " << at;
        ASSERT_EQ(std::count(ordered.begin(), ordered.end(), std::string_view()), 0)
            << "a place in the order held twice " << at;
        const std::unordered_set<std::string_view> distinct(ordered.begin(), ordered.end());
        ASSERT_EQ(distinct.size(), shown.size()) << "a path shown twice " << at;
        std::size_t missing = 0;
        std::size_t extra = 0;
        for (std::size_t i = 0; i < universe; ++i) {
            const std::string& path = item(i);
            const bool inShown = distinct.contains(path);
            if (inShown && !finder->isShown(path)) ++missing;
            if (!inShown && finder->isShown(path)) ++extra;
        }
        EXPECT_EQ(missing, 0u) << "shown paths missing from the lookup set " << at;
        EXPECT_EQ(extra, 0u) << "the lookup set holds paths no longer shown " << at;

        std::size_t outside = 0;
        for (const auto& [path, state] : finder->known()) {
            if (!overlaykit::isInside(path, roots)) ++outside;
        }
        EXPECT_EQ(outside, 0u) << "states kept for paths outside the roots " << at;
    }

    // Lets the pending flush fall due; it must leave nothing queued and no flush pending.
    void flushNow(const std::string& where) {
        clock->advanceSeconds(FinderSync::flushDelaySeconds);
        ++figures.flushes;
        onMain([&] {
            EXPECT_FALSE(finder->flushScheduled()) << context(where);
            EXPECT_TRUE(finder->queued().empty()) << context(where);
        });
    }

    // Every request line the host read, connection by connection.
    void checkRequests(std::uint64_t shortAllowed) {
        const auto connections = host->requestsByConnection();
        const std::string at = context("requests");
        std::int64_t lastId = 0;
        std::uint64_t shortOnes = 0;
        std::size_t states = 0;
        std::size_t actions = 0;
        for (std::size_t c = 0; c < connections.size(); ++c) {
            const Strings& lines = connections[c];
            const std::string here = "connection " + std::to_string(c) + " " + at;
            if (lines.size() < 2) {
                ++shortOnes;
                EXPECT_LT(c + 1, connections.size())
                    << "the last connection must be greeted in full " << here;
            }
            for (std::size_t k = 0; k < lines.size(); ++k) {
                std::optional<Received> r = parseRequest(lines[k]);
                ASSERT_TRUE(r) << lines[k] << " " << here;
                EXPECT_GT(r->id, lastId) << "ids only grow, across connections too " << here;
                if (k == 0) {
                    EXPECT_EQ(r->op, "hello") << here;
                    EXPECT_EQ(r->version, std::optional<std::int64_t>(1)) << here;
                } else if (k == 1) {
                    EXPECT_EQ(r->op, "subscribe") << here;
                    EXPECT_EQ(r->id, lastId + 1) << "greeting ids follow each other " << here;
                } else if (r->op == "states") {
                    ++states;
                    EXPECT_FALSE(r->paths.empty()) << here;
                    EXPECT_LE(r->paths.size(), overlaykit::maxPathsPerRequest) << here;
                    EXPECT_EQ(std::set<std::string>(r->paths.begin(), r->paths.end()).size(),
                              r->paths.size())
                        << "a path twice in one batch " << here;
                    for (const std::string& path : r->paths)
                        EXPECT_TRUE(overlaykit::isInside(path, {root})) << path << " " << here;
                } else if (r->op == "action") {
                    ++actions;
                    EXPECT_TRUE(overlaykit::action(r->action)) << r->action << " " << here;
                    EXPECT_FALSE(r->paths.empty()) << here;
                    EXPECT_LE(r->paths.size(), overlaykit::maxPathsPerRequest) << here;
                } else {
                    ADD_FAILURE() << "unexpected request " << lines[k] << " " << here;
                }
                lastId = r->id;
            }
        }
        // Only a connection the host cut short may lack its greeting's second line.
        EXPECT_LE(shortOnes, shortAllowed) << at;
        std::cout << "[chaos] seed=" << GetParam() << " connections=" << connections.size()
                  << " short=" << shortOnes << " statesLines=" << states
                  << " actionLines=" << actions << "\n";
    }

    testsupport::TempDir dir;
    Figures figures;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SerialQueue> main;
    std::shared_ptr<RecordingFinder> recorder;
    std::unique_ptr<ChaosHost> host;
    std::shared_ptr<FinderSync> finder;
};

TEST_P(FinderChaosTest, BurstOfBadgesAndActionsAgainstAFaultyHost) {
    const std::uint64_t seed = GetParam();
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
    std::filesystem::create_directories(container());

    const std::size_t fdsBefore = openDescriptors();
    std::weak_ptr<qelfinder::Channel> channel;
    {
        platform::LogCapture logs;
        clock = std::make_shared<ManualClock>();
        main = std::make_shared<SerialQueue>("chaos.main", clock);
        recorder = std::make_shared<RecordingFinder>();
        host = std::make_unique<ChaosHost>(socketPath(), seed, mixedFaults(), overlayScript());
        finder = FinderSync::create(environment());
        channel = finder->channel();
        ASSERT_TRUE(finder->channel()) << context("start");

        // The burst: Finder scrolls through folders, comes back to some items, opens menus on
        // selections and picks entries, from the main queue; the flush and reconnection delays
        // pass on the manual clock, the host's faults in real time.
        const auto began = std::chrono::steady_clock::now();
        const auto millisSince = [](std::chrono::steady_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t)
                .count();
        };
        const platform::appkit::MenuItem sender("", "", "");
        std::size_t cursor = 0;
        constexpr int steps = sanitized ? 40 : 80;
        for (int step = 0; step < steps; ++step) {
            const std::string where = "step " + std::to_string(step);
            const std::int64_t writtenBefore = written();
            const std::uint64_t readBefore = host->stats().requests;
            std::vector<std::size_t> items;
            const std::size_t scroll = pick(8) == 0 ? 1500 + pick(1500) : 20 + pick(300);
            for (std::size_t k = 0; k < scroll; ++k) {
                items.push_back(cursor);
                cursor = (cursor + 1) % universe;
                if (pick(10) == 0) items.push_back(pick(universe));  // back to an older item
            }
            requestBadges(items);

            if (pick(2) == 0) {
                // A selection of recent items (sometimes more than one request carries), or the
                // folder around them.
                std::vector<URL> selected;
                const std::size_t count = pick(6) == 0 ? 300 : 1 + pick(4);
                for (std::size_t k = 0; k < count; ++k)
                    selected.push_back(URL::fileURL(item(items[pick(items.size())])));
                const auto kind = static_cast<MenuKind>(pick(5));
                if (pick(3) == 0) selected.clear();
                const URL folder = URL::fileURL(root + "/d" + std::to_string(pick(120)), true);
                recorder->setSelection(selected, folder);
                onMain([&] {
                    auto menu = finder->menu(kind);
                    ++figures.menus;
                    if (!menu->items().empty()) {
                        EXPECT_TRUE(menu->items()[pick(menu->items().size())]->sendAction())
                            << context(where);
                        ++figures.actions;
                    } else if (pick(2) == 0) {
                        // An entry of a menu built before the states went away.
                        const auto action = overlaykit::allCases<overlaykit::Action>[pick(4)];
                        EXPECT_TRUE(finder->perform(FinderSync::selector(action), sender));
                        ++figures.actions;
                    }
                });
            }
            onMain([&] { checkBounds(where, step % 10 == 9); });
            if (HasFatalFailure()) return;

            flushNow(where);
            if (!connected()) clock->advanceSeconds(30);  // the longest wait between attempts
            // Give the host a moment to read what went out; lost lines are never read.
            host->waitRequests(readBefore + static_cast<std::uint64_t>(written() - writtenBefore),
                               20ms);
        }
        const testsupport::ChaosStats chaos = host->stats();
        const auto burstMillis = millisSince(began);
        const auto calmBegan = std::chrono::steady_clock::now();

        // Calm: the host finishes what it started and then behaves. The channel comes back (at
        // most one more wait), the host names the root again, and Finder shows more items than
        // the controller keeps: every item still shown ends with the host's state as its badge.
        host->setFaults(Faults{});
        ASSERT_TRUE(host->waitQuiet()) << context("calm");
        std::vector<std::size_t> everything(universe - 2000);
        for (std::size_t i = 0; i < everything.size(); ++i)
            everything[i] = (cursor + i) % universe;
        bool converged = false;
        std::size_t wrong = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
        while (!converged && inTime()) {
            clock->advanceSeconds(30);
            bool watching = false;
            for (int i = 0; i < 200 && !watching; ++i) {
                onMain([&] { watching = !finder->roots().empty(); });
                if (!watching) std::this_thread::sleep_for(1ms);
            }
            if (!watching) continue;
            // Finder shows the items again: what the host left unanswered is asked again.
            requestBadges(everything);
            flushNow("calm");
            std::size_t knownBefore = 0;
            while (!converged && inTime()) {
                bool lost = false;
                std::size_t knownNow = 0;
                onMain([&] {
                    lost = finder->roots().empty();
                    knownNow = finder->known().size();
                });
                if (lost) break;
                if (knownNow != knownBefore) {
                    // Answers are still coming in: look closer once they stop, without holding
                    // up the main queue with a walk over every shown path meanwhile.
                    knownBefore = knownNow;
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                onMain([&] {
                    lost = finder->roots().empty();
                    wrong = 0;
                    const FinderSync::KnownView known = finder->known();
                    for (const std::string_view shownPath : finder->shown().ordered()) {
                        const std::string path(shownPath);
                        if (!known.contains(path) || known.at(path) != hostState(path) ||
                            recorder->badgeIdentifier(path) !=
                                overlaykit::badgeIdentifier(hostState(path)))
                            ++wrong;
                    }
                    converged = !lost && wrong == 0 && !finder->shown().empty();
                    if (converged || lost) checkBounds("calm", true);
                    if (converged) {
                        figures.known = finder->known().size();
                        for (const auto& [path, state] : finder->known())
                            figures.knownNotShown += !finder->isShown(path);
                    }
                });
                if (lost || HasFatalFailure()) break;
                if (!converged) std::this_thread::sleep_for(5ms);
            }
        }
        ASSERT_TRUE(converged) << wrong << " shown items without the host's state "
                               << context("calm");
        EXPECT_TRUE(connected()) << context("calm");
        const auto calmMillis = millisSince(calmBegan);

        const Strings channelLog = logs.messages("channel");
        const auto count = [&](const char* m) {
            return static_cast<std::size_t>(std::count(channelLog.begin(), channelLog.end(), m));
        };
        const testsupport::ChaosStats stats = host->stats();
        EXPECT_EQ(count("connected"), count("disconnected") + 1)
            << "every loss was followed by a connection, and the last one is up " << context("end");
        EXPECT_GE(count("connected"), stats.connections) << context("end");
        EXPECT_GE(chaos.closed + chaos.truncated + chaos.oversized + chaos.restarts, 1u)
            << "the run lost no connection " << context("end");
        checkRequests(stats.closed + stats.truncated + stats.oversized + stats.restarts);

        std::cout << "[chaos] seed=" << seed << " steps=" << steps
                  << " badgeRequests=" << figures.badgeRequests << " menus=" << figures.menus
                  << " actions=" << figures.actions << " flushes=" << figures.flushes
                  << " mostShown=" << figures.mostShown << " known=" << figures.known
                  << " knownNotShown=" << figures.knownNotShown
                  << " clientConnects=" << count("connected")
                  << " lineTooLong=" << count("line too long") << " burstMs=" << burstMillis
                  << " calmMs=" << calmMillis << "\n";
        std::cout << "[chaos] burst: connections=" << chaos.connections
                  << " requests=" << chaos.requests << " answers=" << chaos.answers
                  << " closed=" << chaos.closed << " truncated=" << chaos.truncated
                  << " split=" << chaos.split << " delayed=" << chaos.delayed
                  << " duplicated=" << chaos.duplicated << " garbage=" << chaos.garbage
                  << " readdressed=" << chaos.readdressed << " oversized=" << chaos.oversized
                  << " silenced=" << chaos.silenced << " restarts=" << chaos.restarts
                  << " faults=" << chaos.faults() << "\n";
        std::cout << "[chaos] end: " << host->describe() << "\n";

        // Tear down: the extension first (its channel goes with it), then the host, the main
        // queue and the clock.
        finder.reset();
        for (int i = 0; i < 10000 && !channel.expired(); ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(channel.expired()) << context("teardown");
        host.reset();
        main.reset();
        recorder.reset();
        clock.reset();
    }
    const std::size_t fdsAfter = openDescriptors();
    EXPECT_TRUE(descriptorsBackTo(fdsBefore))
        << openDescriptors() << " descriptors open, " << fdsBefore << " before (" << fdsAfter
        << " right after teardown) seed=" << seed;
    std::cout << "[chaos] seed=" << seed << " descriptors before=" << fdsBefore
              << " after=" << openDescriptors() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, FinderChaosTest, ::testing::ValuesIn(seeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
