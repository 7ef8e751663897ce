#pragma once

// For tests of the built programs: a reference host started as `qeldrive host` in a temporary
// group container and drive, and `qeldrive` commands run against it with their output kept.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "platform/socket.h"
#include "process.h"

namespace endtoend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait of these tests ends within this.
inline constexpr std::chrono::milliseconds bound = 20s;

// For commands over very large folders: still only a guard against a hang, with room for the
// sanitizer builds, which run these programs several times slower.
inline constexpr std::chrono::milliseconds largeBound = 150s;

// How much faster than real time the programs run their delays (the channel's reconnection waits
// 5 to 30 seconds), so no test waits for them in full.
inline constexpr const char* fastClock = "QELDRIVE_CLOCK_RATE=100";

inline bool waitListening(const fs::path& path) {
    return testsupport::waitListening(path, bound);
}

class Drive {
  public:
    // `domains` as `qeldrive host --domain` takes them ("personal", "archive:readonly").
    explicit Drive(std::vector<std::string> domains = {"personal"}) : domains_(std::move(domains)) {
        fs::create_directories(drive());
        for (const auto& d : domains_)
            fs::create_directories(drive() / d.substr(0, d.find(':')));
    }
    ~Drive() { stopHost(); }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path drive() const { return dir_.path() / "drive"; }
    // The folder holding a domain's files.
    fs::path domain(const std::string& id = "personal") const { return drive() / id; }
    fs::path scratch() const { return dir_.path(); }

    // Starts the host; true once both sockets accept connections.
    bool startHost() {
        std::vector<std::string> argv = {QELDRIVE_BINARY,      "host",    "--container",
                                         container().string(), "--drive", drive().string()};
        for (const auto& d : domains_) {
            argv.push_back("--domain");
            argv.push_back(d);
        }
        // Its log goes to the test's own standard error: a pipe nobody reads could fill and stop
        // it.
        host_ = std::make_unique<testsupport::ChildProcess>(argv);
        return host_->running() && waitListening(container() / "provider.sock") &&
               waitListening(container() / "overlay.sock");
    }
    // Stops the host (SIGTERM); true when it exited 0.
    bool stopHost() {
        if (!host_) return true;
        host_->signal(SIGTERM);
        const bool clean = host_->wait(bound) == 0;
        host_.reset();
        return clean;
    }
    // Runs `qeldrive ARGS...` to its end with `--container` given right after the command name
    // (ARGS[0]).
    testsupport::RunResult run(std::vector<std::string> args,
                               std::vector<std::string> environment = {fastClock}) const {
        return testsupport::run(argvFor(args), bound, environment);
    }
    // The same with a bound of the caller's choosing.
    testsupport::RunResult runWithin(std::chrono::milliseconds within,
                                     std::vector<std::string> args) const {
        return testsupport::run(argvFor(args), within, {fastClock});
    }
    // The full command line of `qeldrive ARGS...` as run() runs it.
    std::vector<std::string> argvFor(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {QELDRIVE_BINARY};
        if (!args.empty()) {
            argv.push_back(args[0]);
            argv.push_back("--container");
            argv.push_back(container().string());
            argv.insert(argv.end(), args.begin() + 1, args.end());
        }
        return argv;
    }

    // The same at the program's own pace (no faster clock), with the wall time the run took: for
    // failures that must come at once, where waiting out a delay would still end within `bound`.
    struct TimedRun {
        testsupport::RunResult result;
        std::chrono::steady_clock::duration took;
    };
    TimedRun runAtOwnPace(std::vector<std::string> args) const {
        const auto start = std::chrono::steady_clock::now();
        testsupport::RunResult result = run(std::move(args), {});
        return {std::move(result), std::chrono::steady_clock::now() - start};
    }

  private:
    testsupport::TempDir dir_;
    std::vector<std::string> domains_;
    std::unique_ptr<testsupport::ChildProcess> host_;
};

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Makes `count` empty files in `folder` (which must exist), named `prefix` + a five-digit number
// from 00001 + `suffix`; returns their paths in order, or none when one could not be made.
inline std::vector<fs::path> makeEmptyFiles(const fs::path& folder, int count,
                                            const std::string& prefix, const std::string& suffix) {
    std::vector<fs::path> made;
    made.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", i);
        fs::path path = folder / (prefix + number + suffix);
        // fopen and fclose only: a stream's buffer is not worth it for files left empty.
        std::FILE* f = std::fopen(path.c_str(), "wx");
        if (!f) return {};
        std::fclose(f);
        made.push_back(std::move(path));
    }
    return made;
}

}  // namespace endtoend
