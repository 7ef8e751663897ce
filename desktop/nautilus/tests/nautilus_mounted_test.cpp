// The built GNOME Files module on a mounted domain, through the kernel: `qeldrive mount` serves the
// reference host's domain, the host names the mount point as a root, and the module, loaded as
// GNOME Files loads it, offers the file provider's declared actions and marks the files whose
// contents are only in the cloud. Each case skips where FUSE cannot be used.

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "mount_support.h"
#include "nautilus_fake.h"
#include "platform/foundation.h"

namespace {

using namespace nautilusfake;
using endtoend::bound;
using endtoend::Drive;
using endtoend::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string synced = "emblem-qeldrive-synced";
const std::string cloud = "emblem-qeldrive-cloud";
const std::string actionPrefix = "com.quorvane.drive.provider.";

std::optional<std::string> xattr(const fs::path& path, const char* name) {
    char buf[64];
    const ssize_t got = ::getxattr(path.c_str(), name, buf, sizeof buf);
    if (got < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(got));
}

// The titles the built file-provider bundle declares, by action name.
std::map<std::string, std::string> declaredTitles() {
    const fs::path bundle =
        fs::path(QELDRIVE_NAUTILUS_MODULE).parent_path() / "PlugIns" / "QelDriveFiles.appex";
    std::map<std::string, std::string> out;
    const auto extension =
        platform::Bundle::atPath(bundle).objectForInfoDictionaryKey("NSExtension");
    if (!extension) return out;
    const auto* actions = extension->find("NSExtensionFileProviderActions");
    if (!actions) return out;
    for (const auto& a : actions->items) {
        const auto* id = a.find("NSExtensionFileProviderActionIdentifier");
        const auto* name = a.find("NSExtensionFileProviderActionName");
        if (id && name && id->string.starts_with(actionPrefix))
            out[id->string.substr(actionPrefix.size())] = name->string;
    }
    return out;
}

struct Owned {
    NautilusFileInfo* file;
    explicit Owned(NautilusFileInfo* f) : file(f) {}
    ~Owned() { g_object_unref(file); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

class NautilusMounted : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = endtoend::fuseUnusable(); !why.empty()) GTEST_SKIP() << why;
        module = &loadModule(QELDRIVE_NAUTILUS_MODULE);
        ASSERT_TRUE(module->error.empty()) << module->error;
        writeFile(drive.domain() / "a.txt", "contents of a");
        fs::create_directories(drive.domain() / "Folder");
        ASSERT_TRUE(drive.startHost());

        fs::create_directories(point());
        log = drive.scratch() / "mount.log";
        auto command = drive.argvFor({"mount", "--poll", "0.2", "--verbose"});
        command.push_back(point().string());
        mount = endtoend::startLogged(log, command);
        ASSERT_TRUE(endtoend::announcedMount(*mount, point())) << endtoend::readFile(log);

        // The module as GNOME Files runs it, with the host's own container.
        g_setenv("QELDRIVE_CONTAINER", drive.container().c_str(), TRUE);
        g_setenv("QELDRIVE_CLOCK_RATE", "100", TRUE);
        module->setBadgeBound(5000);
        module->initialize(module->typeModule);
        provider = newProvider(*module);
        ASSERT_TRUE(provider);
    }

    void TearDown() override {
        if (provider) g_object_unref(provider);
        if (module && module->shutdown) module->shutdown();
        pumpFor(50ms);
        if (mount) {
            mount->signal(SIGTERM);
            EXPECT_EQ(mount->wait(bound), std::optional<int>(0)) << endtoend::readFile(log);
        }
        if (endtoend::isMounted(point())) endtoend::unmountLazily(point());
        g_unsetenv("QELDRIVE_CONTAINER");
    }

    fs::path point() const { return drive.scratch() / "mnt"; }

    NautilusInfoProvider* info() const { return NAUTILUS_INFO_PROVIDER(provider); }
    NautilusMenuProvider* menus() const { return NAUTILUS_MENU_PROVIDER(provider); }

    // The emblems the module gives the file when GNOME Files asks for its information.
    std::vector<std::string> emblems(NautilusFileInfo* file) {
        fields(file)->emblems->clear();
        Completion c;
        NautilusOperationHandle* handle = nullptr;
        if (nautilus_info_provider_update_file_info(info(), file, c.closure, &handle) ==
            NAUTILUS_OPERATION_IN_PROGRESS) {
            EXPECT_TRUE(pumpUntil([&] { return c.called; }, bound));
        }
        return *fields(file)->emblems;
    }

    // Asks as GNOME Files does each time the module invalidates the file, until the emblems are
    // `wanted`; the last ones.
    std::vector<std::string> emblemsBecome(NautilusFileInfo* file,
                                           const std::vector<std::string>& wanted) {
        std::vector<std::string> last;
        pumpUntil(
            [&] {
                last = emblems(file);
                if (last == wanted) return true;
                const int before = fields(file)->invalidated;
                pumpUntil([&] { return fields(file)->invalidated > before; }, 200ms);
                return false;
            },
            bound);
        return last;
    }

    struct Menu {
        std::vector<std::string> labels;
        std::vector<std::string> names;
        GList* items = nullptr;
        ~Menu() { g_list_free_full(items, g_object_unref); }
        NautilusMenuItem* named(const std::string& name) const {
            for (GList* l = items; l; l = l->next) {
                char* n = nullptr;
                g_object_get(l->data, "name", &n, nullptr);
                const bool found = n && name == n;
                g_free(n);
                if (found) return NAUTILUS_MENU_ITEM(l->data);
            }
            return nullptr;
        }
    };

    std::unique_ptr<Menu> menu(const std::vector<NautilusFileInfo*>& files) {
        auto m = std::make_unique<Menu>();
        GList* selection = nullptr;
        for (auto* f : files)
            selection = g_list_append(selection, f);
        m->items = nautilus_menu_provider_get_file_items(menus(), selection);
        g_list_free(selection);
        for (GList* l = m->items; l; l = l->next) {
            char* label = nullptr;
            char* name = nullptr;
            g_object_get(l->data, "label", &label, "name", &name, nullptr);
            m->labels.emplace_back(label ? label : "");
            m->names.emplace_back(name ? name : "");
            g_free(label);
            g_free(name);
        }
        return m;
    }

    Drive drive;
    fs::path log;
    std::unique_ptr<testsupport::ChildProcess> mount;
    Module* module = nullptr;
    GObject* provider = nullptr;
};

TEST_F(NautilusMounted, TheFileProvidersActionsFollowTheirRulesAndRunThroughTheMount) {
    const auto title = declaredTitles();
    ASSERT_EQ(title.size(), 6u) << "the bundle declares the six actions";
    const fs::path a = point() / "a.txt";
    Owned file(newLocalFile(a.string()));
    // Only in the cloud: the mark beside the sync badge, once the mount has said so.
    ASSERT_EQ(emblemsBecome(file.file, {cloud, synced}), (std::vector<std::string>{cloud, synced}))
        << endtoend::readFile(log);

    // Not pinned, not here: neither "stop keeping" nor "remove download". The Finder Sync
    // extension's own "View on the Web" and "Show in Qel Drive" are not offered twice.
    auto m = menu({file.file});
    EXPECT_EQ(m->labels,
              (std::vector<std::string>{title.at("keepDownloaded"), title.at("shareLink"),
                                        title.at("viewOnWeb"), title.at("showInApp")}));
    NautilusMenuItem* keep = m->named("QelDrive::" + actionPrefix + "keepDownloaded");
    ASSERT_TRUE(keep);
    nautilus_menu_item_activate(keep);
    // Carried out through the mount: the item is pinned, as getxattr(2) on the file shows.
    EXPECT_TRUE(pumpUntil([&] { return xattr(a, "user.qeldrive.pinned") == "true"; }, bound));

    // Pinned now: "Keep Downloaded" is no longer offered.
    m = menu({file.file});
    EXPECT_EQ(std::count(m->labels.begin(), m->labels.end(), title.at("keepDownloaded")), 0);
    EXPECT_EQ(std::count(m->labels.begin(), m->labels.end(), title.at("stopKeeping")), 1);

    // Read, as `cat` reads it: the host tells of it, the module asks the mount again and has
    // GNOME Files look again, without being asked, and the cloud mark goes.
    pumpFor(100ms);
    int before = fields(file.file)->invalidated;
    EXPECT_EQ(endtoend::readFile(a), "contents of a");
    EXPECT_TRUE(pumpUntil([&] { return fields(file.file)->invalidated > before; }, bound))
        << "the module was not told";
    EXPECT_EQ(emblems(file.file), std::vector<std::string>{synced});
    m = menu({file.file});
    EXPECT_EQ(m->labels, (std::vector<std::string>{
                             title.at("stopKeeping"), title.at("removeDownload"),
                             title.at("shareLink"), title.at("viewOnWeb"), title.at("showInApp")}));

    // Its download removed: in the cloud again, and no longer pinned.
    NautilusMenuItem* remove = m->named("QelDrive::" + actionPrefix + "removeDownload");
    ASSERT_TRUE(remove);
    before = fields(file.file)->invalidated;
    nautilus_menu_item_activate(remove);
    EXPECT_TRUE(pumpUntil([&] { return fields(file.file)->invalidated > before; }, bound));
    EXPECT_EQ(emblems(file.file), (std::vector<std::string>{cloud, synced}));
    EXPECT_EQ(xattr(a, "user.qeldrive.pinned"), "false");
    EXPECT_EQ(xattr(a, "user.qeldrive.contents"), "cloud");

    // A folder has no download to remove; a selection that is not all on the mount gets none of
    // the file provider's entries, and a file of the drive folder no cloud mark.
    Owned folder(newLocalFile((point() / "Folder").string(), true));
    emblems(folder.file);
    m = menu({folder.file});
    EXPECT_EQ(m->labels,
              (std::vector<std::string>{title.at("keepDownloaded"), title.at("shareLink"),
                                        title.at("viewOnWeb"), title.at("showInApp")}));
    Owned onDrive(newLocalFile((drive.domain() / "a.txt").string()));
    EXPECT_EQ(emblems(onDrive.file), std::vector<std::string>{synced});
    m = menu({file.file, onDrive.file});
    for (const auto& name : m->names)
        EXPECT_FALSE(name.starts_with("QelDrive::" + actionPrefix)) << name;
}

// A mount that stops answering (stopped outright) never holds GNOME Files' main thread: the file's
// information is answered from what the mount said before, and a menu goes by it after its bound.
TEST_F(NautilusMounted, AStuckMountNeverHoldsGnomeFiles) {
    const auto title = declaredTitles();
    const fs::path a = point() / "a.txt";
    Owned file(newLocalFile(a.string()));
    ASSERT_EQ(emblemsBecome(file.file, {cloud, synced}), (std::vector<std::string>{cloud, synced}))
        << endtoend::readFile(log);
    ASSERT_EQ(menu({file.file})->labels.front(), title.at("keepDownloaded"));

    mount->signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(emblems(file.file), (std::vector<std::string>{cloud, synced}));
    const auto m = menu({file.file});
    const auto took = std::chrono::steady_clock::now() - start;
    mount->signal(SIGCONT);
    EXPECT_LT(took, 5s) << "GNOME Files was held";
    EXPECT_EQ(m->labels,
              (std::vector<std::string>{title.at("keepDownloaded"), title.at("shareLink"),
                                        title.at("viewOnWeb"), title.at("showInApp")}));
}

}  // namespace
