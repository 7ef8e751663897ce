// `qeldrive install-nautilus` end to end: the built program draws the emblems into a hicolor theme
// and links the built GNOME Files module into an extension folder, both temporary here, and
// removes exactly that again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "platform/signals.h"

namespace {

namespace fs = std::filesystem;
using endtoend::bound;
using endtoend::writeFile;

// The seven badges, and the cloud of a mounted file only in the cloud.
const std::vector<std::string> badges = {"synced", "syncing",  "waiting",   "conflict",
                                         "error",  "excluded", "read_only", "cloud"};
const std::vector<int> sizes = {16, 24, 32, 48, 64, 128};

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PngSize&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PngSize& s) {
    return out << s.width << "x" << s.height;
}

// The width and height a PNG file's header gives; none when the file is not a PNG.
std::optional<PngSize> pngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 24> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
    const std::array<unsigned char, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(signature.begin(), signature.end(), head.begin())) return std::nullopt;
    if (std::string(head.begin() + 12, head.begin() + 16) != "IHDR") return std::nullopt;
    const auto word = [&](std::size_t at) {
        return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
               std::uint32_t{head[at + 2]} << 8 | std::uint32_t{head[at + 3]};
    };
    return PngSize{word(16), word(20)};
}

// Every path below `dir`, relative to it, folders marked with a trailing '/'.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.insert(fs::relative(e.path(), dir).string() +
                   (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    return out;
}

bool cacheToolInstalled() {
    return platform::findProgram("gtk-update-icon-cache").has_value();
}

// An icons folder and an extension folder, both empty, and a temporary folder for the program.
class InstallNautilus : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(icons());
        fs::create_directories(extensions());
        fs::create_directories(tmp());
    }

    fs::path icons() const { return dir.path() / "icons"; }
    fs::path theme() const { return icons() / "hicolor"; }
    fs::path extensions() const { return dir.path() / "extensions-4"; }
    fs::path tmp() const { return dir.path() / "tmp"; }
    fs::path link() const { return extensions() / "libqeldrive-nautilus.so"; }
    fs::path emblem(int pixels, const std::string& badge) const {
        const std::string size = std::to_string(pixels) + "x" + std::to_string(pixels);
        return theme() / size / "emblems" / ("emblem-qeldrive-" + badge + ".png");
    }

    testsupport::RunResult run(std::vector<std::string> extra = {},
                               std::vector<std::string> environment = {},
                               const std::string& program = QELDRIVE_BINARY) const {
        std::vector<std::string> argv = {program,           "install-nautilus",
                                         "--icons",         icons().string(),
                                         "--extension-dir", extensions().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        environment.push_back("TMPDIR=" + tmp().string());
        return testsupport::run(argv, bound, environment);
    }

    // Every emblem at every size is a PNG of that size, and the link leads to the built module.
    void expectInstalled() const {
        for (int pixels : sizes) {
            for (const auto& badge : badges) {
                SCOPED_TRACE(emblem(pixels, badge).string());
                const PngSize square{static_cast<std::uint32_t>(pixels),
                                     static_cast<std::uint32_t>(pixels)};
                EXPECT_EQ(pngSize(emblem(pixels, badge)), square);
            }
            // Those and no other emblem of ours.
            std::size_t ours = 0;
            for (const auto& e : fs::directory_iterator(emblem(pixels, "synced").parent_path()))
                ours += e.path().filename().string().rfind("emblem-qeldrive-", 0) == 0;
            EXPECT_EQ(ours, badges.size());
        }
        ASSERT_TRUE(fs::is_symlink(link()));
        EXPECT_TRUE(fs::read_symlink(link()).is_absolute()) << fs::read_symlink(link());
        EXPECT_EQ(fs::canonical(link()), fs::canonical(QELDRIVE_NAUTILUS_MODULE));
        EXPECT_EQ(fs::exists(theme() / "icon-theme.cache"), cacheToolInstalled());
        // The extension's scratch container is gone.
        EXPECT_TRUE(fs::is_empty(tmp())) << listing(tmp()).size() << " left in " << tmp();
    }

    testsupport::TempDir dir;
};

TEST_F(InstallNautilus, DrawsEveryEmblemAtEverySizeAndLinksTheModuleAgainAndAgain) {
    const auto first = run();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    expectInstalled();
    EXPECT_NE(first.out.find("link     " + link().string() + " -> "), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("emblems  48 "), std::string::npos) << first.out;

    // Again over its own install: the same files, the link replaced.
    const auto second = run();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    expectInstalled();
}

// Without the cache tool GTK reads the theme's folders: the install makes no cache and says so.
TEST_F(InstallNautilus, WithoutTheCacheToolTheThemeHasNoCache) {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const auto r = run({}, {"PATH=" + bin.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(theme() / "icon-theme.cache"));
    EXPECT_NE(r.out.find("gtk-update-icon-cache not found"), std::string::npos) << r.out;
    const auto removed = run({"--remove"}, {"PATH=" + bin.string()});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_TRUE(fs::is_empty(icons()));
}

TEST_F(InstallNautilus, ReplacesALinkToAnotherBuildsModule) {
    fs::create_symlink("/nowhere/build/tools/libqeldrive-nautilus.so", link());
    const auto r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectInstalled();
}

TEST_F(InstallNautilus, RemoveLeavesTheFoldersAsTheyWere) {
    // Once into empty folders, once beside somebody else's empty folders, once beside somebody
    // else's icons and module.
    for (int round : {0, 1, 2}) {
        const bool others = round == 2;
        SCOPED_TRACE(round == 0 ? "alone" : others ? "beside others" : "beside empty folders");
        if (round == 1) {
            // Empty, and not the install's: still there after --remove.
            fs::create_directories(theme() / "24x24" / "emblems");
            fs::create_directories(theme() / "64x64");
        }
        if (others) {
            fs::create_directories(theme() / "16x16" / "emblems");
            writeFile(theme() / "16x16" / "emblems" / "emblem-other.png", "not ours");
            writeFile(theme() / "index.theme", "[Icon Theme]\n");
            writeFile(extensions() / "libother-extension.so", "not ours");
        }
        const auto before = listing(dir.path());
        const auto installed = run();
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        expectInstalled();

        const auto removed = run({"--remove"});
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        EXPECT_NE(removed.out.find("removed  48 emblems"), std::string::npos) << removed.out;
        const auto settled = listing(dir.path());
        auto after = settled;
        // The cache of what is left is rebuilt, and stays, beside the icons of others.
        if (others && cacheToolInstalled()) {
            EXPECT_EQ(after.erase("icons/hicolor/icon-theme.cache"), 1u);
        }
        EXPECT_EQ(after, before);

        // Nothing left to remove is no failure, and removes nothing more.
        const auto again = run({"--remove"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(listing(dir.path()), settled);
    }
}

TEST_F(InstallNautilus, AFileInTheWayThatIsNotALinkIsLeftAlone) {
    writeFile(link(), "somebody else's module");
    const auto before = listing(dir.path());
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--remove"}}) {
        SCOPED_TRACE(extra.empty() ? "install" : "remove");
        const auto r = run(extra);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(link().string() + " is not a link qeldrive made"), std::string::npos)
            << r.err;
        // Not even the emblems are drawn when the install is refused.
        EXPECT_EQ(listing(dir.path()), before);
        std::ifstream in(link());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "somebody else's module");
    }
}

// Folders that were not there are made, each said to be created, and --remove takes them away
// again, emptied; a folder GNOME Files does not read is warned about.
TEST_F(InstallNautilus, SaysWhichFoldersItMadeAndRemovesThemAgain) {
    fs::remove(icons());
    fs::remove(extensions());
    const fs::path deeper = extensions() / "more";
    const auto before = listing(dir.path());
    const auto r = testsupport::run({QELDRIVE_BINARY, "install-nautilus", "--icons",
                                     icons().string(), "--extension-dir", deeper.string()},
                                    bound, {"TMPDIR=" + tmp().string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const fs::path& made : {icons(), theme(), theme() / "16x16",
                                 theme() / "128x128" / "emblems", extensions(), deeper}) {
        EXPECT_NE(r.out.find("created  " + made.string() + "\n"), std::string::npos) << made << "\n"
                                                                                     << r.out;
    }
    EXPECT_EQ(r.out.find("created  " + dir.path().string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("warning: GNOME Files does not read " + deeper.string()),
              std::string::npos)
        << r.err;
    // Said once each, at the first install only.
    const auto again = testsupport::run({QELDRIVE_BINARY, "install-nautilus", "--icons",
                                         icons().string(), "--extension-dir", deeper.string()},
                                        bound, {"TMPDIR=" + tmp().string()});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("created "), std::string::npos) << again.out;

    const auto removed =
        testsupport::run({QELDRIVE_BINARY, "install-nautilus", "--icons", icons().string(),
                          "--extension-dir", deeper.string(), "--remove"},
                         bound);
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("removed  " + extensions().string() + "\n"), std::string::npos)
        << removed.out;
    EXPECT_EQ(listing(dir.path()), before);
}

// "cache refreshed" only when the tool made a new cache.
TEST_F(InstallNautilus, SaysTheCacheWasRefreshedOnlyWhenItWas) {
    struct Case {
        const char* name;
        bool cacheBefore;
        const char* tool;  // what stands in for gtk-update-icon-cache -q -t -f THEME
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"makes none", false, "exit 0", 0,
         "cache    not refreshed: gtk-update-icon-cache made no "},
        {"leaves the old one", true, "exit 0", 0,
         "cache    not refreshed: gtk-update-icon-cache left "},
        {"writes a new one", true, ": > \"$4/c.new\" && mv \"$4/c.new\" \"$4/icon-theme.cache\"", 0,
         "cache    refreshed "},
        {"fails", true, "exit 3", 1, ""},
    };
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(theme());
        if (c.cacheBefore) {
            fs::create_directories(theme());
            writeFile(theme() / "icon-theme.cache", "old");
        }
        writeFile(bin / "gtk-update-icon-cache", std::string("#!/bin/sh\n") + c.tool + "\n");
        fs::permissions(bin / "gtk-update-icon-cache", fs::perms::owner_all);
        const auto r = run({}, {"PATH=" + bin.string() + ":/usr/bin:/bin"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (*c.says) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        }
        if (std::string(c.says) != "cache    refreshed ") {
            EXPECT_EQ(r.out.find("cache    refreshed"), std::string::npos) << r.out;
        }
    }
}

TEST_F(InstallNautilus, EmblemsOnlyDrawsTheEmblemsAndNothingElse) {
    const auto only = testsupport::run(
        {QELDRIVE_BINARY, "install-nautilus", "--emblems-only", "--icons", icons().string()}, bound,
        {"TMPDIR=" + tmp().string()});
    ASSERT_EQ(only.status, 0) << only.out << only.err;
    EXPECT_NE(only.out.find("emblems  48 "), std::string::npos) << only.out;
    for (int pixels : sizes) {
        for (const auto& badge : badges)
            EXPECT_TRUE(pngSize(emblem(pixels, badge))) << badge;
    }
    EXPECT_TRUE(fs::is_empty(extensions()));
    EXPECT_FALSE(fs::exists(theme() / "icon-theme.cache"));
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A build that anyone but root or the extension folder's owner could change is not linked: each
// case is a copy of the build whose folders or module somebody else could write to.
TEST_F(InstallNautilus, RefusesAModuleOthersCouldChange) {
    const fs::path built = fs::path(QELDRIVE_BINARY).parent_path();
    struct Case {
        const char* name;
        std::function<void(const fs::path& top, const fs::path& tools)> arrange;
        const char* refusal;  // "" when the install goes ahead
    };
    const auto add = [](const fs::path& p, fs::perms which) {
        fs::permissions(p, which, fs::perm_options::add);
    };
    std::vector<Case> cases = {
        {"only its owner writes", [](const fs::path&, const fs::path&) {}, ""},
        {"a folder above writable by its group",
         [&](const fs::path& top, const fs::path&) { add(top, fs::perms::group_write); },
         "is writable by its group"},
        {"its folder writable by everyone",
         [&](const fs::path&, const fs::path& tools) { add(tools, fs::perms::others_write); },
         "is writable by everyone"},
        {"the module writable by its group",
         [&](const fs::path&, const fs::path& tools) {
             add(tools / "libqeldrive-nautilus.so", fs::perms::group_write);
         },
         "is writable by its group"},
        {"a folder above writable by everyone, with the sticky bit",
         [&](const fs::path& top, const fs::path&) {
             add(top, fs::perms::others_all | fs::perms::sticky_bit);
         },
         ""},
    };
    if (::geteuid() == 0) {
        cases.push_back({"its folder owned by another user",
                         [](const fs::path&, const fs::path& tools) {
                             ASSERT_EQ(::chown(tools.c_str(), 65534, 65534), 0);
                         },
                         "is owned by uid 65534"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = dir.path() / "copy";
        const fs::path tools = top / "build" / "tools";
        fs::create_directories(tools);
        // The program and its bundles as links to the built ones where the file system allows
        // it; the module always a copy of its own, so that its mode can change.
        const auto options = fs::copy_options::recursive | fs::copy_options::create_hard_links;
        std::error_code ec;
        fs::copy(built / "qeldrive", tools / "qeldrive", options, ec);
        if (ec) fs::copy(built / "qeldrive", tools / "qeldrive");
        fs::copy(built / "PlugIns", tools / "PlugIns", options, ec);
        if (ec) fs::copy(built / "PlugIns", tools / "PlugIns", fs::copy_options::recursive);
        fs::copy(QELDRIVE_NAUTILUS_MODULE, tools / "libqeldrive-nautilus.so");
        fs::permissions(tools / "libqeldrive-nautilus.so", fs::perms(0755));
        c.arrange(top, tools);
        const auto before = listing(dir.path());

        const auto r = run({}, {}, (tools / "qeldrive").string());
        if (*c.refusal) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Install the qeldrive package instead, or copy the build to a "
                                 "folder only root can write"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(listing(dir.path()), before);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(fs::read_symlink(link()), fs::canonical(tools / "libqeldrive-nautilus.so"));
            EXPECT_EQ(run({"--remove"}).status, 0);
        }
        fs::permissions(top, fs::perms(0700));
        fs::remove_all(top);
    }
}

TEST(InstallNautilusArguments, BadArgumentsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"extra"},
        {"--icons"},
        {"--icons", ""},
        {"--extension-dir"},
        {"--icons", "/tmp/a", "--icons", "/tmp/b"},
        {"--extension-dir", "/tmp/a", "--extension-dir", "/tmp/b"},
        {"--remove", "--remove"},
        {"--emblems-only"},
        {"--emblems-only", "--icons", "/tmp/a", "--remove"},
        {"--emblems-only", "--icons", "/tmp/a", "--extension-dir", "/tmp/b"},
        {"--emblems-only", "--emblems-only", "--icons", "/tmp/a"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {QELDRIVE_BINARY, "install-nautilus"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testsupport::run(argv, bound);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: qeldrive install-nautilus"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const auto help = testsupport::run({QELDRIVE_BINARY, "install-nautilus", "--help"}, bound);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: qeldrive install-nautilus"), std::string::npos);
    // The default extension folder is GNOME Files' own, known when qeldrive was built.
    EXPECT_NE(help.out.find("nautilus/extensions-4"), std::string::npos) << help.out;
}

}  // namespace
