/*
 * Settles what an extension needs from its process before it runs: the group container, the main
 * bundle and the log sink, all handed to the platform layer. A caller places the container first
 * and then loads the bundle, as FinderSession::open expects. Failures come back as text, either in
 * `error` beside a null class or as an optional that is empty when nothing is wrong. The socket
 * checks connect and close again without sending anything.
 */
#include "frontend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/socket.h"
#include "terminal_text.h"

namespace qeldrive {

std::filesystem::path defaultContainer() {
    const std::filesystem::path root = platform::defaultContainerRoot();
    // An empty root is passed on as it is, because joining it with groupId would give a relative
    // path that no longer tests as empty.
    return root.empty() ? root : root / groupId;
}

std::string defaultContainerText() {
    const std::filesystem::path dir = defaultContainer();
    return dir.empty() ? "none: neither XDG_DATA_HOME, HOME nor XDG_RUNTIME_DIR is set"
                       : dir.string();
}

std::optional<std::string> prepareContainer(const std::filesystem::path& dir) {
    return platform::prepareContainerFolder(dir);
}

void useContainer(const std::filesystem::path& dir) {
    // Made absolute at the time of the call, so a later change of working directory does not move
    // the container.
    platform::setGroupContainerDirectory(groupId, std::filesystem::absolute(dir));
}

std::filesystem::path pluginsDirectory() {
    const std::filesystem::path program = platform::executablePath().parent_path();
    // A build keeps them beside the program; a package in lib/qeldrive/ of the same prefix.
    std::error_code ec;
    // With `ec` an unreadable folder counts as absent instead of throwing. For /usr/bin/qeldrive
    // without /usr/bin/PlugIns the result is /usr/lib/qeldrive/PlugIns, returned without checking
    // that it exists.
    if (std::filesystem::is_directory(program / "PlugIns", ec)) return program / "PlugIns";
    return (program.parent_path() / "lib" / "qeldrive" / "PlugIns").lexically_normal();
}

const platform::Class* loadExtension(std::string_view name, std::string& error) {
    // Without the program's own location the bundles could only be looked for relative to the
    // working directory, and code from there is not loaded.
    if (platform::executablePath().empty()) {
        error = "cannot tell where the qeldrive program is, so not where its bundles are";
        return nullptr;
    }
    return loadExtension(name, error, pluginsDirectory());
}

const platform::Class* loadExtension(std::string_view name, std::string& error,
                                     const std::filesystem::path& plugins) {
    // Code is loaded only from a folder named in full, never one relative to the working directory.
    if (!plugins.is_absolute()) {
        error = "the plug-ins folder " + plugins.string() + " is not an absolute path";
        return nullptr;
    }
    const std::filesystem::path path = plugins / (std::string(name) + ".appex");
    platform::Bundle bundle = platform::Bundle::atPath(path);
    if (auto why = bundle.load()) {
        error = "cannot load " + path.string() + ": " + *why;
        return nullptr;
    }
    const platform::Class* cls = bundle.principalClass();
    if (!cls) {
        error = path.string() + " exposes no principal class '" + bundle.principalClassName() + "'";
        return nullptr;
    }
    // Comes after every error return, so the main bundle is replaced only once a principal class
    // was found.
    platform::Bundle::setMain(std::move(bundle));
    return cls;
}

bool socketListening(const std::filesystem::path& path) {
    auto c = platform::posix::connectStream(path.string());
    if (c.fd < 0) return false;
    platform::posix::closeFd(c.fd);
    return true;
}

std::optional<std::string> socketServedByAnotherUser(const std::filesystem::path& path) {
    auto c = platform::posix::connectStream(path.string(), true);
    if (c.fd < 0) return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    platform::posix::closeFd(c.fd);
    // Both conditions are needed: when getsockopt fails, `peer` is still all zeros and its uid
    // would read as root. The match is exact, so with an effective uid of 1000 a socket served by
    // uid 0 is refused too.
    if (known && peer.uid == ::geteuid()) return std::nullopt;
    const std::string why = known ? path.string() + " is served by another user (uid " +
                                        std::to_string(peer.uid) + "): not reachable"
                                  : path.string() + ": who serves it is not known: not reachable";
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        // The size test comes first, so the set stops growing at 64 paths; sockets beyond those
        // are still refused, but without a log line.
        if (logged.size() < 64 && logged.insert(path.string()).second) {
            static const platform::Logger log("com.quorvane.drive.qeldrive", "frontend");
            log.error("%{public}s", why);
        }
    }
    return why;
}

namespace {

// Log lines for a terminal: they carry names the host sent.
class TerminalSink final : public platform::LogSink {
  public:
    explicit TerminalSink(std::shared_ptr<platform::LogSink> to) : to_(std::move(to)) {}
    void write(const platform::LogEntry& entry) override {
        // The entry is const and belongs to the caller, so the message is rewritten in a copy.
        platform::LogEntry shown = entry;
        shown.message = terminalText(entry.message);
        to_->write(shown);
    }

  private:
    std::shared_ptr<platform::LogSink> to_;
};

}  // namespace

void routeExtensionLogs(bool verbose) {
    platform::setLogSink(verbose ? std::make_shared<TerminalSink>(platform::standardErrorSink())
                                 : platform::journalSink());
}

}  // namespace qeldrive
