#include "qelfinder/finder_sync.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "message_print.h"
#include "naive_host.h"
#include "platform/appkit/render.h"
#include "platform/log.h"
#include "recording_finder.h"

namespace {

using namespace std::chrono_literals;
using overlaykit::Action;
using overlaykit::BadgeColor;
using overlaykit::PathState;
using platform::ManualClock;
using platform::SerialQueue;
using platform::URL;
using platform::appkit::Pixel;
using platform::finder::MenuKind;
using qelfinder::FinderSync;
using testsupport::FakeHost;
using testsupport::RecordingFinder;
using Strings = std::vector<std::string>;

constexpr const char* group = "group.com.quorvane.drive";
const std::string root = "/Users/a/Drive";

std::string plistDict(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body +
           "</dict></plist>";
}

const std::string entitled =
    plistDict(std::string("<key>com.apple.security.application-groups</key><array><string>") +
              group + "</string></array>");
const std::string groupKey =
    plistDict(std::string("<key>QelDriveAppGroup</key><string>") + group + "</string>");

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string jsonList(const Strings& items) {
    std::string out = "[";
    for (const auto& item : items)
        out += (out.size() > 1 ? "," : "") + quoted(item);
    return out + "]";
}

std::string file(int i) {
    return root + "/f" + std::to_string(i);
}

Strings files(int from, int to) {
    Strings out;
    for (int i = from; i < to; ++i)
        out.push_back(file(i));
    return out;
}

// One request as the host received it.
struct Sent {
    std::int64_t id = 0;
    std::string op;
    Strings paths;
    std::string action;
};

// A badge set on the URL of `path` as Finder would pass it: a file's, or a folder's with the
// directory hint.
RecordingFinder::Assignment assigned(const std::string& path, const std::string& identifier,
                                     bool folder = false) {
    return {URL::fileURL(path, folder), identifier};
}

Sent parse(const std::string& line) {
    simdjson::dom::parser parser;
    simdjson::dom::object o = parser.parse(line).get_object().value();
    Sent s;
    s.id = o["id"].get_int64().value();
    s.op = std::string(o["op"].get_string().value());
    if (auto paths = o["paths"].get_array(); !paths.error()) {
        for (auto p : paths.value())
            s.paths.emplace_back(p.get_string().value());
    }
    if (auto a = o["action"].get_string(); !a.error()) s.action = std::string(a.value());
    return s;
}

class FinderSyncTest : public ::testing::Test {
  protected:
    std::filesystem::path container() const { return dir.path() / "containers" / group; }
    std::string socketPath() const { return (container() / "overlay.sock").string(); }

    FinderSync::Environment environment(const std::string& info = groupKey,
                                        const std::string& entitlements = entitled) {
        auto bundle = platform::Bundle::fromPropertyLists(info, entitlements);
        return {bundle, platform::FileManager(bundle, dir.path() / "containers"), recorder, main,
                clock};
    }

    // A host listening, then the extension, which says hello and subscribe first.
    void start() {
        std::filesystem::create_directories(container());
        host = std::make_unique<FakeHost>(socketPath());
        finder = FinderSync::create(environment());
        expectGreeting(1);
    }

    void expectGreeting(std::int64_t firstId) {
        auto hello = host->nextLine();
        auto subscribe = host->nextLine();
        ASSERT_TRUE(hello && subscribe);
        EXPECT_EQ(*hello,
                  "{\"id\":" + std::to_string(firstId) + ",\"op\":\"hello\",\"version\":1}");
        EXPECT_EQ(*subscribe, "{\"id\":" + std::to_string(firstId + 1) + ",\"op\":\"subscribe\"}");
    }

    template <class F>
    void onMain(F&& body) {
        main->sync(std::forward<F>(body));
    }

    // Waits (bounded) until the extension has logged `count` lines in all.
    bool waitFinderLogs(std::size_t count) {
        for (int i = 0; i < 10000; ++i) {
            if (logs.messages("finder").size() >= count) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Sends the host's lines, then a roots event repeating the watched roots, and waits until
    // the extension has logged that event: everything before it has been handled by then.
    void hostSays(const std::string& lines) {
        const std::size_t logged = logs.messages("finder").size();
        host->send(lines + "\n{\"event\":\"roots\",\"roots\":" + jsonList(watched) +
                   ",\"enabled\":" + (watched.empty() ? "false" : "true") + "}\n");
        ASSERT_TRUE(waitFinderLogs(logged + 1 + (lines.find("roots") != std::string::npos)));
    }

    void watch(Strings roots) {
        watched = std::move(roots);
        hostSays("");
    }

    // Lets the flush fall due and waits until its requests have been written.
    void advance(double seconds) {
        clock->advanceSeconds(seconds);
        onMain([] {});
        settleChannel();
    }

    void settleChannel() {
        if (finder && finder->channel()) finder->channel()->inspect([](std::int64_t, bool) {});
    }

    // Requests written so far on this channel.
    std::int64_t written() {
        std::int64_t next = 0;
        finder->channel()->inspect([&](std::int64_t n, bool) { next = n; });
        return next - 1;
    }

    Sent nextRequest() {
        auto line = host->nextLine();
        EXPECT_TRUE(line);
        return line ? parse(*line) : Sent{};
    }

    void request(const std::string& path) {
        onMain([&] { finder->requestBadgeIdentifier(URL::fileURL(path)); });
    }
    void request(const Strings& paths) {
        onMain([&] {
            for (const auto& p : paths)
                finder->requestBadgeIdentifier(URL::fileURL(p));
        });
    }

    // Reads what was written since `before` requests, so that the next one read is the next sent.
    void skipRequests(std::int64_t before) {
        for (std::int64_t n = written(); before < n; ++before)
            ASSERT_TRUE(host->nextLine());
    }

    // Finder shows `paths`; once their request has gone out, the host answers `states` (the
    // members of a JSON object) for them.
    void shownAndAnswered(const Strings& paths, const std::string& states) {
        request(paths);
        const std::int64_t before = written();
        advance(0.03);
        skipRequests(before);
        hostSays("{\"id\":3,\"ok\":true,\"states\":{" + states + "}}");
    }

    std::string badgeOn(const std::string& path) { return recorder->badgeIdentifier(path); }

    testsupport::TempDir dir;
    platform::LogCapture logs;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("test.main", clock);
    std::shared_ptr<RecordingFinder> recorder = std::make_shared<RecordingFinder>();
    std::unique_ptr<FakeHost> host;
    Strings watched;
    std::shared_ptr<FinderSync> finder;  // last: it goes first
};

// ---- Construction and wiring ----

// Runs `onRegistration` as each badge is registered, to see what had happened by then.
class RegistrationWatcher : public RecordingFinder {
  public:
    std::function<void()> onRegistration;

    void setBadgeImage(std::shared_ptr<const platform::appkit::Image> image, std::string label,
                       std::string identifier) override {
        if (onRegistration) onRegistration();
        RecordingFinder::setBadgeImage(std::move(image), std::move(label), std::move(identifier));
    }
};

TEST_F(FinderSyncTest, RegistersAllSevenBadgesBeforeConnecting) {
    auto watcher = std::make_shared<RegistrationWatcher>();
    std::vector<int> connectionsSeen;
    watcher->onRegistration = [&] { connectionsSeen.push_back(host->connections()); };
    recorder = watcher;
    start();
    EXPECT_EQ(connectionsSeen, std::vector<int>(7, 0))
        << "all registered before the channel connects";
    auto regs = recorder->registrations();
    ASSERT_EQ(regs.size(), 7u);
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(regs[i].identifier,
                  overlaykit::badge(overlaykit::allCases<PathState>[i]).identifier);
        EXPECT_EQ(regs[i].label, "") << "no labels have come yet";
        EXPECT_TRUE(regs[i].image);
    }
    EXPECT_TRUE(recorder->directoryURLs().empty()) << "nothing is watched before the host says so";
}

struct NoGroupCase {
    const char* name;
    std::string info;
    std::string entitlements;
};

void PrintTo(const NoGroupCase& c, std::ostream* os) {
    *os << c.name;
}

class FinderSyncNoGroupTest : public FinderSyncTest,
                              public ::testing::WithParamInterface<NoGroupCase> {};

TEST_P(FinderSyncNoGroupTest, HasNoChannelAndSendsNothing) {
    auto watcher = std::make_shared<RegistrationWatcher>();
    std::vector<std::size_t> logLinesSeen;
    watcher->onRegistration = [&] { logLinesSeen.push_back(logs.messages("finder").size()); };
    recorder = watcher;
    finder = FinderSync::create(environment(GetParam().info, GetParam().entitlements));
    EXPECT_EQ(logLinesSeen, std::vector<std::size_t>(7, 0))
        << "badges are registered before the socket path is looked for";
    EXPECT_EQ(finder->channel(), nullptr);
    EXPECT_EQ(logs.messages("finder"), Strings{"no app group"});
    EXPECT_EQ(logs.entries().at(0).level, platform::LogLevel::error);
    EXPECT_EQ(recorder->registrations().size(), 7u) << "badges are registered all the same";
    // A flush without a channel empties the queue and sends nothing.
    request(file(1));
    onMain([&] { EXPECT_TRUE(finder->flushScheduled()); });
    clock->advanceSeconds(0.03);
    onMain([&] {
        EXPECT_FALSE(finder->flushScheduled());
        EXPECT_TRUE(finder->queued().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinderSyncNoGroupTest,
    ::testing::Values(NoGroupCase{"KeyMissing", plistDict(""), entitled},
                      NoGroupCase{"KeyNotAString",
                                  plistDict("<key>QelDriveAppGroup</key><integer>7</integer>"),
                                  entitled},
                      NoGroupCase{"GroupNotEntitled", groupKey, plistDict("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FinderSyncTest, SaysHelloAndSubscribeAfterEveryConnectionAndForgetsOnLoss) {
    start();
    watch({root});
    EXPECT_EQ(recorder->directoryURLs(), (std::set<URL>{URL::fileURL(root, true)}));
    hostSays("{\"id\":3,\"ok\":true,\"states\":{\"" + file(1) + "\":\"synced\"}}");
    request(file(1));
    request(file(2));

    const std::size_t logged = logs.messages("finder").size();
    host->closeConnection();
    ASSERT_TRUE(waitFinderLogs(logged + 1));
    EXPECT_EQ(logs.messages("finder").back(), "watching 0 folders");
    EXPECT_TRUE(recorder->directoryURLs().empty()) << "a lost connection empties the watched set";
    onMain([&] {
        EXPECT_TRUE(finder->roots().empty());
        EXPECT_TRUE(finder->known().empty());
        EXPECT_TRUE(finder->shown().empty());
        EXPECT_TRUE(finder->queued().empty());
    });

    // The channel comes back after its first wait (scheduled once it has finished with the
    // loss), and the host hears the greeting again with the ids counting on.
    settleChannel();
    clock->advanceSeconds(5);
    ASSERT_TRUE(host->waitConnections(2));
    expectGreeting(3);
}

TEST_F(FinderSyncTest, ControllerGoingAwayClosesTheChannel) {
    start();
    std::weak_ptr<qelfinder::Channel> channel = finder->channel();
    finder.reset();
    EXPECT_TRUE(host->waitPeerClosed()) << "nothing but the controller owns the channel";
    for (int i = 0; i < 1000 && !channel.expired(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(channel.expired());
    // A line still arriving finds nobody to hand it to.
    host->send("{\"event\":\"reset\"}\n");
    main->sync([] {});
}

// ---- Roots ----

struct RootsCase {
    const char* name;
    std::string line;
    Strings expected;
};

void PrintTo(const RootsCase& c, std::ostream* os) {
    *os << c.name;
}

class FinderSyncRootsTest : public FinderSyncTest,
                            public ::testing::WithParamInterface<RootsCase> {};

TEST_P(FinderSyncRootsTest, WatchesWhatTheHostEnables) {
    start();
    const std::size_t logged = logs.messages("finder").size();
    host->send(GetParam().line + "\n");
    ASSERT_TRUE(waitFinderLogs(logged + 1));
    std::set<URL> urls;
    for (const auto& r : GetParam().expected)
        urls.insert(URL::fileURL(r, true));
    EXPECT_EQ(recorder->directoryURLs(), urls);
    EXPECT_EQ(logs.messages("finder").back(),
              "watching " + std::to_string(GetParam().expected.size()) + " folders");
    onMain([&] { EXPECT_EQ(finder->roots(), GetParam().expected); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinderSyncRootsTest,
    ::testing::Values(
        RootsCase{"EventEnabled",
                  R"({"event":"roots","roots":["/a","/b"],"enabled":true})",
                  {"/a", "/b"}},
        RootsCase{"EventDisabled", R"({"event":"roots","roots":["/a"],"enabled":false})", {}},
        RootsCase{"ReplyEnabled", R"({"id":1,"ok":true,"roots":["/a"],"enabled":true})", {"/a"}},
        RootsCase{"ReplyWithoutEnabled", R"({"id":1,"ok":true,"roots":["/a"]})", {}},
        RootsCase{"ReplyNotOk", R"({"id":1,"ok":false,"roots":["/a"],"enabled":true})", {"/a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Roots in a reply are taken before the states or labels beside them: states of shown paths
// inside unchanged roots get their badges, while new roots forget the shown paths first.
TEST_F(FinderSyncTest, ReplyWithRootsAndStatesOrLabelsTakesBoth) {
    start();
    std::size_t logged = logs.messages("finder").size();
    host->send(R"({"id":1,"ok":true,"roots":["/a"],"enabled":true})"
               "\n");
    ASSERT_TRUE(waitFinderLogs(logged + 1));
    request("/a/f");
    logged = logs.messages("finder").size();
    host->send(
        R"({"id":2,"ok":true,"roots":["/a"],"enabled":true,"states":{"/a/f":"synced"}})"
        "\n"
        R"({"id":3,"ok":true,"roots":["/a"],"enabled":true,"labels":{"synced":"Up to date"}})"
        "\n");
    ASSERT_TRUE(waitFinderLogs(logged + 2));
    EXPECT_EQ(recorder->directoryURLs(), (std::set<URL>{URL::fileURL("/a", true)}));
    EXPECT_EQ(badgeOn("/a/f"), "synced");
    onMain([&] {
        const auto known = finder->known();
        ASSERT_TRUE(known.contains("/a/f"));
        EXPECT_EQ(known.at("/a/f"), PathState::synced);
    });
    auto synced = recorder->registeredBadge("synced");
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->label, "Up to date");

    // Taken the other way round, the state would reach /a/f before the new roots forget it.
    recorder->clearRecords();
    logged = logs.messages("finder").size();
    host->send(
        R"({"id":4,"ok":true,"roots":["/a","/b"],"enabled":true,"states":{"/a/f":"conflict"}})"
        "\n");
    ASSERT_TRUE(waitFinderLogs(logged + 1));
    EXPECT_TRUE(recorder->assignments().empty());
    onMain([&] { EXPECT_TRUE(finder->known().empty()); });
}

TEST_F(FinderSyncTest, UnchangedRootsKeepEverythingButAreToldAgain) {
    start();
    watch({root});
    shownAndAnswered({file(1)}, quoted(file(1)) + ":\"synced\"");
    request({file(1), file(2)});
    const int sets = recorder->directorySets();
    const std::size_t logged = logs.messages("finder").size();

    watch({root});
    EXPECT_EQ(recorder->directorySets(), sets + 1);
    EXPECT_EQ(logs.messages("finder").size(), logged + 1);
    EXPECT_EQ(logs.messages("finder").back(), "watching 1 folders");
    onMain([&] {
        EXPECT_EQ(finder->known().size(), 1u);
        EXPECT_EQ(finder->shown().size(), 2u);
        EXPECT_EQ(finder->queued(), std::unordered_set<std::string>{file(2)});
    });
}

TEST_F(FinderSyncTest, ChangedRootsForgetEverything) {
    start();
    watch({root});
    shownAndAnswered({file(1)}, quoted(file(1)) + ":\"synced\"");
    request({file(1), file(2)});

    watch({root, "/Users/a/Other"});
    onMain([&] {
        EXPECT_TRUE(finder->known().empty());
        EXPECT_TRUE(finder->shown().empty());
        EXPECT_FALSE(finder->isShown(file(1)));
        EXPECT_TRUE(finder->queued().empty());
        // The pending flush survives and finds nothing to send.
        EXPECT_TRUE(finder->flushScheduled());
    });
    const std::int64_t before = written();
    advance(0.03);
    EXPECT_EQ(written(), before);
}

// ---- Labels and states ----

TEST_F(FinderSyncTest, LabelsReRegisterAllBadgesOnlyWhenTheyChange) {
    start();
    recorder->clearRecords();
    hostSays(R"({"event":"labels","labels":{"synced":"Up to date","viewOnWeb":"View"}})");
    auto regs = recorder->registrations();
    ASSERT_EQ(regs.size(), 7u);
    for (const auto& r : regs)
        EXPECT_EQ(r.label, r.identifier == "synced" ? "Up to date" : "") << r.identifier;

    recorder->clearRecords();
    hostSays(R"({"event":"labels","labels":{"synced":"Up to date","viewOnWeb":"View"}})");
    hostSays(R"({"id":4,"ok":true,"labels":{"viewOnWeb":"View","synced":"Up to date"}})");
    EXPECT_TRUE(recorder->registrations().empty()) << "equal labels change nothing";

    // The read-only badge takes its text from "readOnly", not from its identifier.
    hostSays(R"({"id":5,"ok":true,"labels":{"readOnly":"Locked","read_only":"wrong"}})");
    regs = recorder->registrations();
    ASSERT_EQ(regs.size(), 7u);
    EXPECT_EQ(regs.back().identifier, "read_only");
    EXPECT_EQ(regs.back().label, "Locked");
    EXPECT_EQ(regs.front().label, "") << "labels are replaced, not merged";
}

TEST_F(FinderSyncTest, StatesOutsideTheRootsAreIgnored) {
    start();
    watch({root});
    shownAndAnswered(
        {"/Users/a/Drive2/f", "/Users/a/Drive/f", "/Users/a/Drive/g", "/Users/a/Drive/h"},
        R"("/Users/a/Drive2/f":"synced","/Users/a/Drive/f":"synced","/Users/a/Drive/g":"archived","/Users/a/Drive/h":null)");
    EXPECT_EQ(badgeOn("/Users/a/Drive/f"), "synced");
    EXPECT_EQ(badgeOn("/Users/a/Drive2/f"), "");
    // An unknown state is stored as none and removes the badge.
    auto assignments = recorder->assignments();
    EXPECT_EQ(std::count(assignments.begin(), assignments.end(), assigned("/Users/a/Drive/g", "")),
              1);
    onMain([&] {
        EXPECT_EQ(finder->known().size(), 3u);
        EXPECT_FALSE(finder->known().contains("/Users/a/Drive2/f"));
        EXPECT_EQ(finder->known().at("/Users/a/Drive/g"), std::nullopt);
    });
}

// ---- Badge requests and flush ----

TEST_F(FinderSyncTest, KnownPathsAreAnsweredDuringTheCall) {
    start();
    watch({root});
    shownAndAnswered(files(1, 4), quoted(file(1)) + ":\"conflict\"," + quoted(file(2)) + ":null," +
                                      quoted(file(3)) + ":\"synced\"");
    // States from the host carry no directory hint: the host does not say what is a folder.
    auto fromHost = recorder->assignments();
    std::sort(fromHost.begin(), fromHost.end(),
              [](const auto& a, const auto& b) { return a.url < b.url; });
    EXPECT_EQ(fromHost, (std::vector{assigned(file(1), "conflict"), assigned(file(2), ""),
                                     assigned(file(3), "synced")}));
    recorder->clearRecords();
    request({file(1), file(2)});
    // Finder asks for a folder: the badge goes on the very URL it passed.
    onMain([&] { finder->requestBadgeIdentifier(URL::fileURL(file(3), true)); });
    EXPECT_EQ(recorder->assignments(),
              (std::vector{assigned(file(1), "conflict"), assigned(file(2), ""),
                           assigned(file(3), "synced", true)}));
    onMain([&] {
        EXPECT_TRUE(finder->queued().empty());
        EXPECT_FALSE(finder->flushScheduled());
    });
    const std::int64_t before = written();
    advance(1);
    EXPECT_EQ(written(), before) << "no request for known paths";
}

TEST_F(FinderSyncTest, RequestsWithinTheWindowGoOutTogetherOnce) {
    start();
    watch({root});
    request(file(1));
    clock->advanceSeconds(0.01);
    request(file(1));
    request(file(2));
    advance(0.015);
    EXPECT_EQ(written(), 2) << "not yet: the window runs 0.03 s from the first path";
    advance(0.005);
    ASSERT_EQ(written(), 3);
    Sent s = nextRequest();
    EXPECT_EQ(s.op, "states");
    EXPECT_EQ(std::set<std::string>(s.paths.begin(), s.paths.end()),
              (std::set<std::string>{file(1), file(2)}));
    EXPECT_EQ(s.paths.size(), 2u) << "each path once";

    // Asked again after it went out, unanswered: it goes out again in the next flush, a full
    // window later (no second timer was left from the requests above).
    request(file(1));
    advance(0.02);
    EXPECT_EQ(written(), 3);
    advance(0.01);
    ASSERT_EQ(written(), 4);
    EXPECT_EQ(nextRequest().paths, Strings{file(1)});
}

TEST_F(FinderSyncTest, ManyPathsGoOutInBatchesOf256FromOneFlush) {
    start();
    watch({root});
    request(files(0, 600));
    onMain([&] {
        EXPECT_TRUE(finder->flushScheduled());
        EXPECT_EQ(finder->queued().size(), 600u);
    });
    advance(0.03);
    ASSERT_EQ(written(), 2 + 3);
    std::vector<std::size_t> sizes;
    std::set<std::string> all;
    for (int i = 0; i < 3; ++i) {
        Sent s = nextRequest();
        EXPECT_EQ(s.op, "states");
        sizes.push_back(s.paths.size());
        all.insert(s.paths.begin(), s.paths.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(all.size(), 600u);
    onMain([&] {
        EXPECT_FALSE(finder->flushScheduled());
        EXPECT_TRUE(finder->queued().empty());
    });
    advance(1);
    EXPECT_EQ(written(), 5) << "one flush only";
}

// 20,000 unknown paths in one window make 79 requests written back to back; a host that answers
// each line with a blocking write before it reads the next still gets all of them, and every path
// gets its badge.
TEST_F(FinderSyncTest, AFlushOf20000PathsReachesAHostThatStopsReadingWhileItWrites) {
    std::filesystem::create_directories(container());
    testsupport::NaiveHost naive(socketPath(), [](const std::string& line) {
        const Sent s = parse(line);
        const std::string head = "{\"id\":" + std::to_string(s.id) + ",\"ok\":true";
        if (s.op == "subscribe") {
            return head + ",\"roots\":" + jsonList({root}) + ",\"enabled\":true}\n";
        }
        if (s.op != "states") return head + "}\n";
        std::string states;
        for (const auto& p : s.paths)
            states += (states.empty() ? "" : ",") + quoted(p) + ":\"synced\"";
        return head + ",\"states\":{" + states + "}}\n";
    });
    finder = FinderSync::create(environment());
    ASSERT_TRUE(waitFinderLogs(1)) << "the roots were never applied";
    constexpr int paths = 20000;
    request(files(0, paths));
    advance(0.03);
    EXPECT_EQ(written(), 2 + 79);
    ASSERT_TRUE(naive.waitLines(2 + 79, 60s)) << naive.lines();
    bool badged = false;
    for (int i = 0; i < 60000 && !badged; ++i) {
        onMain([&] { badged = finder->known().size() == paths; });
        if (!badged) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(badged);
    for (int i = 0; i < paths; i += 997)
        EXPECT_EQ(badgeOn(file(i)), "synced") << file(i);
}

TEST_F(FinderSyncTest, AnsweredPathsGetTheirBadges) {
    start();
    watch({root});
    request(file(1));
    advance(0.03);
    Sent s = nextRequest();
    hostSays("{\"id\":" + std::to_string(s.id) + ",\"ok\":true,\"states\":{\"" + file(1) +
             "\":\"syncing\"}}");
    EXPECT_EQ(badgeOn(file(1)), "syncing");
    recorder->clearRecords();
    request(file(1));
    EXPECT_EQ(recorder->assignments(), (std::vector{assigned(file(1), "syncing")}));
}

TEST_F(FinderSyncTest, FlushWhileUnconnectedSendsNothing) {
    start();
    watch({root});
    request(file(1));
    host->stopListening();
    const std::size_t logged = logs.messages("finder").size();
    host->closeConnection();
    ASSERT_TRUE(waitFinderLogs(logged + 1));
    // The loss forgot the roots; a path asked for now is still queued and flushed.
    request(file(2));
    const std::int64_t before = written();
    advance(0.03);
    EXPECT_EQ(written(), before);
    onMain([&] { EXPECT_TRUE(finder->queued().empty()); });
}

TEST_F(FinderSyncTest, EvictsTheOldestQuarterInTheOrderOfFirstRequest) {
    start();
    watch({root});
    shownAndAnswered(files(0, 20000), quoted(file(0)) + ":\"synced\"," + quoted(file(4999)) +
                                          ":\"synced\"," + quoted(file(5000)) + ":\"error\"");
    request(file(1));  // asked again: it keeps its place
    onMain([&] {
        EXPECT_EQ(finder->shown().size(), 20000u);
        EXPECT_EQ(finder->known().size(), 3u);
    });
    request(file(20000));
    onMain([&] {
        EXPECT_EQ(finder->shown().size(), 15001u);
        EXPECT_EQ(finder->shown().front(), file(5000));
        EXPECT_EQ(finder->shown().back(), file(20000));
        for (int gone : {0, 1, 4999}) {
            EXPECT_FALSE(finder->isShown(file(gone))) << gone;
            EXPECT_FALSE(finder->known().contains(file(gone))) << gone;
        }
        EXPECT_TRUE(finder->isShown(file(5000)));
        EXPECT_TRUE(finder->known().contains(file(5000)));
        EXPECT_EQ(finder->queued(), (std::unordered_set<std::string>{file(1), file(20000)}))
            << "eviction leaves the queue alone";
    });
    // An evicted path that was known is asked of the host again.
    advance(0.03);
    while (host->nextLine(0ms)) {
    }
    request(file(0));
    onMain([&] {
        EXPECT_EQ(finder->queued(), std::unordered_set<std::string>{file(0)});
        EXPECT_EQ(finder->shown().back(), file(0));
    });
}

// Eviction after eviction: each takes the oldest quarter of what is left, with what is known of
// it, and the paths that stay keep the order of their first requests.
TEST_F(FinderSyncTest, EvictionsOneAfterAnotherKeepTheNewestInOrder) {
    start();
    watch({root});
    shownAndAnswered(files(0, 20000),
                     quoted(file(12000)) + ":\"synced\"," + quoted(file(19999)) + ":\"error\"");
    request(files(20000, 31000));
    onMain([&] {
        EXPECT_EQ(finder->known().size(), 1u);
        EXPECT_FALSE(finder->known().contains(file(12000)));
        EXPECT_EQ(finder->known().at(file(19999)), PathState::error);
    });
    request(files(31000, 50000));
    onMain([&] {
        const std::vector<std::string_view> ordered = finder->shown().ordered();
        ASSERT_EQ(ordered.size(), 20000u);
        std::size_t misplaced = 0;
        for (std::size_t i = 0; i < ordered.size(); ++i)
            misplaced += ordered[i] != file(30000 + static_cast<int>(i));
        EXPECT_EQ(misplaced, 0u) << "first: " << ordered.front() << ", last: " << ordered.back();
        EXPECT_FALSE(finder->isShown(file(29999)));
        EXPECT_TRUE(finder->known().empty());
        EXPECT_EQ(finder->known().begin(), finder->known().end());
    });
    request(file(50000));
    onMain([&] {
        EXPECT_EQ(finder->shown().size(), 15001u);
        EXPECT_EQ(finder->shown().front(), file(35000));
        EXPECT_EQ(finder->shown().back(), file(50000));
    });
}

TEST_F(FinderSyncTest, ChangedEventsOnlyTouchShownPaths) {
    start();
    watch({root});
    request(file(1));
    recorder->clearRecords();
    hostSays("{\"event\":\"changed\",\"states\":{\"" + file(1) + "\":\"waiting\",\"" + file(2) +
             "\":\"synced\"}}");
    EXPECT_EQ(recorder->assignments(), (std::vector{assigned(file(1), "waiting")}));
    onMain([&] {
        EXPECT_FALSE(finder->known().contains(file(2)));
        EXPECT_EQ(finder->known().at(file(1)), PathState::waiting);
    });
}

TEST_F(FinderSyncTest, ResetAsksAgainForEveryShownPathInOneFlush) {
    start();
    watch({root});
    shownAndAnswered(files(1, 4), quoted(file(1)) + ":\"synced\"," + quoted(file(2)) +
                                      ":\"synced\"," + quoted(file(3)) + ":\"synced\"");
    request(files(1, 4));
    onMain([&] { EXPECT_FALSE(finder->flushScheduled()); });
    const std::int64_t before = written();
    recorder->clearRecords();
    hostSays(R"({"event":"reset"})");
    onMain([&] {
        EXPECT_TRUE(finder->known().empty());
        EXPECT_EQ(finder->queued().size(), 3u);
        EXPECT_TRUE(finder->flushScheduled());
    });
    EXPECT_TRUE(recorder->assignments().empty()) << "badges stay until new answers come";
    EXPECT_EQ(badgeOn(file(1)), "synced");
    advance(0.03);
    ASSERT_EQ(written(), before + 1);
    Sent s = nextRequest();
    EXPECT_EQ(std::set<std::string>(s.paths.begin(), s.paths.end()),
              (std::set<std::string>{file(1), file(2), file(3)}));
}

// The host's reply for a path nobody asked, then a change of it: the change reaches no shown
// path, so a state kept from the reply would stay stale for good. Finder's later request is asked
// of the host instead, and its answer carries the change.
TEST_F(FinderSyncTest, AStateForAPathNobodyAskedIsNotKept) {
    start();
    watch({root});
    hostSays(R"({"event":"labels","labels":{"resolveConflict":"Resolve Conflict"}})");
    hostSays("{\"id\":0,\"states\":{" + quoted(file(1)) + ":\"synced\"}}");
    hostSays("{\"event\":\"changed\",\"states\":{" + quoted(file(1)) + ":\"conflict\"}}");
    EXPECT_TRUE(recorder->assignments().empty());
    onMain([&] { EXPECT_TRUE(finder->known().empty()); });

    request(file(1));
    EXPECT_TRUE(recorder->assignments().empty()) << "answered from a stale state";
    const std::int64_t before = written();
    advance(0.03);
    ASSERT_EQ(written(), before + 1);
    Sent s = nextRequest();
    EXPECT_EQ(s.paths, Strings{file(1)});
    hostSays("{\"id\":" + std::to_string(s.id) + ",\"ok\":true,\"states\":{" + quoted(file(1)) +
             ":\"conflict\"}}");
    EXPECT_EQ(badgeOn(file(1)), "conflict");
    onMain([&] {
        EXPECT_EQ(finder->known().at(file(1)), PathState::conflict);
        // Its menu offers what a conflict needs.
        recorder->setSelection({URL::fileURL(file(1))}, std::nullopt);
        const auto menu = finder->menu(MenuKind::contextualMenuForItems);
        Strings selectors;
        for (const auto& item : menu->items())
            selectors.push_back(item->action());
        EXPECT_NE(std::find(selectors.begin(), selectors.end(), "resolveConflict:"),
                  selectors.end());
    });
}

// More new paths in one window than the shown bound: the answers for the paths evicted before
// they came are not kept, so the states stay within what Finder shows, and a later change of an
// evicted path cannot leave a stale state behind.
TEST_F(FinderSyncTest, ABurstBeyondTheShownBoundKeepsStatesOnlyForShownPaths) {
    start();
    watch({root});
    constexpr int burst = 25000;
    const std::int64_t before = written();
    request(files(0, burst));
    advance(0.03);
    ASSERT_EQ(written(), before + 98);
    std::string replies;
    for (int i = 0; i < 98; ++i) {
        const Sent s = nextRequest();
        std::string states;
        for (const auto& p : s.paths)
            states += (states.empty() ? "" : ",") + quoted(p) + ":\"synced\"";
        replies +=
            "{\"id\":" + std::to_string(s.id) + ",\"ok\":true,\"states\":{" + states + "}}\n";
    }
    replies.pop_back();
    hostSays(replies);
    onMain([&] {
        EXPECT_EQ(finder->shown().size(), FinderSync::maxShown);
        EXPECT_EQ(finder->known().size(), FinderSync::maxShown);
        std::size_t notShown = 0;
        for (const auto& [path, state] : finder->known())
            notShown += !finder->isShown(path);
        EXPECT_EQ(notShown, 0u);
        EXPECT_FALSE(finder->known().contains(file(0)));
        EXPECT_TRUE(finder->known().contains(file(burst - 1)));
    });

    hostSays("{\"event\":\"changed\",\"states\":{" + quoted(file(0)) + ":\"conflict\"}}");
    recorder->clearRecords();
    request(file(0));
    EXPECT_TRUE(recorder->assignments().empty());
    onMain([&] { EXPECT_TRUE(finder->queued().contains(file(0))); });
}

// A path that cannot be encoded (not UTF-8) is left out of its batch alone: the other 255 are
// asked, and it gets no badge rather than waiting forever for one.
TEST_F(FinderSyncTest, APathThatCannotBeEncodedCostsOnlyItsOwnBadge) {
    start();
    watch({root});
    const std::string bad = root + "/bad\xff.txt";
    Strings paths = files(0, 255);
    paths.insert(paths.begin() + 100, bad);
    const std::int64_t before = written();
    request(paths);
    advance(0.03);
    ASSERT_EQ(written(), before + 1);
    const Sent s = nextRequest();
    const Strings good = files(0, 255);
    EXPECT_EQ(std::set<std::string>(s.paths.begin(), s.paths.end()),
              std::set<std::string>(good.begin(), good.end()));
    EXPECT_EQ(s.paths.size(), 255u);
    EXPECT_EQ(recorder->assignments(), (std::vector{assigned(bad, "")}));
}

// ---- Menus and actions ----

class FinderSyncMenuTest : public FinderSyncTest {
  protected:
    void SetUp() override {
        start();
        watch({root});
        hostSays(
            R"({"event":"labels","labels":{"viewOnWeb":"View on Web","showInApp":"Show","resolveConflict":"Resolve","syncAgain":"Sync Again"}})");
        shownAndAnswered({file(1), file(2), root, file(3)},
                         quoted(file(1)) + ":\"synced\"," + quoted(file(2)) + ":\"conflict\"," +
                             quoted(root) + ":\"excluded\"," + quoted(file(3)) + ":\"foo\"");
    }

    Strings titles(MenuKind kind) {
        Strings out;
        onMain([&] {
            auto menu = finder->menu(kind);
            EXPECT_TRUE(menu);
            EXPECT_EQ(menu->title(), "");
            for (const auto& item : menu->items())
                out.push_back(item->title());
        });
        return out;
    }

    void select(const Strings& paths, std::optional<std::string> target = std::nullopt) {
        std::vector<URL> urls;
        for (const auto& p : paths)
            urls.push_back(URL::fileURL(p));
        recorder->setSelection(urls,
                               target ? std::optional(URL::fileURL(*target, true)) : std::nullopt);
    }
};

TEST_F(FinderSyncMenuTest, ItemsMenuFollowsTheSelectedStates) {
    select({file(1)});
    EXPECT_EQ(titles(MenuKind::contextualMenuForItems), (Strings{"View on Web", "Show"}));
    select({file(1), file(2)});
    EXPECT_EQ(titles(MenuKind::contextualMenuForItems),
              (Strings{"View on Web", "Show", "Resolve"}));
    select({file(1), file(3)});
    EXPECT_TRUE(titles(MenuKind::contextualMenuForItems).empty()) << "an unusable state";
    select({file(1), file(9)});
    EXPECT_TRUE(titles(MenuKind::contextualMenuForItems).empty()) << "a path never answered";
    select({});
    EXPECT_TRUE(titles(MenuKind::contextualMenuForItems).empty());
}

TEST_F(FinderSyncMenuTest, ContainerMenuTakesTheTargetedFolder) {
    select({file(1)}, root);
    EXPECT_EQ(titles(MenuKind::contextualMenuForContainer),
              (Strings{"View on Web", "Show", "Sync Again"}));
    select({file(1)});
    EXPECT_TRUE(titles(MenuKind::contextualMenuForContainer).empty());
}

// An entry acts on what its menu was built for: the container menu on the targeted folder, even
// with items selected, and the items menu on the selection.
TEST_F(FinderSyncMenuTest, AnEntryActsOnWhatItsMenuWasBuiltFor) {
    struct Case {
        MenuKind kind;
        std::string title;
        Strings paths;
    };
    const Case cases[] = {
        {MenuKind::contextualMenuForContainer, "Sync Again", {root}},
        {MenuKind::contextualMenuForItems, "Resolve", {file(1), file(2)}},
        {MenuKind::contextualMenuForContainer, "View on Web", {root}},
    };
    for (const Case& c : cases) {
        select({file(1), file(2)}, root);
        const std::int64_t before = written();
        onMain([&] {
            auto menu = finder->menu(c.kind);
            auto chosen = std::find_if(menu->items().begin(), menu->items().end(),
                                       [&](const auto& item) { return item->title() == c.title; });
            ASSERT_NE(chosen, menu->items().end()) << c.title;
            EXPECT_TRUE((*chosen)->sendAction());
        });
        settleChannel();
        ASSERT_EQ(written(), before + 1) << c.title;
        EXPECT_EQ(nextRequest().paths, c.paths) << c.title;
    }
}

TEST_F(FinderSyncMenuTest, SidebarAndToolbarMenusAreEmpty) {
    select({file(1)}, root);
    EXPECT_TRUE(titles(MenuKind::contextualMenuForSidebar).empty());
    EXPECT_TRUE(titles(MenuKind::toolbarItemMenu).empty());
    EXPECT_TRUE(titles(static_cast<MenuKind>(7)).empty());
}

TEST_F(FinderSyncMenuTest, ItemsCarryTheirActionAndTargetTheController) {
    select({file(2)});
    const std::int64_t before = written();
    onMain([&] {
        auto menu = finder->menu(MenuKind::contextualMenuForItems);
        ASSERT_EQ(menu->items().size(), 3u);
        Strings selectors;
        for (const auto& item : menu->items()) {
            selectors.push_back(item->action());
            EXPECT_EQ(item->keyEquivalent(), "");
            EXPECT_EQ(item->target(), finder);
        }
        EXPECT_EQ(selectors, (Strings{"viewOnWeb:", "showInApp:", "resolveConflict:"}));
        // Picking an entry, as Finder does.
        EXPECT_TRUE(menu->items()[2]->sendAction());
    });
    settleChannel();
    ASSERT_EQ(written(), before + 1);
    Sent s = nextRequest();
    EXPECT_EQ(s.op, "action");
    EXPECT_EQ(s.action, "resolveConflict");
    EXPECT_EQ(s.paths, Strings{file(2)});
}

// The paths of files(from, to) without file(left).
Strings filesWithout(int from, int to, int left) {
    Strings out = files(from, to);
    std::erase(out, file(left));
    return out;
}

TEST_F(FinderSyncMenuTest, ActionsSendTheSelectionFirstThenTheTarget) {
    const platform::appkit::MenuItem sender("x", "", "");
    struct Case {
        Strings selected;
        std::optional<std::string> target;
        Action action;
        std::vector<Strings> expected;  // the paths of each request, in order
    };
    Strings withBad = files(0, 600);
    withBad[10] = root + "/bad\xff";
    const std::vector<Case> cases = {
        {{file(1), file(2), file(3)}, root, Action::syncAgain, {{file(1), file(2), file(3)}}},
        {{}, root, Action::viewOnWeb, {{root}}},
        // The whole selection, 256 paths a request, each request its own.
        {files(0, 300), std::nullopt, Action::showInApp, {files(0, 256), files(256, 300)}},
        {files(0, 512), std::nullopt, Action::viewOnWeb, {files(0, 256), files(256, 512)}},
        // A path that cannot be encoded is left out, and the others still go.
        {{file(1), root + "/bad\xff", file(2)}, root, Action::syncAgain, {{file(1), file(2)}}},
        // Left out of the first 256 given, it lets no later path into that request.
        {withBad,
         std::nullopt,
         Action::resolveConflict,
         {filesWithout(0, 256, 10), files(256, 512), files(512, 600)}},
    };
    for (const Case& c : cases) {
        select(c.selected, c.target);
        const std::int64_t before = written();
        onMain([&] { EXPECT_TRUE(finder->perform(FinderSync::selector(c.action), sender)); });
        settleChannel();
        std::vector<Strings> sent;
        std::int64_t lastId = 0;
        for (std::int64_t n = written(), at = before; at < n; ++at) {
            Sent s = nextRequest();
            EXPECT_EQ(s.op, "action");
            EXPECT_EQ(s.action, overlaykit::rawValue(c.action));
            EXPECT_GT(s.id, lastId) << "in order";
            lastId = s.id;
            sent.push_back(std::move(s.paths));
        }
        EXPECT_EQ(sent, c.expected) << c.selected.size() << " selected";
        // Each request carries paths of its own 256 of the selection only.
        for (std::size_t k = 0; k < sent.size() && !c.selected.empty(); ++k) {
            const auto from = c.selected.begin() +
                              static_cast<std::ptrdiff_t>(std::min(c.selected.size(), 256 * k));
            const auto to = c.selected.begin() +
                            static_cast<std::ptrdiff_t>(std::min(c.selected.size(), 256 * (k + 1)));
            for (const std::string& path : sent[k])
                EXPECT_NE(std::find(from, to, path), to) << path << " in request " << k;
        }
    }
    // Nothing selected or targeted, or only what cannot be encoded: nothing sent. An unknown
    // selector is not answered.
    select({});
    const std::int64_t before = written();
    onMain([&] {
        finder->syncAgain(sender);
        EXPECT_FALSE(finder->perform("openFile:", sender));
    });
    select({root + "/bad\xff"}, root);
    onMain([&] { finder->syncAgain(sender); });
    settleChannel();
    EXPECT_EQ(written(), before);
}

// ---- Badge images ----

bool near(const Pixel& p, int r, int g, int b, int tolerance = 24) {
    return std::abs(p.red - r) <= tolerance && std::abs(p.green - g) <= tolerance &&
           std::abs(p.blue - b) <= tolerance;
}

TEST_F(FinderSyncTest, BadgeIsATintedSymbolOnAWhiteDisc) {
    start();
    auto registered = recorder->registeredBadge("synced");
    ASSERT_TRUE(registered && registered->image);
    const auto& image = *registered->image;
    EXPECT_EQ(image.size(), (platform::appkit::Size{64, 64}));
    const auto b = platform::appkit::render(image, 64, 64);
    ASSERT_EQ(b.width, 64);

    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {6, 6}, {57, 57}})
        EXPECT_EQ(b.at(x, y).alpha, 0) << "corner " << x << "," << y;
    // The disc is inset by 3 and the symbol, a disc filling its square, by 4: just outside the
    // white disc nothing is drawn, its top edge is still white, and the symbol's top is green.
    EXPECT_EQ(b.at(32, 1).alpha, 0);
    EXPECT_EQ(b.at(32, 2).alpha, 0);
    EXPECT_TRUE(near(b.at(32, 3), 255, 255, 255, 0) && b.at(32, 3).alpha >= 240);
    EXPECT_TRUE(near(b.at(32, 5), 52, 199, 89) && b.at(32, 5).alpha == 255);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            if (std::min({x, y, 63 - x, 63 - y}) >= 4) continue;
            const Pixel& p = b.at(x, y);
            EXPECT_TRUE(p.alpha == 0 || near(p, 255, 255, 255, 0))
                << "tint in the border at " << x << "," << y;
        }
    }

    // The symbol fills the square inset by 4: where the symbol drawn alone at that size is solid
    // the badge is tinted, where it is empty (outside the disc, and the knocked-out glyph)
    // nothing is tinted.
    auto symbol = platform::appkit::Image::systemSymbol("checkmark.circle.fill");
    ASSERT_TRUE(symbol);
    const auto alone = platform::appkit::render(*symbol, 56, 56);
    int solid = 0;
    for (int y = 0; y < 56; ++y) {
        for (int x = 0; x < 56; ++x) {
            const std::uint8_t a = alone.at(x, y).alpha;
            if (a != 0 && a != 255) continue;
            solid += a == 255;
            const Pixel& p = b.at(x + 4, y + 4);
            if (a == 255)
                EXPECT_TRUE(p.alpha == 255 && near(p, 52, 199, 89)) << x + 4 << "," << y + 4;
            else
                EXPECT_TRUE(p.alpha == 0 || near(p, 255, 255, 255, 0)) << x + 4 << "," << y + 4;
        }
    }
    EXPECT_GT(solid, 100);

    // Symbol pixels take the green tint; none keep the icon's own dark grey.
    int green = 0;
    int dark = 0;
    for (const Pixel& p : b.pixels) {
        if (p.alpha == 255 && near(p, 52, 199, 89)) ++green;
        if (p.alpha > 0 && p.red < 100 && p.green < 100 && p.blue < 100) ++dark;
    }
    EXPECT_GT(green, 100);
    EXPECT_EQ(dark, 0);
    // Upright: the check mark's long stroke, knocked out to the white beneath, rises to the
    // upper right. Only pixels well inside the green disc count, not the white ring.
    int upperRight = 0;
    int lowerRight = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 40; x < 56; ++x) {
            const Pixel& p = b.at(x, y);
            if (std::hypot(x + 0.5 - 32, y + 0.5 - 32) > 25 || p.alpha != 255 ||
                !near(p, 255, 255, 255))
                continue;
            (y < 32 ? upperRight : lowerRight)++;
        }
    }
    EXPECT_GT(upperRight, 20);
    EXPECT_GT(upperRight, 4 * lowerRight);
}

// Every badge the extension registers, drawn at 128 × 128 pixels: the white disc has a radius of
// 58 pixels about the centre and the symbol's square is 112 wide, so a round symbol has a radius
// of 56 and leaves a white ring.
TEST_F(FinderSyncTest, EveryBadgeIsAColouredShapeWithAWhiteGlyphWithinTheWhiteDisc) {
    using platform::appkit::Color;
    start();
    struct Case {
        Color tint;
        bool exclamationMark;  // else the glyph is centred down too
    };
    const std::map<std::string, Case> cases = {
        {"synced", {Color::systemGreen(), false}},   {"syncing", {Color::systemBlue(), false}},
        {"waiting", {Color::systemGray(), false}},   {"conflict", {Color::systemOrange(), true}},
        {"error", {Color::systemRed(), false}},      {"excluded", {Color::systemGray(), false}},
        {"read_only", {Color::systemGray(), false}},
    };
    constexpr int side = 128;
    auto distance = [](int x, int y) { return std::hypot(x + 0.5 - side / 2, y + 0.5 - side / 2); };
    auto white = [](const Pixel& p) { return p.alpha == 255 && near(p, 255, 255, 255); };
    // Notably coloured: neither (nearly) clear nor (nearly) white.
    auto tinted = [](const Pixel& p) {
        return p.alpha > 16 && std::max({255 - p.red, 255 - p.green, 255 - p.blue}) > 40;
    };
    std::map<std::string, platform::appkit::Bitmap> drawn;
    for (PathState state : overlaykit::allCases<PathState>) {
        const std::string& identifier = overlaykit::badge(state).identifier;
        SCOPED_TRACE(identifier);
        const auto c = cases.find(identifier);
        ASSERT_NE(c, cases.end());
        auto registered = recorder->registeredBadge(identifier);
        ASSERT_TRUE(registered && registered->image);
        const auto b = platform::appkit::render(*registered->image, side, side);
        ASSERT_EQ(b.width, side);
        const Color& tint = c->second.tint;
        auto coloured = [&tint](const Pixel& p) {
            return p.alpha == 255 && near(p, static_cast<int>(std::lround(tint.red * 255)),
                                          static_cast<int>(std::lround(tint.green * 255)),
                                          static_cast<int>(std::lround(tint.blue * 255)));
        };

        // Where the colour lies on each row and column, to tell the glyph, enclosed by colour
        // on all four sides, from the white disc showing round the shape.
        std::vector<int> rowFirst(side, side), rowLast(side, -1);
        std::vector<int> columnFirst(side, side), columnLast(side, -1);
        int colour = 0;
        int outside = 0;
        int ringBroken = 0;
        int rimBroken = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const Pixel& p = b.at(x, y);
                const double d = distance(x, y);
                if (tinted(p) && d > 58) ++outside;
                // The white ring between the symbol and the white disc's edge is untouched; a
                // round symbol's rim, outside its glyph, is all colour.
                if (d > 56.75 && d < 57.25 && p != Pixel{255, 255, 255, 255}) ++ringBroken;
                if (d > 50 && d < 55 && !coloured(p)) ++rimBroken;
                if (!coloured(p)) continue;
                ++colour;
                rowFirst[y] = std::min(rowFirst[y], x);
                rowLast[y] = std::max(rowLast[y], x);
                columnFirst[x] = std::min(columnFirst[x], y);
                columnLast[x] = std::max(columnLast[x], y);
            }
        }
        EXPECT_EQ(outside, 0) << "tinted pixels outside the white disc";
        EXPECT_EQ(ringBroken, 0) << "pixels of the white ring not white";
        EXPECT_GT(colour, 3000);

        int glyph = 0;
        int left = side;
        int right = -1;
        int top = side;
        int bottom = -1;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                if (!white(b.at(x, y)) || x <= rowFirst[y] || x >= rowLast[y] ||
                    y <= columnFirst[x] || y >= columnLast[x])
                    continue;
                ++glyph;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        EXPECT_GT(glyph, 200) << "a white glyph knocked out of the coloured shape";
        EXPECT_NEAR((left + right + 1) / 2.0, side / 2, 2) << "the glyph is centred across";

        // The glyph, about 60% of the disc's 112 pixels, sits inside a solid coloured rim.
        const int extent = std::max(right - left, bottom - top) + 1;
        EXPECT_GE(extent, 56);
        EXPECT_LE(extent, 78);
        EXPECT_EQ(rimBroken, 0) << "pixels of the rim not coloured";
        if (!c->second.exclamationMark) {
            EXPECT_NEAR((top + bottom + 1) / 2.0, side / 2, 2) << "the glyph is centred down";
        } else {
            // Down the middle the exclamation mark is a long bar above a short dot, with colour
            // between them.
            std::vector<int> runs;
            bool inGlyph = false;
            for (int y = columnFirst[side / 2] + 1; y < columnLast[side / 2]; ++y) {
                const bool w = white(b.at(side / 2, y));
                if (w && !inGlyph) runs.push_back(0);
                if (w) ++runs.back();
                inGlyph = w;
            }
            ASSERT_EQ(runs.size(), 2u) << "a bar and a dot";
            EXPECT_GT(runs[0], runs[1] * 3 / 2);
        }
        drawn.emplace(identifier, b);
    }

    // The x of `error` crosses on both diagonals and the bar of `excluded` lies across: each is
    // white where the other is coloured.
    const auto& x = drawn.at("error");
    const auto& minus = drawn.at("excluded");
    for (int t : {12, 16, 20}) {
        for (auto [px, py] : {std::pair{side / 2 + t, side / 2 + t},
                              {side / 2 - 1 - t, side / 2 + t},
                              {side / 2 + t, side / 2 - 1 - t},
                              {side / 2 - 1 - t, side / 2 - 1 - t}}) {
            EXPECT_TRUE(white(x.at(px, py))) << "x at " << px << "," << py;
            EXPECT_FALSE(white(minus.at(px, py))) << "minus at " << px << "," << py;
        }
        for (auto [px, py] : {std::pair{side / 2 + t, side / 2}, {side / 2 - 1 - t, side / 2}}) {
            EXPECT_FALSE(white(x.at(px, py))) << "x at " << px << "," << py;
            EXPECT_TRUE(white(minus.at(px, py))) << "minus at " << px << "," << py;
        }
    }
}

// At the sizes GNOME Files shows emblems in its lists, every badge has the same outline: beyond
// the glyphs, out to the white disc's edge, the badges' alpha agree pixel for pixel, and nothing
// lies outside the disc.
TEST_F(FinderSyncTest, EveryBadgeHasTheSameOutlineAtEmblemSizes) {
    start();
    for (int side : {16, 24}) {
        SCOPED_TRACE(side);
        std::optional<platform::appkit::Bitmap> first;
        std::string firstName;
        for (PathState state : overlaykit::allCases<PathState>) {
            const std::string& identifier = overlaykit::badge(state).identifier;
            SCOPED_TRACE(identifier);
            auto registered = recorder->registeredBadge(identifier);
            ASSERT_TRUE(registered && registered->image);
            const auto b = platform::appkit::render(*registered->image, side, side);
            ASSERT_EQ(b.width, side);
            int outside = 0;
            int ringDiffers = 0;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    // From the pixel's centre, as a part of the side; the white disc reaches
                    // 29/64, the glyphs some 0.3 (0.6 of the symbol's 56/64).
                    const double d = std::hypot(x + 0.5 - side / 2.0, y + 0.5 - side / 2.0) / side;
                    const int alpha = b.at(x, y).alpha;
                    if (d * side > 29.0 / 64 * side + 0.75 && alpha != 0) ++outside;
                    if (first && d > 0.38 && std::abs(alpha - first->at(x, y).alpha) > 2)
                        ++ringDiffers;
                }
            }
            EXPECT_EQ(outside, 0) << "pixels outside the disc";
            EXPECT_EQ(ringDiffers, 0) << "outer ring pixels unlike those of " << firstName;
            if (!first) {
                first = b;
                firstName = identifier;
            }
        }
    }
}

TEST(FinderSyncImage, MissingSymbolGivesTheDiscAlone) {
    auto image = FinderSync::image({"none", "no.such.symbol", BadgeColor::red, "none"});
    ASSERT_TRUE(image);
    const auto b = platform::appkit::render(*image, 64, 64);
    EXPECT_EQ(b.at(0, 0).alpha, 0);
    EXPECT_EQ(b.at(32, 32), (Pixel{255, 255, 255, 255}));
    for (const Pixel& p : b.pixels) {
        if (p.alpha == 0) continue;
        ASSERT_TRUE(near(p, 255, 255, 255, 0)) << "only white, no tint";
    }
}

}  // namespace
