// qeldrive: the command-line front end. It plays the operating system around the extensions and
// runs the reference host. One sub-command per job; add new ones to the table below.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "platform/dispatch.h"
#include "terminal_text.h"

namespace {

constexpr qeldrive::Command commands[] = {
    {"files", "call the QelDriveFiles extension as the FileProvider framework would",
     qeldrive::filesCommand},
    {"finder", "call the QelDriveFinder extension as Finder would", qeldrive::finderCommand},
    {"host", "run the reference host app in the foreground", qeldrive::hostCommand},
    {"check-host", "check a host app against what both extensions need from it",
     qeldrive::checkHostCommand},
    {"demo", "walk through both extensions against a host with sample files",
     qeldrive::demoCommand},
    {"mount", "serve a domain as a file system (FUSE), through QelDriveFiles",
     qeldrive::mountCommand},
    {"install-nautilus", "install the GNOME Files extension and its emblems",
     qeldrive::installNautilusCommand},
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive <command> [arguments]\n"
                 "       qeldrive <command> --help\n\ncommands:\n");
    for (const auto& c : commands)
        std::fprintf(out, "  %-16s  %s\n", c.name, c.summary);
}

}  // namespace

namespace qeldrive {

void complain(const std::string& text) {
    // Messages name what the host sent and paths from the file system: escaped for a terminal.
    std::fprintf(stderr, "qeldrive: %s\n", terminalText(text).c_str());
}

}  // namespace qeldrive

int main(int argc, char** argv) {
    // For tests of the built program: every delay of the process runs this many times faster.
    if (const char* rate = std::getenv("QELDRIVE_CLOCK_RATE")) {
        platform::setSystemClockRate(std::strtod(rate, nullptr));
    }
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    for (const auto& c : commands) {
        if (name == c.name) return c.run(qeldrive::Args(argv + 2, argv + argc));
    }
    qeldrive::complain("unknown command '" + name + "'");
    usage(stderr);
    return 2;
}
