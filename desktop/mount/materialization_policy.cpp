// Matching a process against the names of programs that never download by opening a file.

#include "materialization_policy.h"

#include <algorithm>

namespace qeldrive::mount {

namespace {

// The kernel keeps a command name of at most 15 bytes.
constexpr std::size_t commLength = 15;

// A path with no slash is returned whole, and one ending in a slash gives an empty name. The
// result points into `path`, which must outlive it.
std::string_view baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's name is compared in full, but command names only up to the kernel's limit: the
// rule "tracker-extract-3" is looked for as "tracker-extract". Programs alike in their first 15
// bytes therefore match the same rule by command name.
bool namesProgram(const ProcessName& process, std::string_view program) {
    if (!process.exe.empty() && process.exe == program) return true;
    const std::string_view comm = program.substr(0, commLength);
    return std::any_of(process.comms.begin(), process.comms.end(),
                       [&](const std::string& c) { return c == comm; });
}

// A worker is named by an argument: its own name ("thumbnail") or its plugin ("…/thumbnail.so").
bool runsWorker(const ProcessName& process, std::string_view worker) {
    // Starts at 1 because argument 0 is the program itself; with no arguments read, nothing
    // matches.
    for (std::size_t i = 1; i < process.args.size(); ++i) {
        std::string_view a = baseName(process.args[i]);
        if (a.size() > 3 && a.substr(a.size() - 3) == ".so") a.remove_suffix(3);
        if (a == worker) return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& MaterializationPolicy::defaultNames() {
    static const std::vector<std::string> names{
        // GNOME's thumbnailers (/usr/share/thumbnailers) and Tracker.
        "gdk-pixbuf-thumbnailer", "totem-video-thumbnailer", "totem-gallery-thumbnailer",
        "evince-thumbnailer", "gnome-thumbnail-font", "ffmpegthumbnailer", "tracker-extract-3",
        "tracker-miner-fs-3",
        // KDE: Baloo, and the KIO thumbnail worker (KF5's host, and KF6's).
        "baloo_file", "baloo_file_extractor", "kioslave5:thumbnail", "kioworker:thumbnail"};
    return names;
}

MaterializationPolicy MaterializationPolicy::defaults() {
    MaterializationPolicy policy;
    for (const std::string& name : defaultNames())
        (void)policy.add(name);
    return policy;
}

// A rule is "program" or "program:worker". "kioslave5:thumbnail" is taken; "kioslave5:",
// ":thumbnail" and "a:b:c" are refused. A rule already present also returns true, but is kept
// once.
bool MaterializationPolicy::add(std::string_view rule) {
    const std::size_t colon = rule.find(':');
    const std::string_view program = rule.substr(0, colon);
    if (program.empty() || program == "." || program == ".." ||
        rule.find('/') != std::string_view::npos || rule.find('\0') != std::string_view::npos)
        return false;
    if (colon != std::string_view::npos &&
        (colon + 1 == rule.size() || rule.find(':', colon + 1) != std::string_view::npos))
        return false;
    if (std::find(rules_.begin(), rules_.end(), rule) == rules_.end()) rules_.emplace_back(rule);
    return true;
}

// True when a worker rule names this program, so the caller reads the arguments only when `match`
// will need them.
bool MaterializationPolicy::needsArguments(const ProcessName& process) const {
    return std::any_of(rules_.begin(), rules_.end(), [&](const std::string& rule) {
        const std::size_t colon = rule.find(':');
        return colon != std::string::npos &&
               namesProgram(process, std::string_view(rule).substr(0, colon));
    });
}

// The first rule that fits, in the order added, is returned as written; the caller counts refusals
// by it. A program running some other worker fails its worker rule but is still tried against the
// rules after it.
std::optional<std::string> MaterializationPolicy::match(const ProcessName& process) const {
    for (const std::string& rule : rules_) {
        const std::size_t colon = rule.find(':');
        const std::string_view r(rule);
        if (!namesProgram(process, r.substr(0, colon))) continue;
        if (colon == std::string::npos || runsWorker(process, r.substr(colon + 1))) return rule;
    }
    return std::nullopt;
}

}  // namespace qeldrive::mount
