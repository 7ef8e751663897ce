// The GNOME Files extension module opening a folder of 5,000 files against one whole
// `qeldrive finder --json ls` of the same folder. Both talk to the same reference host (`qeldrive
// host`, a child process) on the same scratch drive, made once.
//
// Subject (`nautilus/open5k`): the built module loaded as GNOME Files loads it, in this process.
// GNOME Files, opening a folder, calls update_file_info once for each file on its main context,
// and each call returns at once (IN_PROGRESS when the badge is not known yet); the module
// completes each call later on that context, the file having got its emblem. The time runs from
// just before the first call to the moment the last completion has run, every file then holding
// `emblem-qeldrive-synced`. It includes the module's work on the main context (the calls, its
// bookkeeping, the completions), the extension's work on its queues (every badge request, the
// link's requests to the host and their replies) and the host's answers. It excludes what comes
// before GNOME Files asks: loading the bundle, making the extension, its link to the host and
// the watched folders (waited for before the clock starts), and GNOME Files' own objects (the
// file information objects and their completion closures are made before the clock starts).
//
// Every iteration is cold, as GNOME Files opening the folder for the first time: it starts a
// fresh module session (nautilus_module_initialize with the same type module, after the previous
// session's nautilus_module_shutdown), so neither the module nor the extension knows a badge of
// the folder yet, and it uses new file objects. The counter `answeredAtOnce` shows how many calls
// were answered at once (0 when cold); `callsMs` is the part of the time spent in the 5,000 calls
// themselves, before the main context turns. The time includes the extension's wait of 30 ms
// gathering the requests into batches, which `qeldrive finder ls` waits as well. GNOME Files'
// own work on a completion (redrawing the file) is not part of it.
//
// Baseline (`finder/ls5k`): one whole `qeldrive finder --container C --json ls FOLDER` process:
// its start, the bundle load, the link to the host, every badge, the printed lines.
//
// `nautilus/serial5k` is the same with the calls made as GNOME Files 43 makes them within one
// folder: the next call only once the last one has completed. The module answers most of them at
// once because it looks ahead in the folder; without that each file would wait for a request of
// its own. `callsMs` then includes those waits.
//
// `nautilus/open50k`, `nautilus/serial50k` and `finder/ls50k` are the same with a folder of 50,000
// files, more than the Finder extension keeps of the paths it was asked about (20,000): it lets
// go of the oldest, and of the host's answers for them still on their way, so the module must
// ask again about files still waiting.
//
// The program and module measured are the ones built beside this benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"
#include "nautilus_fake.h"
#include "process.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards against a program or a module that hangs; no run comes near it.
constexpr auto runBound = 60s;

// The folders' sizes: the one GNOME Files opens at first draw, and one larger than what the
// Finder extension keeps of the paths it was asked about (20,000).
constexpr std::size_t fileCount = 5000;
constexpr std::size_t largeCount = 50000;
constexpr const char* syncedEmblem = "emblem-qeldrive-synced";

std::optional<int> runToEnd(const std::vector<std::string>& argv, const std::string& errPath,
                            std::string& out) {
    testsupport::RunResult r = testsupport::run(argv, runBound);
    out = std::move(r.out);
    if (!r.err.empty()) std::ofstream(errPath, std::ios::app) << r.err;
    if (!r.status || *r.status < 0) return std::nullopt;
    return r.status;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The scratch drive: the personal domain with a folder of 5,000 empty files and, beside it, one
// file the benchmark asks about to learn that the extension watches the drive. Served by the
// built program's reference host. Made on first use, removed at exit.
class Scratch {
  public:
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    fs::path container() const { return dir_.path() / "container"; }
    fs::path folder(std::size_t count = fileCount) const {
        return domain() / ("big" + std::to_string(count));
    }
    fs::path probe() const { return domain() / "probe.txt"; }
    const std::vector<std::string>& files(std::size_t count = fileCount) const {
        return count == fileCount ? files_ : largeFiles_;
    }
    std::string log() const { return (dir_.path() / "programs.log").string(); }

    ~Scratch() {
        if (host_) {
            host_->signal(SIGTERM);
            host_->wait(runBound);
        }
    }

  private:
    Scratch() {
        std::error_code ec;
        fs::create_directories(container(), ec);
        for (std::size_t count : {fileCount, largeCount}) {
            fs::create_directories(folder(count), ec);
            std::vector<std::string>& files = count == fileCount ? files_ : largeFiles_;
            for (std::size_t i = 1; i <= count; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "file-with-a-moderately-long-name-%05zu.txt", i);
                files.push_back((folder(count) / name).string());
                if (!std::ofstream(files.back())) {
                    failure_ = "cannot make the files of " + folder(count).string();
                    return;
                }
            }
            // GNOME Files asks about a folder's files in the order it lists them.
            std::vector<std::string> listed;
            for (const auto& e : fs::directory_iterator(folder(count), ec))
                listed.push_back(e.path().string());
            if (listed.size() == files.size()) files = std::move(listed);
        }
        if (!std::ofstream(probe())) {
            failure_ = "cannot make " + probe().string();
            return;
        }
        host_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{QELDRIVE_BINARY, "host", "--container", container().string(),
                                     "--drive", (dir_.path() / "drive").string()},
            testsupport::ChildProcess::Options{
                .captureOutput = false, .environment = {}, .errorLog = log()});
        if (!host_->running() ||
            !testsupport::waitListening(container() / "provider.sock", runBound) ||
            !testsupport::waitListening(container() / "overlay.sock", runBound)) {
            failure_ = "the host did not start; see " + log();
            return;
        }
        ready_ = true;
    }

    fs::path domain() const { return dir_.path() / "drive" / "personal"; }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> host_;
    std::vector<std::string> files_;
    std::vector<std::string> largeFiles_;
    std::string failure_;
    bool ready_ = false;
};

// ---- GNOME Files' side ----

// What the completions of one opening of the folder tell: how many have run, and how many
// reported something else than COMPLETE.
struct Completions {
    std::size_t done = 0;
    std::size_t notComplete = 0;
};

// GNOME Files' completion closure: (provider, handle, result).
void countCompletion(GClosure* closure, GValue*, guint n, const GValue* values, gpointer,
                     gpointer) {
    auto* c = static_cast<Completions*>(closure->data);
    if (!c) return;
    ++c->done;
    if (n < 3 || g_value_get_enum(&values[2]) != NAUTILUS_OPERATION_COMPLETE) ++c->notComplete;
}

// One module session: initialized on the type module GNOME Files keeps, its provider made, and
// the drive watched (a file beside the folder got its emblem). Shut down when it goes.
class Session {
  public:
    explicit Session(nautilusfake::Module& module) : module_(module) {
        module_.initialize(module_.typeModule);
        provider_ = nautilusfake::newProvider(module_);
    }

    ~Session() {
        if (provider_) g_object_unref(provider_);
        module_.shutdown();
        // What the module posted before it went runs now; it finds the session gone.
        nautilusfake::pumpFor(20ms);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    NautilusInfoProvider* info() const {
        return provider_ ? NAUTILUS_INFO_PROVIDER(provider_) : nullptr;
    }

    // Waits until the extension watches the drive: a file in it then gets its emblem.
    bool waitWatched(const fs::path& probe) {
        if (!info()) return false;
        NautilusFileInfo* file = nautilusfake::newLocalFile(probe.string());
        const auto deadline = std::chrono::steady_clock::now() + runBound;
        bool watched = false;
        while (!watched && std::chrono::steady_clock::now() < deadline) {
            nautilusfake::fields(file)->emblems->clear();
            nautilusfake::Completion c;
            NautilusOperationHandle* handle = nullptr;
            const auto r =
                nautilus_info_provider_update_file_info(info(), file, c.closure, &handle);
            if (r == NAUTILUS_OPERATION_IN_PROGRESS)
                nautilusfake::pumpUntil([&] { return c.called; }, runBound);
            watched =
                *nautilusfake::fields(file)->emblems == std::vector<std::string>{syncedEmblem};
            if (!watched) nautilusfake::pumpFor(5ms);
        }
        g_object_unref(file);
        return watched;
    }

  private:
    nautilusfake::Module& module_;
    GObject* provider_ = nullptr;
};

// Turns the default main context, waiting in it, until `done` holds or `bound` passes.
template <typename Done>
bool turnUntil(Done done, std::chrono::milliseconds bound) {
    bool late = false;
    const guint guard = g_timeout_add(
        static_cast<guint>(bound.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late)
        g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(guard);
    return done();
}

// state.range(0): 0 calls for every file at once; 1 calls for the next file only once the last
// one has completed, as GNOME Files 43 does within one folder. state.range(1): the folder's size.
void BM_ModuleOpen(benchmark::State& state) {
    const bool oneAtATime = state.range(0) == 1;
    const auto size = static_cast<std::size_t>(state.range(1));
    Scratch& scratch = Scratch::get();
    if (!scratch.ready()) {
        state.SkipWithError(scratch.failure().c_str());
        return;
    }
    nautilusfake::Module& module = nautilusfake::loadModule(QELDRIVE_NAUTILUS_MODULE);
    if (!module.error.empty()) {
        state.SkipWithError(("cannot load the module: " + module.error).c_str());
        return;
    }
    g_setenv("QELDRIVE_CONTAINER", scratch.container().c_str(), TRUE);
    const std::vector<std::string>& paths = scratch.files(size);
    std::size_t answeredAtOnce = 0;
    double callSeconds = 0;
    for (auto _ : state) {
        Session session(module);
        if (!session.waitWatched(scratch.probe())) {
            state.SkipWithError(
                ("the extension never watched the drive; see " + scratch.log()).c_str());
            break;
        }
        // GNOME Files' objects for the folder, and a completion closure for each call.
        Completions completions;
        std::vector<NautilusFileInfo*> files;
        std::vector<GClosure*> closures;
        files.reserve(paths.size());
        closures.reserve(paths.size());
        for (const auto& path : paths) {
            files.push_back(nautilusfake::newLocalFile(path));
            GClosure* closure = g_closure_new_simple(sizeof(GClosure), &completions);
            g_closure_set_marshal(closure, countCompletion);
            g_closure_ref(closure);
            g_closure_sink(closure);
            closures.push_back(closure);
        }

        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < files.size(); ++i) {
            NautilusOperationHandle* handle = nullptr;
            const auto r = nautilus_info_provider_update_file_info(session.info(), files[i],
                                                                   closures[i], &handle);
            if (r != NAUTILUS_OPERATION_IN_PROGRESS) {
                ++completions.done;
                ++answeredAtOnce;
                if (r != NAUTILUS_OPERATION_COMPLETE) ++completions.notComplete;
            } else if (oneAtATime && !turnUntil([&] { return completions.done > i; }, runBound)) {
                break;
            }
        }
        callSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool finished = turnUntil([&] { return completions.done >= files.size(); }, runBound);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        std::size_t synced = 0;
        for (NautilusFileInfo* file : files) {
            if (*nautilusfake::fields(file)->emblems == std::vector<std::string>{syncedEmblem})
                ++synced;
        }
        for (NautilusFileInfo* file : files)
            g_object_unref(file);
        for (GClosure* closure : closures) {
            // The module lets go of its references as it completes; should one still call, it
            // must no longer count here.
            closure->data = nullptr;
            g_closure_unref(closure);
        }
        if (!finished || completions.notComplete != 0 || synced != paths.size()) {
            state.SkipWithError(("not every file got its emblem in time (" +
                                 std::to_string(synced) + " of " + std::to_string(paths.size()) +
                                 "); see " + scratch.log())
                                    .c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
    // The part of the time spent in the calls themselves, before the first completion can run.
    state.counters["callsMs"] =
        benchmark::Counter(callSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["answeredAtOnce"] =
        benchmark::Counter(static_cast<double>(answeredAtOnce), benchmark::Counter::kAvgIterations);
}

void BM_FinderLs(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Scratch& scratch = Scratch::get();
    if (!scratch.ready()) {
        state.SkipWithError(scratch.failure().c_str());
        return;
    }
    const std::vector<std::string> argv = {QELDRIVE_BINARY,
                                           "finder",
                                           "--container",
                                           scratch.container().string(),
                                           "--json",
                                           "ls",
                                           scratch.folder(size).string()};
    std::string out;
    for (auto _ : state) {
        const std::optional<int> status = runToEnd(argv, scratch.log(), out);
        if (status != 0 || count(out, "\n") != size || count(out, "\"synced\"") != size) {
            state.SkipWithError(
                ("the program failed or printed other lines or badges; see " + scratch.log())
                    .c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_ModuleOpen)
    ->Name("nautilus/open5k")
    ->Args({0, fileCount})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleOpen)
    ->Name("nautilus/serial5k")
    ->Args({1, fileCount})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderLs)
    ->Name("finder/ls5k")
    ->Arg(fileCount)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
// A folder larger than what the extension keeps: every file still gets its emblem.
BENCHMARK(BM_ModuleOpen)
    ->Name("nautilus/open50k")
    ->Args({0, largeCount})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleOpen)
    ->Name("nautilus/serial50k")
    ->Args({1, largeCount})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderLs)
    ->Name("finder/ls50k")
    ->Arg(largeCount)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {{"nautilus/open5k", "finder/ls5k"},
                                 {"nautilus/serial5k", "finder/ls5k"},
                                 {"nautilus/open50k", "finder/ls50k"},
                                 {"nautilus/serial50k", "finder/ls50k"}});
}
