// qeldrive-check-host, run as `qeldrive check-host`: checks the host app serving a group
// container against what both extensions need from it, clause by clause.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "check_host.h"
#include "frontend.h"
#include "platform/signals.h"
#include "platform/uuid.h"
#include "terminal_text.h"
#include "wirejson/writer.h"

namespace {

using namespace checkhost;

void help(std::FILE* out) {
    // The clause names come from clauses(), the same table that --only is checked against and main
    // runs through, so a clause added there appears here with no edit to the text.
    std::fprintf(
        out,
        "usage: qeldrive check-host [--container DIR] [--domain ID] [--json] [--only CLAUSE]...\n"
        "                           [--scratch NAME] [--verbose]\n"
        "\n"
        "Checks the host app serving DIR/provider.sock and DIR/overlay.sock against what the\n"
        "QelDriveFiles and QelDriveFinder extensions need from it, through the extensions' own\n"
        "link code. Prints one line per clause (pass, FAIL with what it saw, or skip with why)\n"
        "and a summary. It works in a scratch folder it makes in the domain's root and removes\n"
        "at the end; a read-only domain runs the clauses that change nothing.\n"
        "\n"
        "clauses:\n");
    for (const auto& c : clauses())
        std::fprintf(out, "  %-14s %s\n", c.name, c.summary);
    std::fprintf(
        out,
        "\n"
        "options:\n"
        "  --container DIR  group container (default: %s)\n"
        "  --domain ID      file-provider domain (default: personal)\n"
        "  --json           one JSON object per clause, then a summary object\n"
        "  --only CLAUSE    run only this clause; repeat, or separate names with commas\n"
        "  --scratch NAME   name of the scratch folder (default: qeldrive-check- and a random\n"
        "                   suffix); it must not exist yet\n"
        "  --verbose        the links' log lines on standard error\n"
        "  --help           show this text\n"
        "\n"
        "Exit status: 0 no clause failed, 1 a clause failed or no host answers, 2 bad arguments.\n",
        qeldrive::defaultContainerText().c_str());
}

// Writes the message and the full help to standard error, which leaves standard output empty for a
// caller that parses --json. It returns the exit status for bad arguments, so main can return its
// result directly.
int usageError(const std::string& text) {
    std::fprintf(stderr, "qeldrive: check-host: %s\n", text.c_str());
    help(stderr);
    return 2;
}

// The words for the text report; print() has its own lower-case set for JSON. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a new result.
const char* word(Outcome::Result r) {
    switch (r) {
        case Outcome::Result::pass:
            return "pass";
        case Outcome::Result::fail:
            return "FAIL";
        case Outcome::Result::skip:
            return "skip";
    }
    return "";
}

std::string printable(std::string text) {
    if (!wirejson::validUtf8(text)) {
        for (auto& ch : text) {
            if (static_cast<unsigned char>(ch) >= 0x80) ch = '?';
        }
    }
    return text;
}

void print(const Clause& clause, const Outcome& o, bool json) {
    if (json) {
        const char* result = o.result == Outcome::Result::pass   ? "pass"
                             : o.result == Outcome::Result::fail ? "fail"
                                                                 : "skip";
        wirejson::ObjectWriter w;
        w.field("clause", clause.name).field("detail", printable(o.detail)).field("result", result);
        // finishLine uses up the writer and may give no line; the empty object then keeps the
        // output at one JSON object per clause.
        auto line = std::move(w).finishLine();
        std::fputs(line ? line->c_str() : "{}\n", stdout);
    } else {
        std::printf("%-4s  %-13s  %s\n", word(o.result), clause.name,
                    qeldrive::terminalText(o.detail).c_str());
    }
    // Standard output is normally buffered in blocks when it goes to a pipe or file; flushing here
    // lets a reader see each result as soon as its clause ends.
    std::fflush(stdout);
}

std::string defaultScratchName() {
    return "qeldrive-check-" + uniqueSuffix();
}

}  // namespace

// All arguments are parsed and checked before the container is prepared or a socket is tried, so a
// usage error returns 2 without touching either.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    fs::path container = qeldrive::defaultContainer();
    std::string domain = "personal";
    std::string scratch = defaultScratchName();
    bool json = false, verbose = false;
    // Empty means that every clause runs.
    std::set<std::string> only;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes effect as soon as it is reached: options after it are not looked at, but a bad
        // argument before it still ends in a usage error.
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--json") {
            json = true;
            continue;
        }
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        // Unknown names are refused before the check for a value, so a mistyped last argument is
        // reported as unknown and not as lacking a value.
        if (a != "--container" && a != "--domain" && a != "--only" && a != "--scratch") {
            return usageError("unknown argument '" + a + "'");
        }
        // An empty value counts as missing. Anything else is taken as it stands, even if it looks
        // like an option: "--domain --json" sets the domain to "--json".
        if (i + 1 >= args.size() || args[i + 1].empty()) return usageError(a + " needs a value");
        const std::string& value = args[++i];
        if (a == "--container") {
            container = value;
        } else if (a == "--domain") {
            // It names folders of the container too (the staging folder).
            if (value == "." || value == ".." || value.find('/') != std::string::npos) {
                return usageError("a domain identifier is a single file name");
            }
            domain = value;
        } else if (a == "--scratch") {
            if (value == "." || value == ".." || value.find('/') != std::string::npos ||
                value.find('\0') != std::string::npos) {
                return usageError("the scratch folder's name must be a single file name");
            }
            scratch = value;
        } else {
            // Splits the value at commas. For "greeting" (8 characters) comma becomes 8 and from
            // 9, which ends the loop. For "greeting," from is also 9, but the size is 9 too, so
            // one more round checks an empty name; a stray comma is thus not silently ignored.
            std::size_t from = 0;
            while (from <= value.size()) {
                std::size_t comma = value.find(',', from);
                if (comma == std::string::npos) comma = value.size();
                const std::string name = value.substr(from, comma - from);
                if (std::none_of(clauses().begin(), clauses().end(),
                                 [&](const Clause& c) { return name == c.name; })) {
                    return usageError("no clause named '" + name + "'");
                }
                // A set, so naming a clause twice runs it once. The order given here has no
                // effect; clauses run in the order of clauses().
                only.insert(name);
                from = comma + 1;
            }
        }
    }
    // The checker writes into the container (staged files): one another user could reach is not
    // used.
    if (auto refused = qeldrive::prepareContainer(container)) {
        std::fprintf(stderr, "qeldrive: check-host: %s\n",
                     qeldrive::terminalText(*refused).c_str());
        return 1;
    }
    container = fs::absolute(container);

    // Before any thread starts: an interrupted check still removes its scratch folder.
    platform::SignalWaiter signals{SIGINT, SIGTERM};
    installLinkLog(verbose);

    Context context(container, domain, scratch);
    // Both socket checks come before hello, so no request is sent until something is known to
    // listen and the check for another user's process has not refused it.
    if (!qeldrive::socketListening(context.providerSocket())) {
        std::fprintf(stderr, "qeldrive: check-host: no host app answers on %s\n",
                     context.providerSocket().c_str());
        return 1;
    }
    if (auto refused = qeldrive::socketServedByAnotherUser(context.providerSocket())) {
        std::fprintf(stderr, "qeldrive: check-host: %s\n", refused->c_str());
        return 1;
    }
    // A reply that carries some other error still counts as greeted, since a host did answer; the
    // clauses then get "hello failed" as their skip reason. No reply, or "disconnected", leaves
    // greeted false and gives "no answer to hello".
    if (auto hello = context.provider().call(providerkit::request::hello());
        hello && !(hello->error && *hello->error == "disconnected")) {
        context.greeted = true;
        context.hello = *hello;
        // A reply without a domain list is treated as an empty one, so listed stays false.
        context.domains = hello->domains.value_or(std::vector<providerkit::DomainInfo>{});
        for (const auto& d : context.domains) {
            if (d.domain == domain) {
                context.listed = true;
                context.writable = d.writable;
            }
        }
    }
    // Left out with --json, where standard output holds nothing but JSON objects.
    if (!json) {
        std::printf("check-host: %s, domain \"%s\" (%s), scratch folder \"%s\"\n",
                    qeldrive::terminalText(container.string()).c_str(),
                    qeldrive::terminalText(domain).c_str(),
                    !context.greeted   ? "no answer"
                    : !context.listed  ? "not listed"
                    : context.writable ? "writable"
                                       : "read-only",
                    qeldrive::terminalText(scratch).c_str());
        std::fflush(stdout);
    }

    int passes = 0, failures = 0, skips = 0;
    bool interrupted = false;
    for (const auto& clause : clauses()) {
        if (!only.empty() && !only.count(clause.name)) continue;
        Outcome o;
        // Once a signal is seen, the remaining clauses are still reported, as skipped, so the
        // totals cover each selected clause. The loop is not left by a return, because cleanUp
        // below must still run.
        if (interrupted || signals.pending() > 0) {
            interrupted = true;
            o = skipped("interrupted");
        } else if (!context.listed && std::string(clause.name) != "greeting") {
            o = skipped(!context.greeted    ? "no answer to hello"
                        : !context.hello.ok ? "hello failed"
                                            : "the host does not list the domain");
        } else {
            // A fixed point in time, not a limit per call: all the provider calls a clause makes
            // share one clauseBound. It is lifted afterwards so that the calls made during
            // clean-up do not meet a deadline that has already passed.
            context.provider().setDeadline(std::chrono::steady_clock::now() + clauseBound);
            o = clause.run(context);
            context.provider().setDeadline(std::chrono::steady_clock::time_point::max());
        }
        print(clause, o, json);
        passes += o.result == Outcome::Result::pass;
        failures += o.result == Outcome::Result::fail;
        skips += o.result == Outcome::Result::skip;
    }
    // Runs after interrupted checks too. Whatever it could not remove is reported on standard
    // error only and does not change the exit status.
    const std::string leftBehind = context.cleanUp();
    if (!leftBehind.empty()) {
        std::fprintf(stderr, "qeldrive: check-host: %s\n",
                     qeldrive::terminalText(leftBehind).c_str());
    }
    if (json) {
        wirejson::ObjectWriter w;
        // The "summary" field tells this last object apart from the clause objects, which have no
        // such field.
        w.field("failed", static_cast<std::int64_t>(failures))
            .field("passed", static_cast<std::int64_t>(passes))
            .field("skipped", static_cast<std::int64_t>(skips))
            .field("summary", true);
        auto line = std::move(w).finishLine();
        std::fputs(line ? line->c_str() : "{}\n", stdout);
    } else {
        std::printf("check-host: %d passed, %d failed, %d skipped%s\n", passes, failures, skips,
                    interrupted ? " (interrupted)" : "");
    }
    // Skips alone do not fail the check: 1 passed, 0 failed and 9 skipped returns 0, unless the
    // skips came from an interruption, which returns 1 because the check is incomplete.
    return failures || interrupted ? 1 : 0;
}
