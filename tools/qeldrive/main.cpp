// qeldrive: the command-line front end. It plays the operating system around the extensions and
// runs the reference host. One sub-command per job; add new ones to the table below.

#include <cstdio>
#include <string>

#include "commands.h"

namespace {

constexpr qeldrive::Command commands[] = {
    {"host", "run the reference host app in the foreground", qeldrive::hostCommand},
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive <command> [arguments]\n"
                 "       qeldrive <command> --help\n\ncommands:\n");
    for (const auto& c : commands)
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
}

}  // namespace

namespace qeldrive {

void complain(const std::string& text) {
    std::fprintf(stderr, "qeldrive: %s\n", text.c_str());
}

}  // namespace qeldrive

int main(int argc, char** argv) {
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
