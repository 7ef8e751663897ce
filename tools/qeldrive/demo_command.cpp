// qeldrive demo: a reference host with sample files in a temporary group container, and a walk
// through both extensions with the same commands a user would type, each run as its own process
// (as each extension runs in its own process on the real system). Nothing is left behind.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "frontend.h"
#include "mount.h"
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "providerkit/messages.h"
#include "qelhost/host.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;

// Each of these two names serves twice: as the identifier of a domain in the host's configuration,
// and as the folder under the drive that holds that domain's sample files.
constexpr const char* personal = "personal";
constexpr const char* shared = "shared";  // a read-only domain

void help(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive demo\n"
                 "\n"
                 "Starts the reference host with a few sample files in a temporary group\n"
                 "container, then walks through both extensions: the file provider as the\n"
                 "FileProvider framework calls it (list, look up, download, upload, rename,\n"
                 "move, custom actions, changes), the same drive mounted with FUSE (when\n"
                 "/dev/fuse is usable) and the Finder extension as Finder calls it\n"
                 "(watched folders, badges, context menu, actions). Each step shows the\n"
                 "qeldrive command it runs and what that prints. Everything is removed at the\n"
                 "end, also when the demo is interrupted.\n");
}

// False when the file could not be written (a full disk, say).
bool writeFile(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << text;
    return !ec && out.good();
}

// Gives an empty string when the file cannot be opened, so the caller prints nothing after its
// label instead of failing.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The sample drive: a few documents, a folder of them, an editor's scratch file that the host
// keeps out of sync (*.tmp), and a read-only domain shared by someone else.
bool makeSampleFiles(const fs::path& drive) {
    // Only Photos is made by hand, because it stays empty; writeFile makes the parent folders of
    // the others. The chain of && stops at the first file that cannot be written.
    const fs::path p = drive / personal;
    std::error_code ec;
    fs::create_directories(p / "Photos", ec);
    return !ec &&
           writeFile(p / "Welcome.txt", "Welcome to Qel Drive. Files here live in the cloud.\n") &&
           writeFile(p / "Projects" / "Plan.md", "# Plan\n\n1. Ship the extensions.\n") &&
           writeFile(p / "Projects" / "Budget.csv", "item,amount\nlaptop,1200\n") &&
           writeFile(p / "draft.tmp", "half-written thoughts\n") &&
           writeFile(drive / shared / "Handbook.txt", "Read me; you cannot change me.\n");
}

// Holds what the three walks share: the temporary folder, the host running inside this process,
// the background mount, the first signal received and a count of what went wrong. A failed step is
// counted and the walk goes on. After a signal, run, shell and startMount return without doing
// anything and say stays quiet, so the walks run out by themselves and cleanUp is still reached.
class Demo {
  public:
    Demo(fs::path tmp, platform::SignalWaiter& signals)
        : tmp_(std::move(tmp)),
          container_(tmp_ / "container"),
          drive_(tmp_ / "drive"),
          signals_(signals) {}

    // Covers the early return in demoCommand when the host does not start. After an explicit
    // cleanUp that succeeded, this second call finds mount_ and host_ null and the folder gone,
    // which remove_all does not treat as an error.
    ~Demo() { cleanUp(); }

    // Stops the host and removes the demo's folder; false when something could not be removed.
    bool cleanUp() {
        // Never removed while mounted: that would delete the drive's files through the mount.
        stopMount();
        if (mount::isMountPoint(mountpoint())) return false;
        // The container and the drive lie inside tmp_, so the host has to stop using them before
        // the folder is deleted.
        if (host_) host_->stop();
        host_.reset();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        return !ec && !fs::exists(tmp_, ec);
    }

    bool startHost(std::string& error) {
        // The files are written first so that the drive is already filled when the host starts on
        // it.
        if (!makeSampleFiles(drive_)) {
            error = "cannot write the sample files in " + drive_.string();
            return false;
        }
        qelhost::StoreConfig config;
        config.container = container_;
        config.drive = drive_;
        // The second value says whether the domain can be written to. The last step of
        // walkThroughFiles depends on the false here: it expects an upload to the shared domain to
        // fail.
        config.domains = {{personal, true}, {shared, false}};
        host_ = qelhost::Host::start(config, &error);
        return host_ != nullptr;
    }

    // The signal that interrupted the demo, or 0.
    int interrupted() const { return interrupted_; }
    // Grows when run or shell sees a status it did not expect, when a program is not installed,
    // when the mount does not start, and when the mount's process does not end with 0. Any value
    // but zero makes demoCommand exit with 1, unless a signal came.
    int unexpected() const { return unexpected_; }

    // Looks only at the signal already stored and does not poll for a new one, so one more heading
    // may appear before the next step notices an interruption.
    void say(const std::string& text) {
        if (!interrupted_) std::printf("\n%s\n", text.c_str());
    }

    // Shows and runs `qeldrive ARGS...` (with --container after the command name); false when it
    // did not end with `expected`.
    bool run(std::vector<std::string> args, int expected = 0) {
        if (checkSignals()) return false;
        std::string shown = "$ qeldrive";
        for (const auto& a : args)
            shown += " " + quoted(a);
        std::printf("\n%s\n", shown.c_str());
        // args must not be empty, as args[0] is the command name. For example {"files", "ls",
        // "root"} runs as: files --container DIR ls root. The line shown above leaves the
        // container out, which the demo's opening text explains.
        std::vector<std::string> argv = {platform::executablePath().string(), args[0],
                                         "--container", container_.string()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const std::optional<int> status = platform::runTask(argv);
        // Asked again before the status is judged, so that a command cut short by an interruption
        // is not counted as an unexpected result.
        if (checkSignals()) return false;
        // An empty status never equals a number, so a command that yielded none is counted too and
        // shown as -1.
        if (status != expected) {
            ++unexpected_;
            std::printf("(the command ended with status %d; %d was expected)\n",
                        status ? *status : -1, expected);
            return false;
        }
        return true;
    }

    // The host's identifier of the item `name` inside the folder `parent` of `domain`; the demo
    // asks the host directly so that each step can name the item the previous one made.
    std::string idOf(const std::string& name, const std::string& parent = "root",
                     const std::string& domain = personal) {
        // Empty for the first page, then whatever the previous reply gave as next; the loop ends
        // when a reply has no next page. If two items share the name, the first one listed wins.
        std::optional<std::string> page;
        do {
            auto reply = host_->store().handle(
                providerkit::request::list(domain, parent, page, providerkit::maxLimit));
            if (!reply.ok || !reply.items) break;
            for (const auto& item : *reply.items) {
                if (item.name == name) return item.id;
            }
            page = reply.next;
        } while (page);
        // Reached when no page has the name or when a listing fails. The walk goes on with this
        // text in place of an identifier, so the command shown tells which item was not found.
        return "missing:" + name;
    }

    std::string anchor() {
        auto reply = host_->store().handle(providerkit::request::anchor(personal));
        return reply.anchor.value_or("");
    }

    const fs::path& tmp() const { return tmp_; }
    fs::path mountpoint() const { return tmp_ / "Qel Drive"; }

    // Starts `qeldrive mount` on the personal domain in the background; true once it serves.
    bool startMount() {
        if (checkSignals()) return false;
        std::error_code ec;
        fs::create_directories(mountpoint(), ec);
        std::printf("\n$ qeldrive mount --poll 1 %s &\n", quoted(mountpoint().string()).c_str());
        mount_ = platform::BackgroundTask::launch({platform::executablePath().string(), "mount",
                                                   "--container", container_.string(), "--poll",
                                                   "1", mountpoint().string()});
        // The first line of output is the sign that the mount is ready, and the steps that follow
        // need it to be. A launch that failed and a wait of 30 seconds without a line both end up
        // as an empty value here.
        const auto line = mount_ ? mount_->readLine(std::chrono::seconds(30)) : std::nullopt;
        // rfind with position 0 can match only at the start, so this tests whether the line begins
        // with "mounted ".
        if (!line || line->rfind("mounted ", 0) != 0) {
            ++unexpected_;
            std::printf("(the mount did not start)\n");
            stopMount();
            return false;
        }
        std::printf("mounted %s\n", quoted(mountpoint().string()).c_str());
        return true;
    }

    // Unmounts as a user would (fusermount3 -u) and waits for the mount to end.
    void stopMount() {
        // Makes the call harmless when nothing was mounted or the mount has already been stopped,
        // which is why cleanUp can call it every time.
        if (!mount_) return;
        if (mount::isMountPoint(mountpoint())) mount::unmount(mountpoint());
        // Unmounting is what lets the process end. No exit within 30 seconds counts as unexpected,
        // just like a status other than 0.
        if (mount_->waitUntilExit(std::chrono::seconds(30)) != 0) ++unexpected_;
        mount_.reset();
        // A second try once the process has been let go, for a mount point that is still attached.
        // cleanUp checks the result with isMountPoint before it deletes anything.
        mount::unmount(mountpoint());
    }

    // Shows and runs a program of the system (ls, cat, cp, ...) on the mounted drive.
    bool shell(std::vector<std::string> argv) {
        if (checkSignals()) return false;
        std::string shown = "$";
        for (const auto& a : argv)
            shown += " " + quoted(a);
        std::printf("\n%s\n", shown.c_str());
        const auto program = platform::findProgram(argv[0]);
        if (!program) {
            ++unexpected_;
            std::printf("(%s is not installed)\n", argv[0].c_str());
            return false;
        }
        // Replaced only after the line was printed, so the reader sees ls or cp rather than the
        // full path of the program.
        argv[0] = program->string();
        const std::optional<int> status = platform::runTask(argv);
        if (checkSignals()) return false;
        if (status != 0) {
            ++unexpected_;
            std::printf("(the command ended with status %d)\n", status ? *status : -1);
            return false;
        }
        return true;
    }
    // The folder the host itself serves, not the one under the mount point; the Finder steps work
    // on paths in here.
    fs::path personalFolder() const { return drive_ / personal; }

  private:
    // Keeps the first signal and stops asking after that, so the exit status of the demo reflects
    // the signal that began the interruption.
    bool checkSignals() {
        if (!interrupted_) {
            const int s = signals_.pending();
            if (s > 0) interrupted_ = s;
        }
        return interrupted_ != 0;
    }

    // For display only: the commands are run with the unchanged arguments.
    std::string quoted(const std::string& arg) const {
        std::string shown = arg;
        // Temporary paths are long and say nothing; show them relative to the demo's folder.
        const std::string prefix = tmp_.string() + "/";
        // The slash at the end of the prefix keeps a sibling folder whose name merely starts the
        // same way from being shortened.
        if (shown.compare(0, prefix.size(), prefix) == 0)
            shown = "$DEMO/" + shown.substr(prefix.size());
        // A shortened path contains a $ and is therefore quoted every time, in double quotes,
        // where a shell would still expand DEMO. Other text gets single quotes, as in 'Meeting
        // notes (final).txt', while a plain word such as root stays bare.
        if (shown.find_first_of(" '\"()$") == std::string::npos) return shown;
        if (shown.compare(0, 6, "$DEMO/") == 0) return "\"" + shown + "\"";
        return "'" + shown + "'";
    }

    // Must stay declared before container_ and drive_: members are initialised in the order of
    // declaration, and both are built from this one.
    const fs::path tmp_;
    const fs::path container_;
    const fs::path drive_;
    // Only referred to, so the waiter has to outlive the Demo; demoCommand declares it first.
    platform::SignalWaiter& signals_;
    std::unique_ptr<qelhost::Host> host_;
    std::unique_ptr<platform::BackgroundTask> mount_;
    int interrupted_ = 0;
    int unexpected_ = 0;
};

// Has to run before walkThroughMount, which copies the Desktop/notes.txt written here and moves a
// file into the Archive folder made here.
void walkThroughFiles(Demo& demo) {
    demo.say(
        "== QelDriveFiles: the file provider, called as the FileProvider framework would ==\n"
        "What the drive holds, one folder and one file in detail:");
    // Taken before the first change, so that the changes step below covers the upload, the rename,
    // the new folder and the move. The trash step comes after that listing and is not part of it.
    const std::string before = demo.anchor();
    demo.run({"files", "ls", "root"});
    const std::string projects = demo.idOf("Projects");
    demo.run({"files", "ls", projects});
    const std::string welcome = demo.idOf("Welcome.txt");
    demo.run({"files", "stat", welcome});

    demo.say("Opening a file downloads it; the host writes the contents to its cache:");
    // The get command refuses a destination that already exists, so only the parent folder is made
    // here.
    const fs::path downloaded = demo.tmp() / "Downloads" / "Welcome.txt";
    std::error_code ec;
    fs::create_directories(downloaded.parent_path(), ec);
    if (demo.run({"files", "get", welcome, downloaded.string()})) {
        std::printf("  contents: %s", readFile(downloaded).c_str());
    }

    demo.say("Saving a new document into the drive uploads it:");
    const fs::path notes = demo.tmp() / "Desktop" / "notes.txt";
    writeFile(notes, "Decisions: ship on Friday.\n");
    demo.run({"files", "put", "root", notes.string(), "Meeting notes.txt"});
    // Looked up while the item still has this name. The rename and the move both use this
    // identifier, so they rely on it staying the same when the name changes.
    const std::string notesId = demo.idOf("Meeting notes.txt");

    demo.say("Renaming it, making a folder and moving it there:");
    demo.run({"files", "rename", notesId, "Meeting notes (final).txt"});
    demo.run({"files", "mkdir", "root", "Archive"});
    // Archive can be looked up only now, as the step just before created it.
    demo.run({"files", "mv", notesId, demo.idOf("Archive")});

    demo.say("Keeping a file downloaded (a custom action from the context menu):");
    demo.run({"files", "action", "keepDownloaded", welcome});
    demo.run({"files", "stat", welcome});

    demo.say("What changed since the demo began, as the working set reports it:");
    demo.run({"files", "changes", before});

    demo.say("Moving a file to the trash:");
    demo.run({"files", "trash", demo.idOf("Budget.csv", projects)});

    demo.say("The shared domain is read-only: an upload is refused and nothing is left staged:");
    demo.run({"files", "--domain", shared, "ls", "root"});
    // Status 1 is the expected outcome here, so a successful upload would be counted as
    // unexpected, and so would the 2 given for bad arguments. Without a NAME the upload would be
    // called notes.txt, after the file.
    demo.run({"files", "--domain", shared, "put", "root", notes.string()}, 1);
}

void walkThroughMount(Demo& demo) {
    demo.say(
        "== qeldrive mount: the drive as a folder of the Linux file system ==\n"
        "The same extension, driven by FUSE as the framework would drive it: folders are\n"
        "listed as they are opened, a file is downloaded when it is opened, and a file\n"
        "written there is uploaded when it is closed.");
    // A system without FUSE is not a failure of the demo: the walk is skipped and nothing is added
    // to the unexpected count.
    if (!mount::fuseUsable()) {
        std::printf("(skipped: /dev/fuse cannot be opened here, or fusermount3 is missing)\n");
        return;
    }
    if (!demo.startMount()) return;
    const fs::path mnt = demo.mountpoint();
    demo.shell({"ls", "-l", mnt.string()});
    demo.shell({"cat", (mnt / "Welcome.txt").string()});

    demo.say("Saving a file with cp; sync waits until the extension has uploaded it:");
    const fs::path saved = mnt / "Notes from Linux.txt";
    demo.shell({"cp", (demo.tmp() / "Desktop" / "notes.txt").string(), saved.string()});
    demo.shell({"sync", saved.string()});
    demo.say("Moving it into a folder, and removing a file:");
    const fs::path moved = mnt / "Archive" / "Notes from Linux.txt";
    demo.shell({"mv", saved.string(), moved.string()});
    demo.shell({"rm", (mnt / "Projects" / "Plan.md").string()});
    demo.shell({"ls", "-l", (mnt / "Archive").string()});
    demo.shell({"ls", "-l", (mnt / "Projects").string()});

    demo.say("The same changes, as the file provider lists them for the framework:");
    // idOf asks the host and not the mount, so this step also depends on the changes made through
    // the mount having reached the host.
    demo.run({"files", "ls", demo.idOf("Archive")});
    demo.run({"files", "ls", demo.idOf("Projects")});

    demo.say("Unmounting:");
    // Printed by hand because stopMount unmounts without showing a command. The text matches what
    // quoted would give for the mount point, whose space calls for the quotes.
    std::printf("\n$ fusermount3 -u %s\n", "\"$DEMO/Qel Drive\"");
    demo.stopMount();
}

void walkThroughFinder(Demo& demo) {
    const fs::path folder = demo.personalFolder();
    const fs::path draft = folder / "draft.tmp";
    demo.say(
        "== QelDriveFinder: the Finder extension, called as Finder would ==\n"
        "The folders it watches, and the badges Finder shows in the drive's folder:");
    demo.run({"finder", "roots"});
    // Listed here and again after syncAgain, so the reader can compare the badge of draft.tmp
    // before and after.
    demo.run({"finder", "ls", folder.string()});

    demo.say("The editor's scratch file is excluded from sync; its context menu offers:");
    demo.run({"finder", "menu", draft.string()});

    demo.say("Choosing \"Sync again\" asks the host to sync it after all:");
    demo.run({"finder", "run", "syncAgain", draft.string()});
    demo.run({"finder", "ls", folder.string()});

    demo.say("The seven badge images, drawn as Finder shows them:");
    // The images go inside the demo's folder, so cleanUp removes them with the rest.
    demo.run({"finder", "badges", "--out", (demo.tmp() / "Badges").string()});
}

}  // namespace

int demoCommand(const Args& args) {
    // The first argument already ends the command, with the help text or with status 2, so the
    // demo itself runs only when there are no arguments.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        complain("demo: unknown argument '" + a + "'");
        help(stderr);
        return 2;
    }
    // Before the host starts its threads: they inherit the blocked signals, so an interruption
    // reaches only the walk below, which then cleans up.
    platform::SignalWaiter signals{SIGINT, SIGTERM};
    // The host's log lines go to the journal, never into what the demo shows.
    routeExtensionLogs(false);
    const std::optional<fs::path> tmp = platform::makeTemporaryDirectory("qeldrive-demo-");
    if (!tmp) {
        complain("demo: cannot make a temporary folder");
        return 1;
    }
    // These outlive the Demo, which is gone by the time the closing messages are printed.
    int unexpected = 0;
    int interrupted = 0;
    {
        Demo demo(*tmp, signals);
        std::string error;
        if (!demo.startHost(error)) {
            complain("demo: cannot start the host: " + error);
            // Leaving the block destroys the Demo, which removes the sample files already written.
            return 1;
        }
        std::printf(
            "Qel Drive demo: the reference host serves a drive of sample files from a temporary\n"
            "folder ($DEMO below); every command runs with --container $DEMO/container.\n");
        walkThroughFiles(demo);
        walkThroughMount(demo);
        walkThroughFinder(demo);
        unexpected = demo.unexpected();
        interrupted = demo.interrupted();
        // Called explicitly because the destructor has no way to report that something was left
        // behind.
        if (!demo.cleanUp()) {
            complain("demo: could not remove everything in " + tmp->string());
            return 1;
        }
    }
    // Comes before the check for unexpected steps, so an interruption decides the exit status even
    // if a step had failed earlier. By the shell convention SIGINT, number 2, gives 130 and
    // SIGTERM, number 15, gives 143.
    if (interrupted) {
        std::printf("\nInterrupted: stopped the host and removed the demo's files.\n");
        return 128 + interrupted;
    }
    std::printf("\nDone: stopped the host and removed %s.\n", tmp->c_str());
    // The walk was completed and cleaned up, yet the status is 1, so a script running the demo can
    // tell that a step went wrong.
    if (unexpected) {
        complain("demo: " + std::to_string(unexpected) + " step(s) did not go as expected");
        return 1;
    }
    return 0;
}

}  // namespace qeldrive
