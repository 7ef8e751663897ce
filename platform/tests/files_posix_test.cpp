// Access beneath an open folder: a link planted where the host writes or looks is never followed,
// nothing above the folder is reached, and any depth works with a bounded number of descriptors.

#include "platform/files_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "descriptors.h"
#include "fake_host.h"

namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using posix::Folder;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parents first, so a test can name a deep file in one call. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the next
// step looks.
void writeFile(const fs::path& p, std::string_view contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

// Everything below `root`, with file contents, to show a folder was left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // A map keyed by relative path makes two snapshots comparable with ==, whatever order the
    // directory was listed in. The iterator does not go into linked folders by default, so a
    // snapshot stays within `root`.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        // Links have to be tested first: is_regular_file() follows a link, so a link to a file
        // would otherwise be recorded with its target's contents and look like a plain copy.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else {
            out[rel] = it->is_regular_file() ? readFile(it->path()) : "/";
        }
    }
    return out;
}

// A chain of `depth` folders named "level-N" under `root`; its deepest folder.
fs::path makeChain(const fs::path& root, int depth) {
    Folder at = Folder::openPath(root.string());
    fs::path p = root;
    std::vector<std::string> names;
    for (int i = 0; i < depth; ++i) {
        names.push_back("level-" + std::to_string(i));
        // The path grows as text only. The folders are made by the single make() below from
        // separate names, so the result may be longer than a system call would accept.
        p /= names.back();
    }
    // The views are taken once `names` is complete. A push_back that reallocates moves the
    // strings, and views taken earlier would dangle.
    std::vector<std::string_view> views(names.begin(), names.end());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a path.
    EXPECT_TRUE(at.make(views).valid());
    return p;
}

// Two sibling folders in one temporary directory: tests work in `root`, and links planted there
// point into `outside`. `dir` is declared first because both paths are initialised from it.
// `outside` holds a file and a subfolder "b", so a path such as link/b would really lead somewhere
// if the link were followed.
struct Outside {
    testsupport::TempDir dir;
    fs::path root = dir.path() / "root";
    fs::path outside = dir.path() / "outside";
    Outside() {
        writeFile(outside / "secret", "outside");
        writeFile(outside / "b" / "file", "outside b");
        fs::create_directories(root);
    }
};

TEST(FolderTest, OpenRefusesLinksAnywhereOnTheWayAndNamesThatLeave) {
    Outside t;
    fs::create_directories(t.root / "a" / "b");
    fs::create_symlink(t.outside, t.root / "link");
    fs::create_symlink(t.outside, t.root / "a" / "link");
    fs::create_symlink(t.outside / "b", t.root / "a" / "b" / "link");
    Folder root = Folder::openPath(t.root.string());
    ASSERT_TRUE(root.valid());
    // The control case: the plain folders open, so a refusal below comes from the name or link on
    // the way and not from a tree that was never made.
    EXPECT_TRUE(root.open({"a", "b"}).valid());
    // The link cases would resolve if links were followed: link/b and a/link/b are both outside/b.
    // Likewise "a/b" exists as a path but is refused as a single name, since each element must be
    // one component. The empty name must not count as the folder itself.
    const std::vector<std::vector<std::string_view>> refused = {{"link"},
                                                                {"link", "b"},
                                                                {"a", "link"},
                                                                {"a", "link", "b"},
                                                                {"a", "b", "link"},
                                                                {".."},
                                                                {"a", ".."},
                                                                {"."},
                                                                {"a/b"},
                                                                {""},
                                                                {"missing"}};
    for (const auto& names : refused) {
        EXPECT_FALSE(root.open(names).valid()) << names.size() << " " << names.front();
    }
    // make() does not make anything through a link either.
    EXPECT_FALSE(root.make({"link", "new"}).valid());
    EXPECT_FALSE(root.make({"a", "link", "new"}).valid());
    EXPECT_FALSE(fs::exists(t.outside / "new"));
    EXPECT_FALSE(fs::exists(t.outside / "b" / "new"));
}

TEST(FolderTest, ChainsLongerThanAPathTheKernelTakesInOneCall) {
    Outside t;
    // Names and slashes add up to 10 * 8 + 90 * 9 + 500 * 10 = 5890 bytes, before the temporary
    // directory's own path. Linux has a PATH_MAX of 4096, so the chain can only be reached step by
    // step.
    const fs::path deepest = makeChain(t.root, 600);  // about 5,000 bytes of path
    ASSERT_GT(deepest.string().size(), std::size_t(PATH_MAX));
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i)
        names.push_back("level-" + std::to_string(i));
    std::vector<std::string_view> views(names.begin(), names.end());
    Folder root = Folder::openPath(t.root.string());
    Folder bottom = root.open(views);
    ASSERT_TRUE(bottom.valid());
    const int fd = bottom.createFile("file", 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Asked through the folder and not with std::filesystem, which would have to hand the kernel
    // the whole path and would fail on its length.
    EXPECT_TRUE(bottom.status("file")->isFile());
    // A link halfway down stops the walk.
    const fs::path middle = t.root / "level-0" / "level-1";
    // The moved folder keeps everything below it and the link takes its old name, so every later
    // name in the chain still exists behind the link. Only the refusal of the link itself can make
    // the open fail.
    fs::rename(middle, t.dir.path() / "moved");
    fs::create_symlink(t.dir.path() / "moved", middle);
    EXPECT_FALSE(root.open(views).valid());
}

TEST(FolderTest, PrivateFoldersGetTheirModeWhateverTheUmask) {
    Outside t;
    // With a umask of 0 nothing is masked away, so a mode of 0700 can only come from the code that
    // makes the folder. The umask belongs to the whole process, which is why it is restored before
    // the first assertion that could leave the test early.
    const mode_t saved = ::umask(0);
    Folder root = Folder::openPath(t.root.string());
    Folder made = root.make({"Host", "Cache"}, 0700);
    Folder usual = root.make({"usual"});
    ::umask(saved);
    ASSERT_TRUE(made.valid());
    EXPECT_EQ(made.status()->mode, 0700u);
    // The mode applies to every folder made on the way and not just the last: `made` is Cache, and
    // Host above it has to be private as well.
    EXPECT_EQ(root.status("Host")->mode, 0700u);
    EXPECT_EQ(usual.status()->mode, 0777u);  // the umask at the time was 0
    // An existing folder is made private too.
    fs::permissions(t.root / "Host", fs::perms::all);
    EXPECT_TRUE(root.make({"Host"}, 0700).valid());
    EXPECT_EQ(root.status("Host")->mode, 0700u);
    // Files as well.
    const mode_t again = ::umask(0);
    // Same arrangement as for the folders: umask 0 while the file is made, restored before
    // anything is asserted.
    const int fd = made.createFile("file", 0600);
    ::umask(again);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(made.status("file")->mode, 0600u);
}

TEST(FolderTest, FilesAreNeitherOpenedNorCreatedThroughLinks) {
    Outside t;
    writeFile(t.root / "file", "data");
    fs::create_symlink(t.outside / "secret", t.root / "link");
    fs::create_symlink(t.outside / "missing", t.root / "dangling");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. If openFile() waited, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
    Folder root = Folder::openPath(t.root.string());
    const int fd = root.openFile("file");
    EXPECT_GE(fd, 0);
    ::close(fd);
    for (std::string_view name : {"link", "dangling", "fifo", "missing", "..", "a/b"}) {
        EXPECT_LT(root.openFile(name), 0) << name;
    }
    fs::create_directories(t.root / "folder");
    // Opening a folder read-only succeeds with a plain open(), so the refusal needs a look at what
    // was opened.
    EXPECT_LT(root.openFile("folder"), 0);
    // createFile() makes new entries only: even the plain "file" is refused. For "dangling" a
    // create that followed the link would make outside/missing, which is checked right after.
    for (std::string_view name : {"link", "dangling", "file"}) {
        EXPECT_LT(root.createFile(name, 0600), 0) << name;
    }
    EXPECT_FALSE(fs::exists(t.outside / "missing"));
    EXPECT_EQ(readFile(t.outside / "secret"), "outside");
    // Removing a link removes the link.
    EXPECT_TRUE(root.removeFile("link"));
    EXPECT_EQ(readFile(t.outside / "secret"), "outside");
    // removeFile() leaves folders alone, even this empty one; removeTree() is the call that takes
    // them.
    EXPECT_FALSE(root.removeFile("folder"));
}

TEST(FolderTest, RenameWithoutReplaceRefusesAnythingAtTheTarget) {
    Outside t;
    writeFile(t.root / "from", "from");
    writeFile(t.root / "taken", "taken");
    // A dangling link is the awkward target: a check that follows links reports that nothing is
    // there, although the name is taken.
    fs::create_symlink(t.outside / "missing", t.root / "dangling");
    Folder root = Folder::openPath(t.root.string());
    EXPECT_FALSE(posix::rename(root, "from", root, "taken", false));
    EXPECT_FALSE(posix::rename(root, "from", root, "dangling", false));
    EXPECT_FALSE(fs::exists(t.outside / "missing"));
    EXPECT_EQ(readFile(t.root / "taken"), "taken");
    // This also shows that the two refused renames left "from" in place, since otherwise there
    // would be nothing to rename now.
    EXPECT_TRUE(posix::rename(root, "from", root, "taken", true));
    EXPECT_EQ(readFile(t.root / "taken"), "from");
}

TEST(FolderTest, CopyIntoReplacesWholeOrLeavesTheTargetAsItWas) {
    Outside t;
    // Large enough that a copy ending early, after a first short block, would show in the
    // comparison of contents.
    writeFile(t.root / "source", std::string(300000, 'x'));
    writeFile(t.root / "target", "old");
    Folder root = Folder::openPath(t.root.string());
    const int source = root.openFile("source");
    ASSERT_GE(source, 0);
    EXPECT_TRUE(posix::copyInto(source, root, "target", true, 0600));
    EXPECT_EQ(readFile(t.root / "target"), std::string(300000, 'x'));
    // With the replace argument false, the target that the previous call wrote counts as in the
    // way.
    EXPECT_FALSE(posix::copyInto(source, root, "target", false, 0600)) << "it exists";
    ::close(source);

    // A source that cannot be read: the target keeps its contents and no temporary file stays.
    writeFile(t.root / "target", "old");
    // A write-only descriptor makes read() fail for any user, root included, where taking away
    // permission bits would not stop root. The target was reset to "old" just before, so a
    // replaced target could be told from an untouched one.
    const int unreadable = ::open((t.root / "source").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(unreadable, 0);
    EXPECT_FALSE(posix::copyInto(unreadable, root, "target", true, 0600));
    ::close(unreadable);
    EXPECT_EQ(readFile(t.root / "target"), "old");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(t.root))
        names.insert(e.path().filename().string());
    // The full listing is compared, so a leftover temporary file would show under whatever name it
    // had.
    EXPECT_EQ(names, (std::set<std::string>{"source", "target"}));
}

TEST(FolderTest, RemoveTreeGoesAnyDepthAndLeavesWhatLinksPointTo) {
    Outside t;
    fs::create_directories(t.root / "top");
    // 300 levels come to 80 + 810 + 2000 = 2890 bytes, short enough for the plain path calls that
    // plant a file and a link at the bottom.
    const fs::path deepest = makeChain(t.root / "top", 300);
    writeFile(deepest / "file", "deep");
    writeFile(t.root / "top" / "level-0" / "level-1" / "side", "side");
    fs::create_symlink(t.outside, t.root / "top" / "level-0" / "to-outside");
    fs::create_symlink(t.outside / "secret", deepest / "to-secret");
    const auto before = snapshot(t.outside);
    // Counted before `root` is opened. The last check therefore has to give up `root` too, by
    // assigning an empty Folder, before the numbers can match.
    const std::size_t descriptors = testsupport::openDescriptors();
    Folder root = Folder::openPath(t.root.string());
    EXPECT_TRUE(root.removeTree("top"));
    EXPECT_FALSE(fs::exists(t.root / "top"));
    EXPECT_EQ(snapshot(t.outside), before);
    EXPECT_TRUE(root.removeTree("top")) << "nothing left of it is success";
    writeFile(t.root / "plain", "x");
    // The name may also be a plain file; removeTree() is not limited to folders.
    EXPECT_TRUE(root.removeTree("plain"));
    EXPECT_FALSE(fs::exists(t.root / "plain"));
    root = Folder();
    EXPECT_EQ(testsupport::openDescriptors(), descriptors);
}

TEST(FolderTest, WalkVisitsEveryEntryWithFewDescriptorsAndLeavesFoldersAfterTheirContents) {
    Outside t;
    makeChain(t.root, 200);
    writeFile(t.root / "level-0" / "file", "x");
    fs::create_symlink(t.outside, t.root / "level-0" / "link");
    Folder root = Folder::openPath(t.root.string());
    // Taken with `root` already open, so the difference from `most` counts what the walk itself
    // holds.
    const std::size_t descriptors = testsupport::openDescriptors();
    std::size_t most = 0;
    std::vector<std::string> order;
    int deepest = 0;
    EXPECT_TRUE(posix::walkTree(
        root,
        [&](const Folder&, const std::string& name, const posix::EntryStatus& st, int depth) {
            most = std::max(most, testsupport::openDescriptors());
            // Entries directly in `root` have depth 1, so level-N is seen at depth N + 1 and
            // level-199 gives the 200 expected below.
            deepest = std::max(deepest, depth);
            if (st.kind == posix::EntryStatus::Kind::link) order.push_back("link " + name);
            if (st.isFile()) order.push_back("file " + name);
            // The return value tells the walk whether to go in. A link is not a folder in its own
            // status, so it gives false here.
            return st.isFolder();
        },
        [&](const Folder&, const std::string& name, int depth) {
            // Limited to the top two levels, level-0 at depth 1 and level-1 at depth 2, to keep
            // the expected list short.
            if (depth <= 2) order.push_back("left " + name);
        }));
    EXPECT_EQ(deepest, 200);
    // One descriptor held per level would come to about 200 at the bottom, well over this bound.
    EXPECT_LT(most - descriptors, std::size_t(64));
    // level-1 is left before level-0; the link is seen, not followed.
    std::vector<std::string> expected = {"left level-1", "left level-0"};
    std::vector<std::string> lefts;
    for (const auto& e : order) {
        // Only the "left" entries are compared in order. Where "file" and "link" fall relative to
        // level-1 depends on the directory listing, so those are just searched for.
        if (e.starts_with("left")) lefts.push_back(e);
    }
    EXPECT_EQ(lefts, expected);
    EXPECT_NE(std::find(order.begin(), order.end(), "link link"), order.end());
    EXPECT_NE(std::find(order.begin(), order.end(), "file file"), order.end());
    // "secret" exists only outside. The other file there is named "file", like the one inside, and
    // could not show that the link was followed.
    EXPECT_EQ(std::count_if(order.begin(), order.end(),
                            [](const std::string& e) { return e == "file secret"; }),
              0);
}

TEST(FolderTest, WalkStopsWhenAFolderItClimbsBackToWasMovedMeanwhile) {
    Outside t;
    makeChain(t.root, 80);
    fs::path level50 = t.root;
    for (int i = 0; i <= 50; ++i)
        level50 /= "level-" + std::to_string(i);
    Folder root = Folder::openPath(t.root.string());
    bool moved = false;
    const bool complete = posix::walkTree(
        root, [&](const Folder&, const std::string&, const posix::EntryStatus& st, int depth) {
            // Depth 70 is level-69, 19 levels below level-50. `moved` keeps the rename to one
            // time, since the old path is gone afterwards and a second fs::rename would throw.
            if (depth == 70 && !moved) {
                // Level 50 goes elsewhere while the walk is below it: climbing back through ".."
                // would now lead to the new place, which is not where the walk came from.
                fs::rename(level50, t.dir.path() / "moved");
                moved = true;
            }
            return st.isFolder();
        });
    // Without this, a walk that failed early for another reason would also satisfy the next check.
    EXPECT_TRUE(moved);
    EXPECT_FALSE(complete);
}

TEST(FolderTest, AFolderSwappedBeforeTheWalkGoesInIsLeftOutAndTheRestIsWalked) {
    Outside t;
    for (const char* name : {"a", "b", "c", "d", "e"})
        writeFile(t.root / name / "inside", name);
    Folder root = Folder::openPath(t.root.string());
    std::string swapped;
    std::set<std::string> top;
    std::multiset<std::string> files;
    const bool complete = posix::walkTree(
        root, [&](const Folder&, const std::string& name, const posix::EntryStatus& st, int depth) {
            if (depth == 1) {
                top.insert(name);
                // Directory order is not fixed, so whichever folder is seen first is the one
                // swapped, and the checks hold for any of the five.
                if (swapped.empty()) {
                    // Another folder takes its name between the look and the way in.
                    swapped = name;
                    // The original is moved and not deleted, so it still exists and the new folder
                    // cannot be given its inode number. `st` was read before the swap, so the
                    // callback still answers that this is a folder to enter.
                    fs::rename(t.root / name, t.dir.path() / "away");
                    writeFile(t.root / name / "planted", "planted");
                }
            }
            if (st.isFile()) files.insert(name);
            return st.isFolder();
        });
    // The walk goes on past the swapped folder but reports that it did not cover everything.
    EXPECT_FALSE(complete);
    EXPECT_EQ(top, (std::set<std::string>{"a", "b", "c", "d", "e"}));
    // The four others' files; nothing of the folder that took the name.
    EXPECT_EQ(files, (std::multiset<std::string>{"inside", "inside", "inside", "inside"}));
}

}  // namespace

namespace {

// A file a peer names is opened only when it is a plain file of this user's beneath the
// container; everything else fails at once, a pipe nobody writes to included.
TEST(PeerFile, OpensOnlyPlainFilesOfThisUserBeneathTheContainer) {
    testsupport::TempDir dir;
    const fs::path container = dir.path() / "container";
    fs::create_directories(container / "sub");
    std::ofstream(container / "sub" / "ok.txt") << "ok";
    std::ofstream(dir.path() / "outside.txt") << "outside";
    std::ofstream(container / "shared.txt") << "shared";
    // Set explicitly because the mode of a newly made file depends on the umask, which would
    // usually remove the write bits this case is about.
    fs::permissions(container / "shared.txt", fs::perms(0666), fs::perm_options::replace);
    ASSERT_EQ(::mkfifo((container / "fifo").c_str(), 0600), 0);
    // "up" leads to the container's parent, so up/outside.txt names an existing file that lies
    // outside while its text begins with the container's path.
    fs::create_symlink(dir.path(), container / "up");
    fs::create_symlink(container / "sub" / "ok.txt", container / "link.txt");
    fs::create_directory_symlink(container / "sub", container / "sublink");
    struct Case {
        const char* what;
        std::string path;
        bool opens;
    };
    // Dots are judged by where they lead: sub/../sub/./ok.txt stays beneath and opens, while
    // ../outside.txt leaves and does not. Links are refused wherever they lead, even to ok.txt
    // itself, which opens under its own name.
    const Case cases[] = {
        {"a file beneath", (container / "sub" / "ok.txt").string(), true},
        {"the same through . and ..", (container / "sub" / ".." / "sub" / "./ok.txt").string(),
         true},
        {"a pipe", (container / "fifo").string(), false},
        {"a file outside", (dir.path() / "outside.txt").string(), false},
        {"out through ..", (container / ".." / "outside.txt").string(), false},
        {"a link to outside", (container / "up" / "outside.txt").string(), false},
        {"a link to a file beneath", (container / "link.txt").string(), false},
        {"through a folder link", (container / "sublink" / "ok.txt").string(), false},
        {"writable by others", (container / "shared.txt").string(), false},
        {"a folder", (container / "sub").string(), false},
        {"the container itself", container.string(), false},
        {"relative", "sub/ok.txt", false},
        {"missing", (container / "nothing").string(), false},
        {"a device", "/dev/null", false},
        {"procfs", "/proc/self/mem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const posix::PeerFile f = posix::openPeerFile(container.string(), c.path);
        EXPECT_EQ(f.fd >= 0, c.opens) << f.refused;
        // Exactly one of the two is set: a descriptor with no reason, or a reason with no
        // descriptor.
        EXPECT_EQ(f.refused.empty(), c.opens);
        if (f.fd >= 0) {
            char buf[8];
            // The file holds "ok", so a read into the 8-byte buffer returns 2. That shows the
            // descriptor is readable and belongs to the expected file. The caller has to close it.
            EXPECT_EQ(::pread(f.fd, buf, sizeof buf, 0), 2);
            ::close(f.fd);
        }
    }
    // A container named through a link of the user's own is still the container.
    fs::create_directory_symlink(container, dir.path() / "alias");
    // Here the link is part of the container's own name and is accepted. The "sublink" case above
    // differs in that its link lies beneath the container.
    const posix::PeerFile aliased = posix::openPeerFile((dir.path() / "alias").string(),
                                                        (dir.path() / "alias/sub/ok.txt").string());
    EXPECT_GE(aliased.fd, 0) << aliased.refused;
    if (aliased.fd >= 0) ::close(aliased.fd);
}

}  // namespace
