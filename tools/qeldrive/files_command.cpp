// qeldrive files: loads QelDriveFiles for one domain as the FileProvider framework would, makes one
// call of it and prints what the extension hands back.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions.h"
#include "commands.h"
#include "files_output.h"
#include "files_session.h"
#include "frontend.h"
#include "platform/fileprovider/errors.h"
#include "platform/files.h"
#include "platform/files_posix.h"
#include "platform/foundation.h"
#include "platform/signals.h"
#include "platform/uuid.h"
#include "providerkit/changes.h"
#include "providerkit/messages.h"
#include "terminal_text.h"
#include "wirejson/writer.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using files::Error;
using files::ItemIdentifier;
using files::ItemPointer;

void help(std::FILE* out) {
    std::fprintf(
        out,
        "usage: qeldrive files [--container DIR] [--domain ID] [--json] [--verbose] COMMAND "
        "[ARGS]\n"
        "\n"
        "Loads the QelDriveFiles extension for a domain as the FileProvider framework would,\n"
        "makes one call and prints what the extension hands back.\n"
        "\n"
        "commands:\n"
        "  ls [ID]                 every item of a folder, page by page (default: root)\n"
        "  stat ID                 the item\n"
        "  get ID [DEST]           fetch the contents; with DEST (which must not exist) copy\n"
        "                          them there\n"
        "  put PARENT FILE [NAME]  upload FILE into PARENT as NAME (default: FILE's name)\n"
        "  mkdir PARENT NAME       make a folder\n"
        "  rename ID NAME          rename the item\n"
        "  mv ID PARENT            move the item into PARENT\n"
        "  write ID FILE           replace the item's contents with those of FILE\n"
        "  trash ID                move the item to the trash\n"
        "  rm ID                   delete the item with everything in it\n"
        "  anchor                  the working set's current sync anchor\n"
        "  changes [ANCHOR]        one batch of working-set changes since ANCHOR\n"
        "                          (default: the current anchor)\n"
        "  action ACTION ID...     run a custom action on the items: an identifier with a\n"
        "                          dot, or one of keepDownloaded, stopKeeping, removeDownload,\n"
        "                          shareLink, viewOnWeb, showInApp\n"
        "  materialized ID...      report these items as the ones whose contents are on disk\n"
        "\n"
        "ID is an item identifier; root, workingSet and trash stand for the reserved\n"
        "containers.\n"
        "\n"
        "options:\n"
        "  --container DIR  group container (default: %s)\n"
        "  --domain ID      file-provider domain (default: personal)\n"
        "  --json           one JSON object per line\n"
        "  --verbose        the extension's log lines on standard error (default: the journal)\n"
        "  --help           show this text\n"
        "\n"
        "Exit status: 0 done, 1 the call failed, 2 bad arguments.\n",
        defaultContainerText().c_str());
}

// Returns the status 2, so that callers can write return usageError(...). The complaint and the
// help both go to standard error and standard output stays empty, even with --json.
int usageError(const std::string& text) {
    complain("files: " + text);
    help(stderr);
    return 2;
}

// The parsed command line. filesCommand fills and checks it completely before a session is opened;
// the run functions only read it.
struct Invocation {
    // The container stays unset unless --container is given; each use in this function group then
    // falls back to defaultContainer().
    files::Session::Options session;
    bool json = false;
    bool verbose = false;
    std::string command;
    // What follows the command word, without the word itself. The count has been checked against
    // the verb's bounds and no entry is empty, so the run functions index it without checking
    // again.
    Args operands;
    // Filled in while checking the operands.
    std::string actionIdentifier;
    // Set for put only, and never empty by the time runPut reads it.
    std::string putName;
};

// Where results go: standard output, as JSON lines or as lines for a person.
class Output {
  public:
    Output(bool json, std::string command) : json_(json), command_(std::move(command)) {}

    bool json() const { return json_; }

    // Writes by length, so a NUL inside the text does not cut it short. The flush after every line
    // lets a reader at the other end of a pipe see items as they arrive.
    void line(const std::string& text) const {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void item(const fp::FileProviderItem& item) const {
        line(json_ ? files::itemJson(item) : files::itemLine(item));
    }
    // {"item":ITEM} or {"item":null}.
    void itemResult(const ItemPointer& item) const {
        // A null item is a result and not a failure: the call succeeded but handed back no item,
        // and the exit status stays 0.
        if (json_) {
            line(files::finish(
                wirejson::ObjectWriter().raw("item", item ? files::itemJson(*item) : "null")));
        } else {
            line(item ? files::itemLine(*item) : "(no item)");
        }
    }
    void ok() const { line(json_ ? "{\"ok\":true}" : "ok"); }

    // Says what failed (on standard output as well with --json); the status to exit with.
    int fail(const Error& error) const {
        // The readable message goes to standard error in both modes; the JSON object comes in
        // addition, so a script reading standard output sees the failure too.
        complain("files " + command_ + ": " + files::describe(error));
        if (json_) {
            line(files::finish(wirejson::ObjectWriter().raw("error", files::errorJson(error))));
        }
        return 1;
    }

  private:
    bool json_;
    std::string command_;
};

// Shows a transfer's progress on standard error, when a person is watching it.
class ProgressLine {
  public:
    // Descriptor 2 is standard error. Redirecting standard output alone therefore keeps the
    // progress display, while redirecting standard error turns it off.
    explicit ProgressLine(std::string label)
        : label_(std::move(label)), enabled_(platform::isTerminal(2)) {}
    ~ProgressLine() {
        // The carriage return goes back to the first column and the escape sequence clears to the
        // end of the line. Nothing is sent when nothing was drawn.
        if (drawn_) std::fprintf(stderr, "\r\033[K");
    }

    // The returned function holds a pointer to this object, so it must not be called after the
    // object is gone. That is why the run functions set the session's watcher back to nullptr
    // before they return. Off a terminal the result is an empty function.
    files::Session::ProgressWatcher watcher() {
        if (!enabled_) return nullptr;
        return [this](const platform::Progress& p) {
            const std::int64_t total = p.totalUnitCount();
            const std::int64_t done = p.completedUnitCount();
            // A total of zero or less gives no percentage and would divide by zero, so only the
            // label is shown. Otherwise the division rounds down: 512 of 2048 units is 51200 /
            // 2048 = 25, and 999 of 1000 still shows 99%.
            if (total > 0) {
                std::fprintf(stderr, "\r%s %3lld%%", label_.c_str(),
                             static_cast<long long>(done * 100 / total));
            } else {
                std::fprintf(stderr, "\r%s ...", label_.c_str());
            }
            std::fflush(stderr);
            drawn_ = true;
        };
    }

  private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
};

// Declared ahead of its definition because the pointer below must exist before the class, whose
// destructor clears it.
class Interruption;
// Interruption of the command under way, when it is a transfer.
Interruption* interruption = nullptr;

// For the length of a transfer command, SIGINT and SIGTERM end the program only after the files
// it was writing and had not finished are removed: no half-written copy is left under any name.
// The signals are waited for on a thread of its own, since the command's own thread is busy
// copying when they come.
class Interruption {
  public:
    // Blocks the signals: made before any other thread starts, so they reach only this.
    explicit Interruption(std::string command)
        : command_(std::move(command)), signals_{SIGINT, SIGTERM} {}
    ~Interruption() {
        // The pointer goes first, so that setLeftovers no longer finds this object. Then the
        // thread is told to stop and joined, which must happen before the members it uses are
        // destroyed; a std::thread destroyed while still joinable would end the program.
        if (interruption == this) interruption = nullptr;
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
    }
    // The watching thread holds this object's address, so the object has to stay where it was
    // made. filesCommand builds it in place inside the optional for the same reason.
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Kept apart from the constructor: watcher_ is declared before mutex_ and leftovers_, so a
    // thread started in the initialiser list could run before those two exist.
    void start() {
        watcher_ = std::thread([this] {
            while (!stop_) {
                // The wait is short so that stop_ is looked at again about every 20 ms, which also
                // bounds how long the destructor waits in join. A positive result is a signal, a
                // negative one ends the watching, and zero goes round again.
                const int signal = signals_.wait(std::chrono::milliseconds(20));
                if (signal > 0) interrupted();
                if (signal < 0) return;
            }
        });
    }

    // What is left half-written if the command stops now; asked only when a signal comes.
    void setLeftovers(std::function<std::vector<fs::path>()> leftovers) {
        // The signal thread calls leftovers_ under the same lock, so the function cannot be
        // replaced while it is running. A caller arriving during a removal waits here until the
        // removal is over.
        std::lock_guard lock(mutex_);
        // Passing nullptr empties the function, after which an interruption removes nothing.
        leftovers_ = std::move(leftovers);
    }

  private:
    // Runs on the watching thread and never goes back to its loop, so neither the command's thread
    // nor the destructor gets to finish normally.
    [[noreturn]] void interrupted() {
        {
            std::lock_guard lock(mutex_);
            if (leftovers_) {
                for (const fs::path& path : leftovers_()) {
                    std::error_code ignored;
                    // A path that does not exist is no error for remove_all, so a copy that was
                    // not yet begun, or has already been renamed, does no harm. Other failures are
                    // ignored because the program is about to end and the remaining paths should
                    // still be tried.
                    fs::remove_all(path, ignored);
                }
            }
        }
        complain("files " + command_ + ": interrupted");
        // The command's thread may still be copying into what was just removed: end here rather
        // than unwind under it.
        std::fflush(stdout);
        // _Exit runs no destructors or exit handlers and need not write out buffered output, hence
        // the flush just before. The status is the one a failed call gives.
        std::_Exit(1);
    }

    std::string command_;
    platform::SignalWaiter signals_;
    // Set by the thread that destroys the object and read by the watching thread, so it has to be
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread watcher_;
    std::mutex mutex_;
    std::function<std::vector<fs::path>()> leftovers_;
};

// Does nothing when no Interruption is registered, so callers need not know whether the command is
// one of those that have one.
void setLeftovers(std::function<std::vector<fs::path>()> leftovers) {
    if (interruption) interruption->setLeftovers(std::move(leftovers));
}

// From now on, an interruption removes the staged copy the extension is writing for this program
// in the domain's staging folder: the partial copies this process holds open there, never another
// program's.
void removeOpenPartialCopiesIfInterrupted(const Invocation& inv) {
    // Worked out now and captured by value, because the function below runs later on the signal
    // thread and should not depend on the invocation.
    const fs::path folder = inv.session.container.value_or(defaultContainer()) /
                            std::string(providerkit::stagingFolder) / inv.session.domain /
                            std::string(providerkit::stagingSubfolder);
    // The folder is looked at when the signal comes and not here: the staged copy does not have to
    // exist yet, and its name is not known at this point.
    setLeftovers([folder] {
        std::vector<fs::path> out;
        const std::string_view suffix = providerkit::partialStageSuffix;
        for (const std::string& path :
             platform::files::filesOpenIn(platform::URL::fileURLWithPath(folder.string()))) {
            // A file open in the folder without the suffix is not a partial copy and is left
            // alone.
            if (path.ends_with(suffix)) out.emplace_back(path);
        }
        return out;
    });
}

// Tidies the path by its text alone, without following links: with /tmp as the current folder,
// x/../y.txt becomes /tmp/y.txt. If the current folder cannot be determined the path comes back as
// given.
fs::path absolute(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec);
    return ec ? p : out.lexically_normal();
}

int runLs(files::Session& s, const Invocation& inv, const Output& out) {
    const ItemIdentifier container =
        files::identifierForWord(inv.operands.empty() ? std::string("root") : inv.operands[0]);
    // Items are printed from inside the callback, a batch at a time, so a long folder is never
    // collected here. If the listing fails part way, the lines already printed stand and the error
    // follows them.
    auto error = s.list(container, [&](const files::Items& items) {
        for (const auto& item : items)
            out.item(*item);
    });
    return error ? out.fail(*error) : 0;
}

int runStat(files::Session& s, const Invocation& inv, const Output& out) {
    auto item = s.item(files::identifierForWord(inv.operands[0]));
    if (!item) return out.fail(item.error());
    out.itemResult(item.value());
    return 0;
}

// The bytes of the open file `from` into a new file at `to` (the usual mode less the umask).
bool copyDescriptor(int from, const fs::path& to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    bool ok = true;
    char buffer[1 << 16];
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        at += n;
    }
    return ::close(fd) == 0 && ok;
}

int runGet(files::Session& s, const Invocation& inv, const Output& out) {
    std::optional<fs::path> dest;
    if (inv.operands.size() > 1) {
        dest = absolute(inv.operands[1]);
        std::error_code ec;
        if (fs::symlink_status(*dest, ec).type() != fs::file_type::not_found) {
            return out.fail(Error{
                std::string(platform::cocoaErrorDomain), platform::fileWriteFileExistsError, {}});
        }
    }
    ProgressLine progress("get");
    s.setProgressWatcher(progress.watcher());
    auto fetched = s.fetch(files::identifierForWord(inv.operands[0]));
    s.setProgressWatcher(nullptr);
    if (!fetched) return out.fail(fetched.error());
    std::string path = fetched.value().url.path();
    // The host may name anything: only a plain file of this user's beneath the container is
    // handed on, and the copy is made from the descriptor checked.
    const fs::path container = fs::absolute(inv.session.container.value_or(defaultContainer()));
    platform::posix::PeerFile checked = platform::posix::openPeerFile(container.string(), path);
    if (checked.fd < 0) {
        complain("files get: refused the host's file " + terminalText(path) + ": " +
                 checked.refused);
        return out.fail(fp::fileProviderError(fp::FileProviderErrorCode::cannotSynchronize));
    }
    struct ClosePeer {
        int fd;
        ~ClosePeer() { ::close(fd); }
    } closePeer{checked.fd};
    if (dest) {
        // Written beside DEST under a name of its own and given DEST's name only once complete,
        // so an interrupted copy never leaves a truncated file under the name asked for.
        // A name of fixed length: DEST's own name may already be as long as names go.
        const fs::path partial =
            dest->parent_path() / (".qeldrive-" + platform::UUID().uuidString() + ".partial");
        setLeftovers([partial] { return std::vector<fs::path>{partial}; });
        const auto temporary = platform::URL::fileURLWithPath(partial.string());
        const auto to = platform::URL::fileURLWithPath(dest->string());
        std::optional<Error> error;
        if (!copyDescriptor(checked.fd, partial)) {
            error =
                Error{std::string(platform::cocoaErrorDomain), platform::fileWriteUnknownError, {}};
        }
        if (!error) {
            error = platform::files::moveItem(temporary, to);
            if (error) platform::files::removeItem(temporary);
        }
        setLeftovers(nullptr);
        if (error) return out.fail(*error);
        path = dest->string();
    }
    const ItemPointer& item = fetched.value().item;
    if (out.json()) {
        out.line(files::finish(wirejson::ObjectWriter()
                                   .raw("item", item ? files::itemJson(*item) : "null")
                                   .field("url", path)));
    } else {
        out.line(terminalText(path));
        if (item) out.item(*item);
    }
    return 0;
}

int runPut(files::Session& s, const Invocation& inv, const Output& out) {
    ProgressLine progress("put");
    s.setProgressWatcher(progress.watcher());
    // Must come before createFile, during which the staged copy is written. It is not cleared
    // afterwards, as it only ever names partial copies that are open at the time of the signal.
    removeOpenPartialCopiesIfInterrupted(inv);
    auto item =
        s.createFile(files::identifierForWord(inv.operands[0]), inv.operands[1], inv.putName);
    s.setProgressWatcher(nullptr);
    if (!item) return out.fail(item.error());
    out.itemResult(item.value());
    return 0;
}

int runMkdir(files::Session& s, const Invocation& inv, const Output& out) {
    auto item = s.createFolder(files::identifierForWord(inv.operands[0]), inv.operands[1]);
    if (!item) return out.fail(item.error());
    out.itemResult(item.value());
    return 0;
}

// The common path of rename, mv and write, each of which sets a single field of the change and
// leaves the others unset.
int runModify(files::Session& s, const Invocation& inv, const Output& out,
              const files::Change& change) {
    ProgressLine progress(inv.command);
    // Only new contents are transferred and staged; a rename or move has no progress to show and
    // no partial copy to remove.
    if (change.contents) {
        s.setProgressWatcher(progress.watcher());
        removeOpenPartialCopiesIfInterrupted(inv);
    }
    auto item = s.modify(files::identifierForWord(inv.operands[0]), change);
    s.setProgressWatcher(nullptr);
    if (!item) return out.fail(item.error());
    out.itemResult(item.value());
    return 0;
}

int runRename(files::Session& s, const Invocation& inv, const Output& out) {
    files::Change change;
    change.filename = inv.operands[1];
    return runModify(s, inv, out, change);
}

int runMv(files::Session& s, const Invocation& inv, const Output& out) {
    files::Change change;
    change.parent = files::identifierForWord(inv.operands[1]);
    return runModify(s, inv, out, change);
}

int runWrite(files::Session& s, const Invocation& inv, const Output& out) {
    files::Change change;
    change.contents = fs::path(inv.operands[1]);
    return runModify(s, inv, out, change);
}

// Trashing is a change of parent, like mv, but goes to the session directly because it prints ok
// where runModify would print the item.
int runTrash(files::Session& s, const Invocation& inv, const Output& out) {
    files::Change change;
    change.parent = fp::ItemIdentifier::trashContainer();
    auto item = s.modify(files::identifierForWord(inv.operands[0]), change);
    if (!item) return out.fail(item.error());
    out.ok();
    return 0;
}

int runRm(files::Session& s, const Invocation& inv, const Output& out) {
    if (auto error = s.remove(files::identifierForWord(inv.operands[0]))) {
        return out.fail(*error);
    }
    out.ok();
    return 0;
}

void printAnchor(const Output& out, const std::optional<fp::SyncAnchor>& anchor) {
    if (out.json()) {
        wirejson::ObjectWriter w;
        if (anchor) {
            w.field("anchor", anchor->rawValue);
        } else {
            w.null("anchor");
        }
        out.line(std::move(w).finish().value_or("{\"anchor\":null}"));
    } else {
        out.line(anchor ? terminalText(anchor->rawValue) : "(no anchor)");
    }
}

int runAnchor(files::Session& s, const Invocation&, const Output& out) {
    auto anchor = s.currentAnchor();
    if (!anchor) return out.fail(anchor.error());
    printAnchor(out, anchor.value());
    return 0;
}

int runChanges(files::Session& s, const Invocation& inv, const Output& out) {
    fp::SyncAnchor from;
    if (!inv.operands.empty()) {
        from.rawValue = inv.operands[0];
    } else {
        auto current = s.currentAnchor();
        if (!current) return out.fail(current.error());
        // With no anchor to start from the empty one is asked for, and the extension says what
        // that gives.
        if (current.value()) from = *current.value();
    }
    auto batch = s.changes(from);
    if (!batch) return out.fail(batch.error());
    for (const auto& item : batch.value().updated)
        out.item(*item);
    std::vector<std::string> deleted;
    for (const auto& id : batch.value().deleted)
        deleted.push_back(id.rawValue());
    const std::string& anchor = batch.value().anchor.rawValue;
    const bool more = batch.value().moreComing;
    if (out.json()) {
        out.line(files::finish(wirejson::ObjectWriter().field("deleted", deleted)));
        out.line(files::finish(
            wirejson::ObjectWriter().field("anchor", anchor).field("moreComing", more)));
    } else {
        for (const auto& id : batch.value().deleted)
            out.line("deleted  " + terminalText(files::wordFor(id)));
        out.line("anchor   " + terminalText(anchor) + (more ? "  (more coming)" : ""));
    }
    return 0;
}

// Takes the words from index from onwards. runAction passes 1 to skip the action's name,
// runMaterialized 0; a start past the end gives an empty list.
std::vector<ItemIdentifier> identifiers(const Args& words, std::size_t from) {
    std::vector<ItemIdentifier> out;
    for (std::size_t i = from; i < words.size(); ++i)
        out.push_back(files::identifierForWord(words[i]));
    return out;
}

int runAction(files::Session& s, const Invocation& inv, const Output& out) {
    // Uses the identifier settled while the arguments were checked, not the word in operands[0],
    // which may be a bare name.
    if (auto error = s.performAction(inv.actionIdentifier, identifiers(inv.operands, 1))) {
        return out.fail(*error);
    }
    out.ok();
    return 0;
}

int runMaterialized(files::Session& s, const Invocation& inv, const Output& out) {
    if (auto error = s.reportMaterialized(identifiers(inv.operands, 0))) return out.fail(*error);
    out.ok();
    return 0;
}

// The largest size_t value, so the test for too many operands can never succeed.
constexpr std::size_t many = static_cast<std::size_t>(-1);

// One command with the operand counts it accepts, both bounds included. All handlers share one
// signature so they can sit in the table, which is why runAnchor takes an invocation it does not
// use.
struct Verb {
    const char* name;
    std::size_t minOperands;
    std::size_t maxOperands;
    int (*run)(files::Session&, const Invocation&, const Output&);
};

// The counts leave out the command word: put root has one operand where two are needed and is
// refused as missing arguments. A new command needs its row here, a line in the help text and, if
// it transfers contents, a place in the list in filesCommand that sets up the Interruption.
constexpr Verb verbs[] = {
    {"ls", 0, 1, runLs},
    {"stat", 1, 1, runStat},
    {"get", 1, 2, runGet},
    {"put", 2, 3, runPut},
    {"mkdir", 2, 2, runMkdir},
    {"rename", 2, 2, runRename},
    {"mv", 2, 2, runMv},
    {"write", 2, 2, runWrite},
    {"trash", 1, 1, runTrash},
    {"rm", 1, 1, runRm},
    {"anchor", 0, 0, runAnchor},
    {"changes", 0, 1, runChanges},
    {"action", 2, many, runAction},
    {"materialized", 1, many, runMaterialized},
};

// The match is exact, including case. The result points into the constant table, so it stays
// valid; nullptr means there is no such command.
const Verb* findVerb(const std::string& name) {
    for (const Verb& v : verbs) {
        if (name == v.name) return &v;
    }
    return nullptr;
}

// Settles the action identifier: one with a dot is the caller's own, a bare name must be one of
// the six and gets the prefix.
bool resolveAction(const std::string& word, std::string& identifier) {
    auto resolved = actionIdentifier(word);
    if (!resolved) return false;
    identifier = std::move(*resolved);
    return true;
}

// The name an upload gets when none is given: the file's last component.
std::string lastComponent(const std::string& file) {
    fs::path p(file);
    // A trailing slash leaves the last component empty: docs/ becomes docs and gives docs. For /
    // the parent is / again, so the name stays empty and put is refused.
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

// The domain becomes a folder name in the container: a value that would name some other folder, or
// none, is refused. Any other unknown domain is the host's to judge.
bool plausibleDomain(const std::string& domain) {
    // A slash would reach into a nested folder, and a NUL would end the path early in system
    // calls. Names such as .work or a..b pass.
    return !domain.empty() && domain != "." && domain != ".." &&
           domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
}

}  // namespace

int filesCommand(const Args& args) {
    Invocation inv;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            if (inv.command.empty()) {
                inv.command = a;
            } else {
                inv.operands.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        } else if (a == "--json") {
            inv.json = true;
        } else if (a == "--verbose") {
            inv.verbose = true;
        } else if (a == "--container" || a == "--domain") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--container") {
                inv.session.container = fs::path(value);
            } else if (!plausibleDomain(value)) {
                return usageError("--domain: '" + value + "' cannot name a domain");
            } else {
                inv.session.domain = value;
            }
        } else {
            return usageError("unknown option '" + a + "'");
        }
    }
    if (inv.command.empty()) return usageError("no command given");
    const Verb* verb = findVerb(inv.command);
    if (!verb) return usageError("unknown command '" + inv.command + "'");
    if (inv.operands.size() < verb->minOperands) {
        return usageError(inv.command + ": missing arguments");
    }
    if (inv.operands.size() > verb->maxOperands) {
        return usageError(inv.command + ": too many arguments");
    }
    for (const std::string& o : inv.operands) {
        if (o.empty()) return usageError(inv.command + ": empty argument");
    }
    if (inv.command == "action" && !resolveAction(inv.operands[0], inv.actionIdentifier)) {
        return usageError("action: unknown action '" + inv.operands[0] + "'");
    }
    if (inv.command == "put") {
        inv.putName = inv.operands.size() > 2 ? inv.operands[2] : lastComponent(inv.operands[1]);
        if (inv.putName.empty())
            return usageError("put: cannot name an item after '" + inv.operands[1] + "'");
    }

    const Output out(inv.json, inv.command);
    // A container another user could reach may hold anyone's socket: nothing is sent there, and
    // the host counts as not reachable.
    const fs::path container = inv.session.container.value_or(defaultContainer());
    if (auto refused = prepareContainer(container)) {
        complain("files: " + *refused);
        return out.fail(fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    }
    // Every call would only fail after the extension has been loaded and has tried to reach the
    // host; say so at once instead.
    const fs::path socket = container / "provider.sock";
    if (!socketListening(socket)) {
        complain("files: no host app listens at " + socket.string());
        return out.fail(fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    }
    if (auto refused = socketServedByAnotherUser(socket)) {
        complain("files: " + *refused);
        return out.fail(fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    }
    // Before the extension is loaded: its threads must start with the signals blocked.
    std::optional<Interruption> transfer;
    if (inv.command == "put" || inv.command == "get" || inv.command == "write") {
        transfer.emplace(inv.command);
        transfer->start();
        interruption = &*transfer;
    }
    routeExtensionLogs(inv.verbose);
    std::string error;
    auto session = files::Session::open(inv.session, error);
    if (!session) {
        complain("files: " + error);
        // NSExecutableLoadError: the extension could not be made.
        if (inv.json) {
            out.line("{\"error\":" +
                     files::errorJson(Error{std::string(platform::cocoaErrorDomain), 3587, {}}) +
                     "}");
        }
        return 1;
    }
    const int status = verb->run(*session, inv, out);
    session.reset();
    return status;
}

}  // namespace qeldrive
