// qeldrive host: serves both sockets from a drive folder until SIGINT or SIGTERM; SIGHUP makes it
// read the drive folder again.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "commands.h"
#include "frontend.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "qelhost/host.h"
#include "terminal_text.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;

constexpr const char* defaultDomain = "personal";

// The drive folder when none is given: in the container the host serves (private, and never
// beside wherever the host happens to be started). Not in the home folder: `~/Qel Drive` is where
// the user's mount of the drive goes.
fs::path defaultDrive(const fs::path& container) {
    return container.empty() ? fs::path() : container / "Drive";
}

void help(std::FILE* out) {
    std::fprintf(
        out,
        "usage: qeldrive host [--container DIR] [--drive DIR] [--domain ID[:readonly]]...\n"
        "\n"
        "Runs the reference host app in the foreground: it serves provider.sock and\n"
        "overlay.sock in the group container and keeps each domain's items in the folder\n"
        "DRIVE/ID. It logs on standard error; SIGINT or SIGTERM stops it and removes its\n"
        "sockets, SIGHUP makes it read the drive folder again.\n"
        "\n"
        "  --container DIR       group container (default: %s)\n"
        "  --drive DIR           drive folder (default: %s)\n"
        "  --domain ID[:readonly]\n"
        "                        a domain to serve, writable unless marked readonly;\n"
        "                        repeat for several (default: %s)\n"
        "  --help                show this text\n",
        defaultContainerText().c_str(), defaultDrive(fs::path("CONTAINER")).c_str(), defaultDomain);
}

int usageError(const std::string& text) {
    complain("host: " + text);
    help(stderr);
    return 2;
}

// Log lines on standard error: level, category, message.
class StderrSink final : public platform::LogSink {
  public:
    void write(const platform::LogEntry& e) override {
        // Messages name what clients sent and what the drive holds: escaped for a terminal.
        std::fprintf(stderr, "qeldrive host [%s] %s%s\n", e.category.c_str(),
                     e.level == platform::LogLevel::error ? "error: " : "",
                     terminalText(e.message).c_str());
    }
};

}  // namespace

int hostCommand(const Args& args) {
    qelhost::StoreConfig config;
    config.container = defaultContainer();
    bool driveGiven = false;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a != "--container" && a != "--drive" && a != "--domain") {
            return usageError("unknown argument '" + a + "'");
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            return usageError(a + " needs a value");
        }
        const std::string& value = args[++i];
        if (a == "--container") {
            config.container = value;
        } else if (a == "--drive") {
            config.drive = value;
            driveGiven = true;
        } else {
            // ID or ID:readonly and nothing else: an ID never holds a colon itself.
            qelhost::DomainConfig d{value, true};
            if (auto colon = value.find(':'); colon != std::string::npos) {
                if (value.compare(colon + 1, std::string::npos, "readonly") != 0) {
                    return usageError("bad domain '" + value +
                                      "' (ID or ID:readonly; an ID has no ':')");
                }
                d = {value.substr(0, colon), false};
            }
            if (!qelhost::validDomainId(d.id)) {
                return usageError("bad domain identifier '" + d.id + "'");
            }
            if (!seen.insert(d.id).second) return usageError("domain '" + d.id + "' given twice");
            config.domains.push_back(d);
        }
    }
    if (config.domains.empty()) config.domains.push_back({defaultDomain, true});
    if (!driveGiven) config.drive = defaultDrive(config.container);

    // Before any thread starts, so that only the waiter below ever sees these signals.
    platform::SignalWaiter signals{SIGINT, SIGTERM, SIGHUP};
    if (!signals.valid()) {
        complain("host: cannot watch for signals");
        return 1;
    }
    platform::setLogSink(std::make_shared<StderrSink>());

    std::string error;
    auto host = qelhost::Host::start(config, &error);
    if (!host) {
        complain("host: " + error);
        return 1;
    }
    std::fprintf(stderr, "qeldrive host: drive %s, sockets in %s\n",
                 terminalText(host->store().driveRoot().string()).c_str(),
                 terminalText(host->store().config().container.string()).c_str());
    for (const auto& d : config.domains) {
        std::fprintf(stderr, "qeldrive host: domain %s (%s)\n", terminalText(d.id).c_str(),
                     d.writable ? "writable" : "read-only");
    }
    int signal = 0;
    while ((signal = signals.wait()) == SIGHUP)
        host->reload();
    std::fprintf(stderr, "qeldrive host: %s, stopping\n",
                 signal == SIGINT    ? "interrupted"
                 : signal == SIGTERM ? "terminated"
                                     : "cannot wait for signals");
    host->stop();
    host.reset();
    platform::setLogSink(nullptr);
    return signal < 0 ? 1 : 0;
}

}  // namespace qeldrive
