#pragma once

// Which processes never download a file by opening it: thumbnailers and indexers look at every
// file a folder shows, and a drive whose files are fetched on open would download all of them.
// A process is known by its executable's base name, its command names (the kernel's, cut to 15
// bytes) and, for a worker host that runs several kinds of worker, its arguments. Pure matching:
// the process is read elsewhere (process.cpp). Not thread-safe to change; read from any thread
// once the mount serves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldrive::mount {

// What is known of the process behind a request.
struct ProcessName {
    std::string exe;                 // base name of its executable ("" when unknown)
    std::vector<std::string> comms;  // the thread's and the process's command names
    std::vector<std::string> args;   // its arguments, the program's own name first
    int group = 0;                   // its thread group's id (where the arguments are read)
};

class MaterializationPolicy {
  public:
    // GNOME's and KDE's thumbnailers and indexers, as Debian names them.
    static const std::vector<std::string>& defaultNames();
    static MaterializationPolicy defaults();

    // A rule is a program name ("gdk-pixbuf-thumbnailer"), or a worker host and the worker it
    // runs ("kioslave5:thumbnail": that host only while it runs the thumbnail worker). False
    // (and nothing added) for a name no process can have.
    bool add(std::string_view rule);
    // Everyone downloads.
    void clear() { rules_.clear(); }
    bool empty() const { return rules_.empty(); }
    const std::vector<std::string>& rules() const { return rules_; }

    // Whether a rule needs the process's arguments to decide (a worker host's name matched).
    bool needsArguments(const ProcessName& process) const;
    // The rule the process falls under, or none.
    std::optional<std::string> match(const ProcessName& process) const;

  private:
    std::vector<std::string> rules_;
};

}  // namespace qeldrive::mount
