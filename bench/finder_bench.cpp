// The Finder side's badge requests against bare containers doing the least work on the same
// paths: answering Finder for paths whose state is known, a burst of 10,000 unknown paths through
// one flush onto a real socket, and the memory held for 20,000 shown paths and their states.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "overlaykit/badges.h"
#include "platform/socket.h"
#include "qelfinder/finder_sync.h"
#include "ratio_reporter.h"
#include "sample_paths.h"

// ---- Live heap bytes, for the memory figure ----

namespace {
std::atomic<std::int64_t> liveBytes{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    return p;
}
void uncounted(void* p) {
    if (!p) return;
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    uncounted(p);
}

namespace {

using namespace std::chrono_literals;
using overlaykit::PathState;
using platform::URL;
using qelfinder::FinderSync;

const std::string& root = samples::driveRoot;
using samples::pathFor;

std::vector<URL> urls(std::uint64_t count, std::string_view tag = "file") {
    std::vector<URL> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(URL::fileURL(pathFor(i, tag)));
    return out;
}

// Finder's own bookkeeping is not ours to measure: badges set here go nowhere.
class NullFinder final : public platform::finder::FinderSyncController {
  public:
    void setBadgeIdentifier(std::string, const URL&) override {}
};

// A host that pushes the roots on connection and answers every `states` request with a state
// for each path, keeping nothing.
class AnsweringHost {
  public:
    explicit AnsweringHost(std::string path) : path_(std::move(path)) {
        listenFd_ = platform::posix::listenPath(path_);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringHost() {
        // Ends a read waiting for the extension, then the thread.
        if (int fd = connFd_.load(); fd >= 0) platform::posix::shutdownReading(fd);
        platform::posix::shutdownReading(listenFd_);
        thread_.join();
        writer_.sync([] {});
        platform::posix::closeFd(listenFd_);
    }
    bool answer = true;

  private:
    void serve() {
        const int fd = platform::posix::acceptConnection(listenFd_);
        if (fd < 0) return;
        connFd_ = fd;
        platform::posix::writeAll(
            fd, "{\"event\":\"roots\",\"roots\":[\"" + root + "\"],\"enabled\":true}\n");
        // Sized up front, so the host's own buffers do not grow while the extension is measured.
        simdjson::dom::parser parser;
        if (parser.allocate(1 << 20)) return;
        std::string pending;
        pending.reserve(1 << 18);
        std::vector<char> chunk(1 << 16);
        for (;;) {
            const ssize_t n = platform::posix::readSome(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            pending.append(chunk.data(), static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                respond(fd, parser, std::string_view(pending).substr(start, nl - start));
            }
            pending.erase(0, start);
        }
        writer_.sync([] {});
        platform::posix::closeFd(fd);
    }

    void respond(int fd, simdjson::dom::parser& parser, std::string_view line) {
        simdjson::dom::object request;
        if (parser.parse(line.data(), line.size()).get_object().get(request)) return;
        std::string_view op;
        if (request["op"].get_string().get(op) || op != "states" || !answer) return;
        std::string reply = "{\"id\":0,\"ok\":true,\"states\":{";
        bool first = true;
        for (auto p : request["paths"].get_array()) {
            if (!first) reply += ',';
            first = false;
            reply += '"';
            reply += std::string_view(p.get_string());
            reply += "\":\"synced\"";
        }
        reply += "}}\n";
        // Written from a queue of its own: the extension's writes block its reads, so a host
        // that stopped reading to write could wait on it for ever.
        writer_.async([fd, reply = std::move(reply)] { platform::posix::writeAll(fd, reply); });
    }

    std::string path_;
    int listenFd_ = -1;
    std::atomic<int> connFd_{-1};
    platform::SerialQueue writer_{"bench.host.writer"};
    std::thread thread_;
};

// A Finder extension on a manual clock, connected to an answering host and watching the root.
struct Rig {
    explicit Rig(bool answer = true) {
        char pattern[] = "/tmp/qd-bench-XXXXXX";
        dir = mkdtemp(pattern);
        const std::string group = "group.com.quorvane.drive";
        auto bundle = platform::Bundle::fromPropertyLists(
            "<plist version=\"1.0\"><dict><key>QelDriveAppGroup</key><string>" + group +
                "</string></dict></plist>",
            "<plist version=\"1.0\"><dict><key>com.apple.security.application-groups</key>"
            "<array><string>" +
                group + "</string></array></dict></plist>");
        platform::FileManager files(bundle, dir);
        const auto container = files.containerURLForSecurityApplicationGroupIdentifier(group);
        host.emplace((*container / "overlay.sock").string());
        host->answer = answer;
        finder = FinderSync::create({bundle, files, std::make_shared<NullFinder>(), main, clock});
        // Watching once the roots the host pushed have been taken.
        waitOnMain([this] { return !finder->roots().empty(); });
    }
    ~Rig() {
        finder.reset();
        host.reset();
        std::filesystem::remove_all(dir);
    }

    template <class Pred>
    bool waitOnMain(Pred done) {
        for (int i = 0; i < 20000; ++i) {
            bool ok = false;
            main->sync([&] { ok = done(); });
            if (ok) return true;
            std::this_thread::sleep_for(500us);
        }
        return false;
    }

    // Lets a pending flush fall due and waits until its requests are written.
    void flush() {
        clock->advanceSeconds(FinderSync::flushDelaySeconds);
        main->sync([] {});
        finder->channel()->inspect([](std::int64_t, bool) {});
    }

    std::int64_t written() {
        std::int64_t next = 0;
        finder->channel()->inspect([&](std::int64_t n, bool) { next = n; });
        return next - 1;
    }

    // Asks for `paths` and waits until the host's answers are all known.
    bool learn(const std::vector<URL>& paths) {
        main->sync([&] {
            for (const URL& u : paths)
                finder->requestBadgeIdentifier(u);
        });
        flush();
        return waitOnMain([&] { return finder->known().size() >= paths.size(); });
    }

    std::string dir;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::SerialQueue> main =
        std::make_shared<platform::SerialQueue>("bench.main", clock);
    std::optional<AnsweringHost> host;
    std::shared_ptr<FinderSync> finder;
};

constexpr std::size_t knownPaths = 20000;
// One pass over every path per main-queue hop, so the hop weighs little.
constexpr std::int64_t callsPerIteration = static_cast<std::int64_t>(knownPaths);

void BM_RequestKnown(benchmark::State& state) {
    Rig rig;
    const std::vector<URL> paths = urls(knownPaths);
    if (!rig.learn(paths)) {
        state.SkipWithError("the host's answers did not all arrive");
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        rig.main->sync([&] {
            for (std::int64_t i = 0; i < callsPerIteration; ++i) {
                rig.finder->requestBadgeIdentifier(paths[next]);
                next = next + 1 == paths.size() ? 0 : next + 1;
            }
        });
    }
    rig.main->sync([&] {
        if (!rig.finder->queued().empty()) state.SkipWithError("a known path was queued");
    });
    state.SetItemsProcessed(state.iterations() * callsPerIteration);
}

// The least a known path needs: is it shown, what is its state, hand over the identifier.
void BM_MapLookupBaseline(benchmark::State& state) {
    const std::vector<URL> paths = urls(knownPaths);
    std::unordered_set<std::string> shown;
    std::unordered_map<std::string, std::optional<PathState>> known;
    for (const URL& u : paths) {
        shown.insert(u.path());
        known.emplace(u.path(), PathState::synced);
    }
    auto main = std::make_shared<platform::SerialQueue>("bench.main");
    std::size_t next = 0;
    for (auto _ : state) {
        main->sync([&] {
            for (std::int64_t i = 0; i < callsPerIteration; ++i) {
                const std::string& path = paths[next].path();
                if (!shown.contains(path)) shown.insert(path);
                auto found = known.find(path);
                benchmark::DoNotOptimize(overlaykit::badgeIdentifier(found->second));
                next = next + 1 == paths.size() ? 0 : next + 1;
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * callsPerIteration);
}

constexpr std::uint64_t burstPaths = 10000;

// 10,000 paths Finder has never asked about, within one window: queued, flushed once, and
// written as `states` requests to the host.
void BM_BurstUnknown(benchmark::State& state) {
    Rig rig(false);
    std::uint64_t round = 0;
    std::int64_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<URL> paths = urls(burstPaths, "burst" + std::to_string(round++));
        const std::int64_t before = rig.written();
        state.ResumeTiming();
        rig.main->sync([&] {
            for (const URL& u : paths)
                rig.finder->requestBadgeIdentifier(u);
        });
        rig.flush();
        requests = rig.written() - before;
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burstPaths));

    // On the manual clock, in steps of a millisecond: when did the last request go out?
    const std::vector<URL> paths = urls(burstPaths, "timed");
    rig.main->sync([&] {
        for (const URL& u : paths)
            rig.finder->requestBadgeIdentifier(u);
    });
    int millis = 0;
    bool pending = true;
    while (pending && millis < 1000) {
        rig.clock->advance(1000);
        ++millis;
        rig.main->sync([&] { pending = rig.finder->flushScheduled(); });
    }
    state.counters["lastFlushMs"] = millis;
}

// The same paths into a set, then cut into lists of 256.
void BM_BurstBaseline(benchmark::State& state) {
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<URL> paths = urls(burstPaths, "burst" + std::to_string(round++));
        state.ResumeTiming();
        std::unordered_set<std::string> queued;
        for (const URL& u : paths)
            queued.insert(u.path());
        std::vector<std::string> all(queued.begin(), queued.end());
        std::size_t batches = 0;
        for (std::size_t first = 0; first < all.size(); first += overlaykit::maxPathsPerRequest) {
            std::vector<std::string> batch(
                all.begin() + static_cast<std::ptrdiff_t>(first),
                all.begin() + static_cast<std::ptrdiff_t>(
                                  std::min(all.size(), first + overlaykit::maxPathsPerRequest)));
            benchmark::DoNotOptimize(batch.data());
            ++batches;
        }
        benchmark::DoNotOptimize(batches);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burstPaths));
}

// Heap held by the controller for 20,000 shown paths whose states are known, against the bytes
// of the path strings themselves. The first full request's worth of paths is learnt before the
// count starts, so the readers on every thread have grown to their working size; the figure is
// for the remaining paths, measured with everything quiet (flushed, answered, applied).
void BM_MemoryShown(benchmark::State& state) {
    const std::vector<URL> paths = urls(knownPaths);
    const std::vector<URL> warm(paths.begin(), paths.begin() + overlaykit::maxPathsPerRequest);
    const std::vector<URL> measured(paths.begin() + overlaykit::maxPathsPerRequest, paths.end());
    std::size_t pathBytes = 0;
    for (const URL& u : measured)
        pathBytes += u.path().size();
    Rig rig;
    if (!rig.learn(warm)) {
        state.SkipWithError("the host's answers did not all arrive");
        return;
    }
    rig.finder->channel()->inspect([](std::int64_t, bool) {});
    const std::int64_t before = liveBytes.load();
    if (!rig.learn(paths)) {
        state.SkipWithError("the host's answers did not all arrive");
        return;
    }
    rig.finder->channel()->inspect([](std::int64_t, bool) {});
    rig.main->sync([&] {
        if (rig.finder->shown().size() != knownPaths) state.SkipWithError("paths were evicted");
    });
    const std::int64_t held = liveBytes.load() - before;
    for (auto _ : state) {
        benchmark::DoNotOptimize(held);
    }
    const double perPath = static_cast<double>(held) / static_cast<double>(measured.size());
    state.counters["bytesPerPath"] = perPath;
    state.counters["heldFor20000"] = perPath * static_cast<double>(knownPaths);
    state.counters["pathBytesPerPath"] =
        static_cast<double>(pathBytes) / static_cast<double>(measured.size());
    state.counters["heldOverPathBytes"] =
        static_cast<double>(held) / static_cast<double>(pathBytes);
}

BENCHMARK(BM_RequestKnown)
    ->Name("finder/requestKnown")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapLookupBaseline)
    ->Name("bareMaps/requestKnown")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BurstUnknown)
    ->Name("finder/burst10000")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstBaseline)
    ->Name("bareSet/burst10000")
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryShown)->Name("finder/memoryShown20000")->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {
                                    {"finder/requestKnown", "bareMaps/requestKnown"},
                                    {"finder/burst10000", "bareSet/burst10000"},
                                });
}
