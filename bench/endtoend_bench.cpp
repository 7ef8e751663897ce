// The built programs end to end against reading the same folders straight from the disk: one
// whole `qeldrive finder --json ls` or `qeldrive files --json ls` process (start, bundle load,
// link to the reference host, every badge or page, the printed lines) against readdir and stat
// of every entry of the folder in this process. Both read the same scratch drive, made once.
//
// The program measured is the one built beside this benchmark; QELDRIVE_PROGRAM=PATH measures
// another build's `qeldrive` (an older one, say) against the same folders.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fake_host.h"
#include "process.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards against a program that hangs; no run comes near it.
constexpr auto runBound = 120s;

std::string program() {
    const char* other = std::getenv("QELDRIVE_PROGRAM");
    return other && *other ? other : QELDRIVE_BINARY;
}

// Runs `argv` to its end with its standard output kept in `out` and its standard error appended
// to `errPath`; the exit status, or none when it could not start, a signal ended it, or it outran
// runBound (then it is killed).
std::optional<int> runToEnd(const std::vector<std::string>& argv, const std::string& errPath,
                            std::string& out) {
    testsupport::RunResult r = testsupport::run(argv, runBound);
    out = std::move(r.out);
    if (!r.err.empty()) std::ofstream(errPath, std::ios::app) << r.err;
    if (!r.status || *r.status < 0) return std::nullopt;
    return r.status;
}

std::size_t lineCount(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What `ls -l` does for a folder: every entry read, each one stat'ed without following links.
std::size_t listFromDisk(const fs::path& folder) {
    std::error_code ec;
    std::size_t entries = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (!ec) ++entries;
        benchmark::DoNotOptimize(st);
    }
    return entries;
}

// The scratch drive: a domain with a folder of 2,000, one of 15,000 and one of 100,000 empty
// files, served by the program's reference host. Made on first use, removed at exit.
class Scratch {
  public:
    static constexpr std::size_t small = 2000;
    static constexpr std::size_t medium = 15000;
    static constexpr std::size_t large = 100000;

    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    fs::path folder(std::size_t count) const { return domain() / ("big" + std::to_string(count)); }
    // The file provider's identifier of the 100,000-file folder.
    const std::string& largeId() const { return largeId_; }
    std::vector<std::string> command(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, {"--container", container().string()});
        args.insert(args.begin(), program());
        return args;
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
        fs::create_directories(container());
        for (std::size_t count : {small, medium, large}) {
            if (!makeFiles(folder(count), count)) {
                failure_ = "cannot make the files of " + folder(count).string();
                return;
            }
        }
        host_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{program(), "host", "--container", container().string(),
                                     "--drive", (dir_.path() / "drive").string()},
            testsupport::ChildProcess::Options{
                .captureOutput = false, .environment = {}, .errorLog = log()});
        if (!host_->running() ||
            !testsupport::waitListening(container() / "provider.sock", runBound) ||
            !testsupport::waitListening(container() / "overlay.sock", runBound)) {
            failure_ = "the host did not start; see " + log();
            return;
        }
        largeId_ = idOf("big" + std::to_string(large));
        if (largeId_.empty()) {
            failure_ = "the host does not list the large folder; see " + log();
            return;
        }
        ready_ = true;
    }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path domain() const { return dir_.path() / "drive" / "personal"; }

    static bool makeFiles(const fs::path& folder, std::size_t count) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        for (std::size_t i = 1; i <= count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "file-with-a-moderately-long-name-%05zu.txt", i);
            if (!std::ofstream(folder / name)) return false;
        }
        return true;
    }

    std::string idOf(const std::string& name) const {
        std::string out;
        if (runToEnd(command({"files", "--json", "ls"}), log(), out) != 0) return {};
        simdjson::dom::parser parser;
        std::size_t start = 0;
        for (std::size_t feed; (feed = out.find('\n', start)) != std::string::npos;
             start = feed + 1) {
            simdjson::dom::element item;
            std::string_view filename, identifier;
            if (parser.parse(out.data() + start, feed - start).get(item) ||
                item["filename"].get(filename) || item["identifier"].get(identifier)) {
                continue;
            }
            if (filename == name) return std::string(identifier);
        }
        return {};
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> host_;
    std::string largeId_;
    std::string failure_;
    bool ready_ = false;
};

// One whole program run per iteration; its output must be `expected` lines.
void runProgram(benchmark::State& state, const std::vector<std::string>& args,
                std::size_t expected) {
    Scratch& scratch = Scratch::get();
    if (!scratch.ready()) {
        state.SkipWithError(scratch.failure().c_str());
        return;
    }
    const std::vector<std::string> argv = scratch.command(args);
    std::string out;
    for (auto _ : state) {
        const std::optional<int> status = runToEnd(argv, scratch.log(), out);
        if (status != 0 || lineCount(out) != expected) {
            state.SkipWithError(
                ("the program failed or printed another count of lines; see " + scratch.log())
                    .c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
}

void readFolder(benchmark::State& state, std::size_t count) {
    Scratch& scratch = Scratch::get();
    if (!scratch.ready()) {
        state.SkipWithError(scratch.failure().c_str());
        return;
    }
    const fs::path folder = scratch.folder(count);
    for (auto _ : state) {
        if (listFromDisk(folder) != count) {
            state.SkipWithError("the folder does not hold its files");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void BM_FinderLs15k(benchmark::State& state) {
    runProgram(state, {"finder", "--json", "ls", Scratch::get().folder(Scratch::medium).string()},
               Scratch::medium);
}
void BM_DiskLs15k(benchmark::State& state) {
    readFolder(state, Scratch::medium);
}
void BM_FilesLs100k(benchmark::State& state) {
    runProgram(state, {"files", "--json", "ls", Scratch::get().largeId()}, Scratch::large);
}
void BM_DiskLs100k(benchmark::State& state) {
    readFolder(state, Scratch::large);
}
// A folder small enough for a link that blocks on its writes, to compare builds from before and
// after the links stopped doing that.
void BM_FinderLs2k(benchmark::State& state) {
    runProgram(state, {"finder", "--json", "ls", Scratch::get().folder(Scratch::small).string()},
               Scratch::small);
}
void BM_DiskLs2k(benchmark::State& state) {
    readFolder(state, Scratch::small);
}

BENCHMARK(BM_FinderLs15k)
    ->Name("e2e/finderLs15k")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskLs15k)
    ->Name("disk/ls15k")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesLs100k)
    ->Name("e2e/filesLs100k")
    ->UseRealTime()
    ->MinTime(4.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskLs100k)
    ->Name("disk/ls100k")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderLs2k)
    ->Name("e2e/finderLs2k")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskLs2k)
    ->Name("disk/ls2k")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {
                                    {"e2e/finderLs15k", "disk/ls15k"},
                                    {"e2e/filesLs100k", "disk/ls100k"},
                                    {"e2e/finderLs2k", "disk/ls2k"},
                                });
}
