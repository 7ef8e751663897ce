// The built GNOME Files module, loaded as GNOME Files loads it and driven through its info and menu
// providers, against the reference host. The module's link to the host passes through a proxy, so
// a test can leave one file's badge request unanswered.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attacker.h"
#include "end_to_end.h"
#include "nautilus_fake.h"
#include "platform/socket.h"
#include "proxy_host.h"

namespace {

using namespace nautilusfake;
using endtoend::Drive;
using endtoend::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string emblem(const std::string& badge) {
    return "emblem-qeldrive-" + badge;
}

// Sends `lines` on one connection to the socket at `path` and reads `replies` lines back.
std::optional<std::vector<std::string>> exchange(const fs::path& path,
                                                 const std::vector<std::string>& lines,
                                                 std::size_t replies) {
    auto c = platform::posix::connectStream(path.string());
    if (c.fd < 0) return std::nullopt;
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    std::vector<std::string> out;
    if (platform::posix::writeAll(c.fd, all)) {
        std::string pending;
        char buffer[4096];
        while (out.size() < replies && platform::posix::waitReady(c.fd, false, endtoend::bound)) {
            const ssize_t n = platform::posix::readSome(c.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                out.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    platform::posix::closeFd(c.fd);
    if (out.size() < replies) return std::nullopt;
    return out;
}

class NautilusModule : public ::testing::Test {
  protected:
    void SetUp() override {
        module = &loadModule(QELDRIVE_NAUTILUS_MODULE);
        ASSERT_TRUE(module->error.empty()) << module->error;
        writeFile(notes(), "hello");
        writeFile(draft(), "scratch");
        writeFile(clash(), "first");
        fs::create_directory(many());
        manyFiles = endtoend::makeEmptyFiles(many(), 300, "file-", ".txt");
        ASSERT_EQ(manyFiles.size(), 300u);
        fs::create_directory(silent().parent_path());
        writeFile(silent(), "never asked about");
        fs::create_directory(photos());
        writeFile(archived(), "old");
        arrangeDrive();
        ASSERT_TRUE(drive.startHost());

        // The module's own container: only its overlay socket, a proxy to the host's.
        fs::create_directories(moduleContainer());
        fs::permissions(moduleContainer(), fs::perms::owner_all);
        const std::string silentName = silent().filename().string();
        proxy = std::make_unique<testsupport::ProxyHost>(
            (moduleContainer() / "overlay.sock").string(),
            (drive.container() / "overlay.sock").string(), testsupport::ProxyHost::Mode::faithful,
            [silentName, hush = hush](const std::string& line) -> std::optional<std::string> {
                std::lock_guard lock(hush->mutex);
                if (!hush->marker.empty() && line.find(hush->marker) != std::string::npos) {
                    hush->instead = {""};
                    return hush->atMarker;
                }
                if (line.find(silentName) == std::string::npos) return std::nullopt;
                if (hush->instead.empty()) return std::string();
                if (hush->instead.front().empty()) return std::nullopt;
                std::string answer = std::move(hush->instead.front());
                hush->instead.pop_front();
                return answer;
            });
        ASSERT_TRUE(proxy->listening());
        g_setenv("QELDRIVE_CONTAINER", moduleContainer().c_str(), TRUE);
        // The link's reconnection waits, 100 times faster.
        g_setenv("QELDRIVE_CLOCK_RATE", "100", TRUE);
        module->setBadgeBound(5000);
        module->setReaskAfter(1000);
        module->initialize(module->typeModule);
        provider = newProvider(*module);
        ASSERT_TRUE(provider);
        ASSERT_TRUE(NAUTILUS_IS_INFO_PROVIDER(provider));
        ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(provider));
    }

    // What a test adds to the drive before the host starts.
    virtual void arrangeDrive() {}

    void TearDown() override {
        if (provider) g_object_unref(provider);
        if (module && module->shutdown) module->shutdown();
        proxy.reset();
        // Whatever the module posted before it went is run now, while the test still holds its
        // objects.
        pumpFor(50ms);
    }

    fs::path notes() const { return drive.domain() / "notes.txt"; }
    fs::path draft() const { return drive.domain() / "draft.tmp"; }
    fs::path clash() const { return drive.domain() / "clash.txt"; }
    fs::path many() const { return drive.domain() / "many"; }
    // In a folder of its own: the proxy holds back whole requests, and files asked about
    // together with it would go unanswered too.
    fs::path silent() const { return drive.domain() / "quiet" / "silent.txt"; }
    fs::path photos() const { return drive.domain() / "photos"; }
    fs::path archived() const { return drive.domain("archive") / "old.txt"; }
    fs::path moduleContainer() const { return drive.scratch() / "nautilus"; }

    NautilusInfoProvider* info() const { return NAUTILUS_INFO_PROVIDER(provider); }
    NautilusMenuProvider* menus() const { return NAUTILUS_MENU_PROVIDER(provider); }

    struct Answer {
        NautilusOperationResult returned = NAUTILUS_OPERATION_FAILED;
        bool completed = false;
        std::vector<std::string> emblems;
    };

    // Asks for the file's information as GNOME Files does and, when the module answers later,
    // waits for that answer.
    Answer ask(NautilusFileInfo* file, std::chrono::milliseconds bound = endtoend::bound) {
        fields(file)->emblems->clear();
        Completion c;
        NautilusOperationHandle* handle = nullptr;
        Answer a;
        a.returned = nautilus_info_provider_update_file_info(info(), file, c.closure, &handle);
        a.completed = a.returned != NAUTILUS_OPERATION_IN_PROGRESS;
        if (!a.completed) {
            a.completed = pumpUntil([&] { return c.called; }, bound);
            if (a.completed) {
                EXPECT_EQ(c.handle, handle);
                EXPECT_EQ(c.result, NAUTILUS_OPERATION_COMPLETE);
            }
        }
        a.emblems = *fields(file)->emblems;
        return a;
    }

    // Waits until the extension watches the drive: a file in it then gets its emblem.
    void waitWatched() {
        NautilusFileInfo* probe = newLocalFile(notes().string());
        const bool watched = pumpUntil(
            [&] { return ask(probe).emblems == std::vector<std::string>{emblem("synced")}; },
            endtoend::bound);
        g_object_unref(probe);
        ASSERT_TRUE(watched) << "the extension never watched " << drive.drive();
    }

    // Uploads new contents for the file at `path` (in the personal domain's root) on top of a
    // revision that is not its current one: the host shows it as a conflict.
    void makeConflict(const fs::path& path) {
        auto listed = drive.run({"files", "--json", "ls"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::string id;
        for (const auto& line : endtoend::linesOf(listed.out)) {
            if (line.find("\"filename\":\"" + path.filename().string() + "\"") == std::string::npos)
                continue;
            const auto at = line.find("\"identifier\":\"") + 14;
            id = line.substr(at, line.find('"', at) - at);
        }
        ASSERT_FALSE(id.empty()) << listed.out;
        const fs::path stage = drive.container() / "Provider" / "personal" / "stage";
        fs::create_directories(stage);
        for (const fs::path& p : {stage.parent_path().parent_path(), stage.parent_path(), stage})
            fs::permissions(p, fs::perms::owner_all);
        writeFile(stage / "conflicting", "second");
        const auto replies = exchange(drive.container() / "provider.sock",
                                      {R"({"id":1,"op":"hello","version":1})",
                                       R"({"contents":")" + (stage / "conflicting").string() +
                                           R"(","domain":"personal","id":2,"item":")" + id +
                                           R"(","op":"modify","revision":"not-the-current-one"})"},
                                      2);
        ASSERT_TRUE(replies);
        EXPECT_NE((*replies)[1].find("\"ok\":true"), std::string::npos) << (*replies)[1];
    }

    // The labels of the menu items, in order, and the items themselves (the caller frees them).
    static std::vector<std::string> labels(GList* items) {
        std::vector<std::string> out;
        for (GList* l = items; l; l = l->next) {
            char* label = nullptr;
            g_object_get(l->data, "label", &label, nullptr);
            out.emplace_back(label ? label : "");
            g_free(label);
        }
        return out;
    }

    // What the proxy sends the module instead of the requests that name the silent file, one
    // request each, in order; "" forwards them from then on. Empty: they go unanswered.
    // A request naming `marker` gets `atMarker` instead, and the silent file's requests pass
    // from then on.
    struct Hush {
        std::mutex mutex;
        std::deque<std::string> instead;
        std::string marker;
        std::string atMarker;
    };
    std::shared_ptr<Hush> hush = std::make_shared<Hush>();

    Drive drive{{"personal", "archive:readonly"}};
    std::unique_ptr<testsupport::ProxyHost> proxy;
    std::vector<fs::path> manyFiles;
    Module* module = nullptr;
    GObject* provider = nullptr;
};

struct Owned {
    NautilusFileInfo* file;
    explicit Owned(NautilusFileInfo* f) : file(f) {}
    ~Owned() { g_object_unref(file); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

TEST_F(NautilusModule, EmblemsShowEachFilesState) {
    makeConflict(clash());
    waitWatched();
    struct Case {
        fs::path path;
        bool directory;
        std::string badge;
    };
    const std::vector<Case> cases = {
        {notes(), false, "synced"},   {draft(), false, "excluded"},
        {clash(), false, "conflict"}, {archived(), false, "read_only"},
        {photos(), true, "synced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        Owned file(newLocalFile(c.path.string(), c.directory));
        Answer first = ask(file.file);
        EXPECT_TRUE(first.completed);
        EXPECT_EQ(first.emblems, std::vector<std::string>{emblem(c.badge)});
        // Known now: the next time the file is shown its emblem comes at once.
        Answer again = ask(file.file);
        EXPECT_EQ(again.returned, NAUTILUS_OPERATION_COMPLETE);
        EXPECT_EQ(again.emblems, std::vector<std::string>{emblem(c.badge)});
    }

    // The same files named with "." or ".." parts, doubled or trailing slashes.
    const std::string domain = "file://" + drive.domain().string();
    for (const auto& [uri, directory] : std::vector<std::pair<std::string, bool>>{
             {domain + "/./notes.txt", false},
             {domain + "//notes.txt", false},
             {domain + "/photos/../notes.txt", false},
             {domain + "/photos/", true},
         }) {
        SCOPED_TRACE(uri);
        Owned file(newFile(uri, directory));
        EXPECT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("synced")});
    }

    // Outside the watched folders, or not a local file: done at once, with no emblem.
    writeFile(drive.scratch() / "elsewhere.txt", "not in the drive");
    for (const std::string& uri :
         {std::string("file://") + (drive.scratch() / "elsewhere.txt").string(),
          std::string("sftp://example.org") + notes().string(), std::string("trash:///")}) {
        SCOPED_TRACE(uri);
        Owned file(newFile(uri));
        Answer a = ask(file.file);
        EXPECT_EQ(a.returned, NAUTILUS_OPERATION_COMPLETE);
        EXPECT_TRUE(a.emblems.empty());
    }
}

TEST_F(NautilusModule, AFolderAskedAboutOneFileAtATimeIsAnsweredAtOnceAfterItsFirstFiles) {
    waitWatched();
    // As GNOME Files asks: the next file of the folder only once the last one is answered.
    int waited = 0;
    for (const auto& path : manyFiles) {
        SCOPED_TRACE(path.string());
        Owned file(newLocalFile(path.string()));
        Answer a = ask(file.file);
        ASSERT_TRUE(a.completed);
        EXPECT_EQ(a.emblems, std::vector<std::string>{emblem("synced")});
        waited += a.returned == NAUTILUS_OPERATION_IN_PROGRESS;
    }
    // The folder was listed when its first file was asked about, and the extension asked about
    // the rest ahead: almost every file is answered at once, not each after its own round trip.
    EXPECT_LT(waited, 30) << "of " << manyFiles.size() << " files";
}

TEST_F(NautilusModule, AnUnansweredFileCompletesWithoutAnEmblemAndACancelledOneNeverDoes) {
    waitWatched();
    module->setBadgeBound(300);
    Owned file(newLocalFile(silent().string()));
    Answer a = ask(file.file);
    EXPECT_EQ(a.returned, NAUTILUS_OPERATION_IN_PROGRESS);
    EXPECT_TRUE(a.completed) << "not completed after the bound";
    EXPECT_TRUE(a.emblems.empty());

    Completion c;
    NautilusOperationHandle* handle = nullptr;
    ASSERT_EQ(nautilus_info_provider_update_file_info(info(), file.file, c.closure, &handle),
              NAUTILUS_OPERATION_IN_PROGRESS);
    nautilus_info_provider_cancel_update(info(), handle);
    // Well past the bound: a cancelled update is never completed.
    pumpFor(900ms);
    EXPECT_FALSE(c.called);
    EXPECT_TRUE(fields(file.file)->emblems->empty());
}

// The extension forgets the files it was asked about when its watched folders change, and drops
// the host's answers for them: a file still waiting, inside the folders, is asked again.
TEST_F(NautilusModule, AFileWaitingWhenTheWatchedFoldersChangeStillGetsItsEmblem) {
    waitWatched();
    {
        std::lock_guard lock(hush->mutex);
        hush->instead = {R"({"event":"roots","enabled":true,"roots":[")" + drive.drive().string() +
                             R"(",")" + (drive.scratch() / "elsewhere").string() +
                             R"("]})"
                             "\n",
                         ""};
    }
    Owned file(newLocalFile(silent().string()));
    Answer a = ask(file.file);
    EXPECT_EQ(a.returned, NAUTILUS_OPERATION_IN_PROGRESS);
    EXPECT_TRUE(a.completed);
    EXPECT_EQ(a.emblems, std::vector<std::string>{emblem("synced")});
}

TEST_F(NautilusModule, ABadgeChangeInvalidatesTheFileAndTheEmblemFollows) {
    waitWatched();
    Owned file(newLocalFile(clash().string()));
    ASSERT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("synced")});
    const int before = fields(file.file)->invalidated;
    makeConflict(clash());
    ASSERT_TRUE(
        pumpUntil([&] { return fields(file.file)->invalidated > before; }, endtoend::bound));
    EXPECT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("conflict")});
}

TEST_F(NautilusModule, MenusOfferTheStatesActionsAndActivatingOneReachesTheHost) {
    makeConflict(clash());
    waitWatched();
    Owned file(newLocalFile(clash().string()));
    ASSERT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("conflict")});

    GList* selection = g_list_append(nullptr, file.file);
    GList* items = nautilus_menu_provider_get_file_items(menus(), selection);
    EXPECT_EQ(labels(items), (std::vector<std::string>{"View on the Web", "Show in Qel Drive",
                                                       "Resolve Conflict"}));
    NautilusMenuItem* resolve = nullptr;
    for (GList* l = items; l; l = l->next) {
        char* name = nullptr;
        g_object_get(l->data, "name", &name, nullptr);
        if (name && std::string(name).ends_with("resolveConflict"))
            resolve = NAUTILUS_MENU_ITEM(l->data);
        g_free(name);
    }
    ASSERT_TRUE(resolve);
    const int before = fields(file.file)->invalidated;
    nautilus_menu_item_activate(resolve);
    g_list_free_full(items, g_object_unref);
    g_list_free(selection);
    // The host resolved it: the file's badge changes, so GNOME Files is asked to look again.
    ASSERT_TRUE(
        pumpUntil([&] { return fields(file.file)->invalidated > before; }, endtoend::bound));
    EXPECT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("synced")});

    // The folder's own menu.
    Owned folder(newLocalFile(drive.domain().string(), true));
    ask(folder.file);
    GList* background = nautilus_menu_provider_get_background_items(menus(), folder.file);
    EXPECT_EQ(labels(background),
              (std::vector<std::string>{"View on the Web", "Show in Qel Drive"}));
    g_list_free_full(background, g_object_unref);

    // The watched folder itself, opened directly, has the same menu as the folders below it.
    Owned top(newLocalFile(drive.drive().string(), true));
    ask(top.file);
    background = nautilus_menu_provider_get_background_items(menus(), top.file);
    EXPECT_EQ(labels(background),
              (std::vector<std::string>{"View on the Web", "Show in Qel Drive"}));
    g_list_free_full(background, g_object_unref);

    // A selection reaching outside the drive gets no entries.
    Owned outside(newLocalFile((drive.scratch() / "elsewhere").string(), true));
    GList* mixed = g_list_append(g_list_append(nullptr, file.file), outside.file);
    EXPECT_EQ(nautilus_menu_provider_get_file_items(menus(), mixed), nullptr);
    g_list_free(mixed);
}

TEST_F(NautilusModule, EmblemsGoWhileTheHostIsAwayAndComeBackWithIt) {
    waitWatched();
    Owned file(newLocalFile(notes().string()));
    ASSERT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("synced")});

    int before = fields(file.file)->invalidated;
    ASSERT_TRUE(drive.stopHost());
    ASSERT_TRUE(
        pumpUntil([&] { return fields(file.file)->invalidated > before; }, endtoend::bound));
    Answer away = ask(file.file);
    EXPECT_EQ(away.returned, NAUTILUS_OPERATION_COMPLETE);
    EXPECT_TRUE(away.emblems.empty());

    before = fields(file.file)->invalidated;
    ASSERT_TRUE(drive.startHost());
    ASSERT_TRUE(
        pumpUntil([&] { return fields(file.file)->invalidated > before; }, endtoend::bound));
    EXPECT_EQ(ask(file.file).emblems, std::vector<std::string>{emblem("synced")});
}

}  // namespace

namespace {

// The module settles its group container before it loads the extension, as every program that
// plays the operating system does.
class NautilusContainer : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        module = &loadModule(QELDRIVE_NAUTILUS_MODULE);
        ASSERT_TRUE(module->error.empty()) << module->error;
        g_setenv("QELDRIVE_CLOCK_RATE", "100", TRUE);
    }
    void TearDown() override {
        if (module && module->shutdown) module->shutdown();
        g_unsetenv("QELDRIVE_CONTAINER");
        pumpFor(50ms);
    }
    Module* module = nullptr;
};

// Made 0700, with the folders above it that it makes, whatever the umask GNOME Files runs with.
TEST_P(NautilusContainer, MadePrivateWhateverTheUmask) {
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "data" / "group.com.quorvane.drive";
    g_setenv("QELDRIVE_CONTAINER", container.c_str(), TRUE);
    {
        testsupport::ScopedUmask mask(GetParam());
        module->initialize(module->typeModule);
    }
    EXPECT_EQ(testsupport::permissionBits((dir.path() / "data").string()), 0700u);
    EXPECT_EQ(testsupport::permissionBits(container.string()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Masks, NautilusContainer, ::testing::Values(0000u, 0022u),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("Umask000")
                                                    : std::string("Umask022");
                         });

// Warnings the module gives while it lives.
struct Warnings {
    Warnings() {
        previous = g_log_set_default_handler(
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
                static_cast<Warnings*>(data)->seen.emplace_back(message ? message : "");
            },
            this);
    }
    ~Warnings() { g_log_set_default_handler(previous, nullptr); }
    std::string all() const {
        std::string out;
        for (const auto& s : seen)
            out += s + "\n";
        return out;
    }
    GLogFunc previous;
    std::vector<std::string> seen;
};

// A container another user could reach may hold anyone's socket: the module says why, takes the
// host for unreachable and shows nothing of it.
TEST_F(NautilusContainer, AContainerOthersCouldReachIsRefused) {
    Drive drive;
    writeFile(drive.domain() / "notes.txt", "hello");
    ASSERT_TRUE(drive.startHost());
    struct Case {
        const char* what;
        bool rootOnly;
        bool (*arrange)(const fs::path&);
        const char* says;
    };
    const Case cases[] = {
        {"group-writable", false,
         [](const fs::path& c) { return testsupport::setPermissionBits(c.string(), 0770); },
         "writable by other users"},
        {"owned by another user", true,
         [](const fs::path& c) {
             return testsupport::setPermissionBits(c.string(), 0700) &&
                    ::chown(c.c_str(), 4242, 4242) == 0;
         },
         "belongs to another user"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.rootOnly && !testsupport::runningAsRoot()) continue;
        ASSERT_TRUE(k.arrange(drive.container()));
        g_setenv("QELDRIVE_CONTAINER", drive.container().c_str(), TRUE);
        Warnings warnings;
        module->initialize(module->typeModule);
        EXPECT_NE(warnings.all().find(k.says), std::string::npos) << warnings.all();
        EXPECT_NE(warnings.all().find("not reachable"), std::string::npos) << warnings.all();
        GObject* provider = newProvider(*module);
        ASSERT_TRUE(provider);
        NautilusFileInfo* file = newLocalFile((drive.domain() / "notes.txt").string());
        Completion c;
        NautilusOperationHandle* handle = nullptr;
        EXPECT_EQ(nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider), file,
                                                          c.closure, &handle),
                  NAUTILUS_OPERATION_COMPLETE);
        EXPECT_TRUE(fields(file)->emblems->empty());
        g_object_unref(file);
        g_object_unref(provider);
        module->shutdown();
    }
    ASSERT_EQ(::chown(drive.container().c_str(), ::geteuid(), ::getegid()), 0);
}

}  // namespace

namespace {

// A folder of 50,000 files: more than the extension keeps of what it was asked about. It lets go
// of the oldest paths, and drops the host's answers for them that were still on their way.
class NautilusLargeFolder : public NautilusModule, public ::testing::WithParamInterface<bool> {
  protected:
    void arrangeDrive() override {
        fs::create_directory(large());
        endtoend::makeEmptyFiles(large(), 50000, "file-", ".txt");
        fs::create_directory(late().parent_path());
        writeFile(late(), "asked about last");
    }
    fs::path large() const { return drive.domain() / "large"; }
    fs::path late() const { return drive.domain() / "late" / "late.txt"; }
};

// With false, GNOME Files asks about every file at once; with true, as GNOME Files 43 does
// within a folder: about the next file in the folder's listing order once the last is answered.
TEST_P(NautilusLargeFolder, EveryFileAskedAboutGetsItsEmblemAlsoWhenTheExtensionDroppedItsAnswer) {
    const bool oneAtATime = GetParam();
    waitWatched();
    module->setBadgeBound(15000);
    // Not asked again while the large folder is asked about: the proxy holds back whole requests
    // that name the silent file, with the files asked about together with it.
    module->setReaskAfter(60000);
    // The silent file's answer is held back until the extension has been asked about the whole
    // large folder, and so has let go of the silent file: it comes with the late file's.
    {
        std::lock_guard lock(hush->mutex);
        hush->instead.clear();
        hush->marker = late().filename().string();
        hush->atMarker = R"({"event":"changed","states":{")" + silent().string() +
                         R"(":"synced",")" + late().string() +
                         R"(":"synced"}})"
                         "\n";
    }
    Owned quiet(newLocalFile(silent().string()));
    Completion quietDone;
    NautilusOperationHandle* handle = nullptr;
    const auto heldBefore = proxy->answered();
    ASSERT_EQ(
        nautilus_info_provider_update_file_info(info(), quiet.file, quietDone.closure, &handle),
        NAUTILUS_OPERATION_IN_PROGRESS);
    ASSERT_TRUE(pumpUntil([&] { return proxy->answered() > heldBefore; }, endtoend::bound));

    std::vector<fs::path> listed;
    for (const auto& e : fs::directory_iterator(large()))
        listed.push_back(e.path());
    ASSERT_EQ(listed.size(), 50000u);
    std::vector<NautilusFileInfo*> files;
    std::vector<std::unique_ptr<Completion>> done;
    for (const auto& path : listed) {
        files.push_back(newLocalFile(path.string()));
        done.push_back(std::make_unique<Completion>());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        NautilusOperationHandle* h = nullptr;
        if (nautilus_info_provider_update_file_info(info(), files[i], done[i]->closure, &h) !=
            NAUTILUS_OPERATION_IN_PROGRESS) {
            done[i]->called = true;
        } else if (oneAtATime) {
            ASSERT_TRUE(pumpUntil([&] { return done[i]->called; }, endtoend::bound)) << listed[i];
        }
    }

    // Asked about after the whole folder (the extension's queue keeps the order), the late file
    // brings the silent file's answer, which the extension drops.
    module->setReaskAfter(200);
    Owned last(newLocalFile(late().string()));
    EXPECT_EQ(ask(last.file).emblems, std::vector<std::string>{emblem("synced")});
    EXPECT_TRUE(pumpUntil(
        [&] {
            return quietDone.called &&
                   std::all_of(done.begin(), done.end(), [](auto& c) { return c->called; });
        },
        endtoend::bound));
    std::size_t without = 0;
    for (NautilusFileInfo* file : files)
        without += *fields(file)->emblems != std::vector<std::string>{emblem("synced")};
    EXPECT_EQ(without, 0u) << "of " << files.size() << " files";
    for (NautilusFileInfo* file : files)
        g_object_unref(file);
    // Asked again, the extension asked the host again.
    EXPECT_EQ(*fields(quiet.file)->emblems, std::vector<std::string>{emblem("synced")});
}

INSTANTIATE_TEST_SUITE_P(Asked, NautilusLargeFolder, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("OneAtATime") : std::string("AllAtOnce");
});

}  // namespace
