/*
 * Exercises copying, moving, creating and removing files by URL, the listing of open files, the
 * mapping of system errors to NSCocoaErrorDomain codes and the text of UUIDs. A test that needs
 * the disk sets up a Scratch directory with write() and std::filesystem, calls platform::files,
 * then compares the returned optional with std::nullopt for success or cocoa(code) for failure.
 * read() and names() then show what is really on disk, since a failed call must also leave nothing
 * half done. Tests that take permissions away give them back before Scratch cleans up.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "platform/foundation.h"
#include "platform/uuid.h"

namespace {

namespace fs = std::filesystem;
using platform::URL;
namespace files = platform::files;

// A fresh directory removed with everything in it (platform_testing is not linked here).
struct Scratch {
    // The UUID in the name keeps tests that run at the same time out of each other's directories.
    Scratch() {
        path = fs::temp_directory_path() / ("files_test." + platform::UUID().uuidString());
        fs::create_directories(path);
    }
    ~Scratch() {
        // The error_code overload keeps the destructor from throwing. It also means a failed
        // cleanup is silent, so tests have to restore permissions themselves or the directory
        // stays behind.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    URL url(const std::string& name) const { return URL::fileURLWithPath((path / name).string()); }
    fs::path path;
};

// Parents are not made here: if the folder is missing, the stream fails without a word and nothing
// is written.
void write(const URL& url, const std::string& bytes) {
    std::ofstream(url.path(), std::ios::binary) << bytes;
}
std::string read(const URL& url) {
    std::ifstream in(url.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Sorted because directory order is not fixed. Hidden names are included, so an empty or exact
// listing also rules out leftover temporary files.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
// The expected value for a failure. Compared with an optional, it is equal only if the optional
// holds an error, so a success never passes for it.
platform::Error cocoa(std::int64_t code) {
    return platform::Error{"NSCocoaErrorDomain", code, {}};
}

TEST(FileURL, KeepsThePathAndAppendsWithOneSlash) {
    // The space stays a space: path() gives back the file system path, not a percent-encoded form.
    EXPECT_EQ(URL::fileURLWithPath("/a b/c").path(), "/a b/c");
    EXPECT_EQ(URL::fileURLWithPath("/a").appendingPathComponent("b").path(), "/a/b");
    EXPECT_EQ(URL::fileURLWithPath("/a/").appendingPathComponent("b").path(), "/a/b");
    EXPECT_EQ(URL::fileURLWithPath("/").appendingPathComponent("b").path(), "/b");
}

TEST(CopyItem, CopiesTheBytes) {
    Scratch s;
    // The length is given because the text has a zero byte in it. Without the 7 the string would
    // end after "one", and the test would not cover bytes past a zero.
    const std::string bytes("one\0two", 7);
    write(s.url("a"), bytes);
    EXPECT_EQ(files::copyItem(s.url("a"), s.url("b")), std::nullopt);
    EXPECT_EQ(read(s.url("b")), bytes);
    EXPECT_EQ(read(s.url("a")), bytes);
}

TEST(CopyItem, CopiesAFolderWithItsContents) {
    Scratch s;
    fs::create_directories(s.path / "pkg" / "inner");
    write(s.url("pkg/inner/f"), "x");
    EXPECT_EQ(files::copyItem(s.url("pkg"), s.url("copy")), std::nullopt);
    EXPECT_EQ(read(s.url("copy/inner/f")), "x");
}

TEST(CopyItem, AMissingSourceIsAReadErrorAndLeavesNothing) {
    Scratch s;
    EXPECT_EQ(files::copyItem(s.url("missing"), s.url("b")), cocoa(260));
    // A missing parent of the source counts the same as a missing source: still 260, the reading
    // code.
    EXPECT_EQ(files::copyItem(s.url("missing/deeper"), s.url("b")), cocoa(260));
    EXPECT_TRUE(names(s.path).empty());
}

TEST(CopyItem, NeverReplacesWhatIsThere) {
    Scratch s;
    write(s.url("a"), "new");
    write(s.url("b"), "old");
    // 516 is the code for a name already taken, as the table in CocoaFileError has it for writing.
    EXPECT_EQ(files::copyItem(s.url("a"), s.url("b")), cocoa(516));
    EXPECT_EQ(read(s.url("b")), "old");
}

TEST(CopyItem, ADestinationFolderThatIsMissingIsAWriteError) {
    Scratch s;
    write(s.url("a"), "x");
    // The same system error, no such file, gives 4 here and 260 for a missing source, because the
    // side that failed decides the code.
    EXPECT_EQ(files::copyItem(s.url("a"), s.url("nope/b")), cocoa(4));
    EXPECT_EQ(names(s.path), std::vector<std::string>{"a"});
}

TEST(CopyItem, AFailurePartWayLeavesNoPartialCopy) {
    Scratch s;
    // A folder holding a pipe, which has no contents to copy: the copy fails after it has begun,
    // and nothing of it stays.
    fs::create_directories(s.path / "pkg" / "inner");
    write(s.url("pkg/a"), "x");
    write(s.url("pkg/inner/b"), "y");
    ASSERT_EQ(::mkfifo((s.path / "pkg" / "inner" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(files::copyItem(s.url("pkg"), s.url("copy")), cocoa(256));
    // The listing covers the whole parent, so neither "copy" nor a temporary folder beside it may
    // remain.
    EXPECT_EQ(names(s.path), std::vector<std::string>{"pkg"});
}

TEST(CopyItem, LinksInsideAFolderAreCopiedAsLinksAndTheSourceItselfIsFollowed) {
    Scratch s;
    fs::create_directories(s.path / "pkg");
    write(s.url("outside"), "not to be read");
    fs::create_symlink(s.path / "outside", s.path / "pkg" / "link");
    // The target is relative and does not exist. A copy that tried to follow this link would fail,
    // and one that rewrote it would change the text "gone".
    fs::create_symlink("gone", s.path / "pkg" / "dangling");
    fs::create_symlink(s.path / "pkg", s.path / "pkg link");
    fs::create_symlink(s.path / "outside", s.path / "file link");

    EXPECT_EQ(files::copyItem(s.url("pkg"), s.url("copy")), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(s.path / "copy" / "link"));
    // The link's text is carried over unchanged, so the copied link still points to the file
    // beside the original folder.
    EXPECT_EQ(fs::read_symlink(s.path / "copy" / "link"), s.path / "outside");
    EXPECT_TRUE(fs::is_symlink(s.path / "copy" / "dangling"));
    EXPECT_EQ(fs::read_symlink(s.path / "copy" / "dangling"), "gone");

    // The source is itself a link here, and the result is a real folder. The link inside it is
    // still copied as a link, so following applies to the name passed in and not to what is found
    // below.
    EXPECT_EQ(files::copyItem(s.url("pkg link"), s.url("copy 2")), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(s.path / "copy 2"));
    EXPECT_TRUE(fs::is_symlink(s.path / "copy 2" / "link"));
    EXPECT_EQ(files::copyItem(s.url("file link"), s.url("copy 3")), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(s.path / "copy 3"));
    EXPECT_EQ(read(s.url("copy 3")), "not to be read");
}

TEST(CopyItem, AReadOnlyFolderIsCopiedWithItsContentsAndItsPermissions) {
    Scratch s;
    fs::create_directories(s.path / "pkg" / "inner");
    write(s.url("pkg/inner/f"), "x");
    // Mode 0500 has no write bit. For an ordinary user, a copy that gave a new folder its final
    // mode before filling it could not create anything inside, so the mode has to come last.
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec;
    fs::permissions(s.path / "pkg" / "inner", readOnly);
    fs::permissions(s.path / "pkg", readOnly);
    EXPECT_EQ(files::copyItem(s.url("pkg"), s.url("copy")), std::nullopt);
    EXPECT_EQ(read(s.url("copy/inner/f")), "x");
    EXPECT_EQ(fs::status(s.path / "copy").permissions(), readOnly);
    EXPECT_EQ(fs::status(s.path / "copy" / "inner").permissions(), readOnly);
    // Entries cannot be removed from a folder without write permission, so both trees need it back
    // before Scratch deletes them.
    for (const char* folder : {"pkg", "pkg/inner", "copy", "copy/inner"})
        fs::permissions(s.path / folder, fs::perms::owner_all);
}

TEST(CopyItem, ASourceThatCannotBeReadIsAReadErrorAndLeavesNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not hold for root";
    // What cannot be read: the file itself, a file inside the folder, a folder inside it.
    for (const char* unreadable : {"file", "pkg/f", "pkg/inner"}) {
        // A new directory per round, so the permissions taken away in one case cannot affect the
        // next.
        Scratch s;
        write(s.url("file"), "x");
        fs::create_directories(s.path / "pkg" / "inner");
        write(s.url("pkg/f"), "y");
        fs::permissions(s.path / unreadable, fs::perms::none);
        // The std::string makes this a comparison of text and not of pointers. For the two entries
        // inside "pkg" the whole folder is copied, so the failure comes from something found on
        // the way.
        const std::string source = unreadable == std::string("file") ? "file" : "pkg";
        EXPECT_EQ(files::copyItem(s.url(source), s.url("copy")), cocoa(257)) << unreadable;
        // symlink_status looks at the name itself, so even a dangling link left at "copy" would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.path / "copy"))) << unreadable;
        fs::permissions(s.path / unreadable, fs::perms::owner_all);
    }
}

TEST(CreateDirectory, MakesParentsAndAcceptsAnExistingDirectory) {
    Scratch s;
    EXPECT_EQ(files::createDirectory(s.url("a/b/c"), true), std::nullopt);
    EXPECT_TRUE(fs::is_directory(s.path / "a" / "b" / "c"));
    // With true, an existing folder is a success, so callers can repeat the call.
    EXPECT_EQ(files::createDirectory(s.url("a/b/c"), true), std::nullopt);
    // With false, just the last folder may be made: the missing "x" gives 4, and "a", which exists
    // from the calls above, gives 516.
    EXPECT_EQ(files::createDirectory(s.url("x/y"), false), cocoa(4));
    EXPECT_EQ(files::createDirectory(s.url("a"), false), cocoa(516));
}

// The staging folder is made in the group container: private like it, whatever the umask, while
// folders elsewhere follow the umask as usual.
TEST(CreateDirectory, FoldersMadeInAGroupContainerArePrivateWhateverTheUmask) {
    Scratch s;
    const char* entitlements = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>com.apple.security.application-groups</key>
<array><string>group.com.quorvane.drive</string></array></dict></plist>)";
    // At umask 0 a folder made the usual way gets 0777, so 0700 shows that the mode was chosen and
    // not left to the environment.
    const mode_t previous = ::umask(0);
    platform::FileManager fm(platform::Bundle::fromPropertyLists("", entitlements), s.path / "c");
    auto container =
        fm.containerURLForSecurityApplicationGroupIdentifier("group.com.quorvane.drive");
    ASSERT_TRUE(container);
    const URL stage =
        URL::fileURLWithPath((*container / "Provider" / "personal" / "stage").string());
    EXPECT_EQ(files::createDirectory(stage, true), std::nullopt);
    EXPECT_EQ(files::createDirectory(s.url("public/folder"), true), std::nullopt);
    ::umask(previous);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type. If lstat fails, the zeroed struct gives 0, which matches neither expected mode.
        return st.st_mode & 07777;
    };
    // Goes up from "stage" through "personal", "Provider" and the container to "c", so each folder
    // made on the way is checked. It stops before the directory that Scratch made.
    for (fs::path p = stage.path(); p != s.path; p = p.parent_path())
        EXPECT_EQ(mode(p), 0700u) << p;
    EXPECT_EQ(mode(s.path / "public" / "folder"), 0777u);
}

TEST(CreateDirectory, AFileInTheWayIsAnError) {
    Scratch s;
    write(s.url("f"), "x");
    auto inTheWay = files::createDirectory(s.url("f"), true);
    auto under = files::createDirectory(s.url("f/sub"), true);
    ASSERT_TRUE(inTheWay);
    ASSERT_TRUE(under);
    // Only the domain is checked; the exact code for these two cases is left open.
    EXPECT_EQ(inTheWay->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(under->domain, "NSCocoaErrorDomain");
    EXPECT_TRUE(fs::is_regular_file(s.path / "f"));
}

TEST(MoveItem, RenamesFilesAndFoldersButNeverReplacesOrInventsOne) {
    Scratch s;
    write(s.url("f"), "bytes");
    fs::create_directories(s.path / "d" / "e");
    EXPECT_EQ(files::moveItem(s.url("f"), s.url("g")), std::nullopt);
    EXPECT_EQ(files::moveItem(s.url("d"), s.url("h")), std::nullopt);
    EXPECT_EQ(names(s.path), (std::vector<std::string>{"g", "h"}));
    EXPECT_EQ(read(s.url("g")), "bytes");
    EXPECT_TRUE(fs::is_directory(s.path / "h" / "e"));

    write(s.url("other"), "old");
    EXPECT_EQ(files::moveItem(s.url("g"), s.url("other")), cocoa(516));
    EXPECT_EQ(read(s.url("other")), "old");
    EXPECT_EQ(read(s.url("g")), "bytes");
    // A missing source is 4 here although copyItem gives 260 for it: a move reports its errors as
    // writing.
    EXPECT_EQ(files::moveItem(s.url("missing"), s.url("x")), cocoa(4));
    EXPECT_EQ(names(s.path), (std::vector<std::string>{"g", "h", "other"}));
}

TEST(FilesOpenIn, NamesOnlyWhatThisProcessHoldsOpenInTheFolder) {
    Scratch s;
    fs::create_directories(s.path / "sub");
    write(s.url("closed"), "x");
    const URL folderURL = URL::fileURLWithPath(s.path.string());
    EXPECT_EQ(files::filesOpenIn(folderURL), std::vector<std::string>{});
    {
        // The three streams stay open until the end of this block. "deeper" lies in a subfolder
        // and is absent from the expected lists, so just the folder's direct entries count.
        std::ofstream open1(s.path / "open1");
        std::ofstream open2(s.path / "open2");
        std::ofstream deeper(s.path / "sub" / "deeper");
        // Expected names start with the canonical folder, because the result gives resolved paths
        // even if the temporary directory is reached through a link.
        const std::string folder = fs::canonical(s.path).string();
        EXPECT_EQ(files::filesOpenIn(folderURL),
                  (std::vector<std::string>{folder + "/open1", folder + "/open2"}));
        EXPECT_EQ(files::filesOpenIn(URL::fileURLWithPath(folder + "/")),
                  (std::vector<std::string>{folder + "/open1", folder + "/open2"}))
            << "with a trailing slash";
    }
    EXPECT_EQ(files::filesOpenIn(folderURL), std::vector<std::string>{}) << "closed again";
    // A folder that does not exist gives an empty list, the same answer as a folder with nothing
    // open.
    EXPECT_EQ(files::filesOpenIn(s.url("missing")), std::vector<std::string>{});
}

TEST(RemoveItem, RemovesFilesAndFoldersAndReportsWhatIsMissing) {
    Scratch s;
    write(s.url("f"), "x");
    fs::create_directories(s.path / "d" / "e");
    EXPECT_EQ(files::removeItem(s.url("f")), std::nullopt);
    EXPECT_EQ(files::removeItem(s.url("d")), std::nullopt);
    EXPECT_TRUE(names(s.path).empty());
    // Removing something already gone is an error here, so a caller that does not mind has to
    // accept code 4.
    EXPECT_EQ(files::removeItem(s.url("f")), cocoa(4));
}

TEST(CocoaFileError, MapsSystemErrorsByDirection) {
    // One system error with its code for each direction. Where a direction has no code of its own,
    // the general one stands in: file_exists and no_space_on_device both give 256 for reading, and
    // io_error gives 512 for writing.
    struct Case {
        std::errc errc;
        std::int64_t reading, writing;
    };
    const Case cases[] = {
        {std::errc::no_such_file_or_directory, 260, 4},
        {std::errc::permission_denied, 257, 513},
        {std::errc::operation_not_permitted, 257, 513},
        {std::errc::file_exists, 256, 516},
        {std::errc::no_space_on_device, 256, 640},
        {std::errc::read_only_file_system, 256, 642},
        {std::errc::io_error, 256, 512},
    };
    for (const auto& c : cases) {
        const auto code = std::make_error_code(c.errc);
        EXPECT_EQ(platform::cocoaFileError(code, true), cocoa(c.reading)) << code.message();
        EXPECT_EQ(platform::cocoaFileError(code, false), cocoa(c.writing)) << code.message();
    }
    // EDQUOT has no std::errc name, so it is built from the raw number in system_category, where
    // the cases above use generic_category. A full quota gives the same 640 as a full disk.
    EXPECT_EQ(platform::cocoaFileError(std::error_code(EDQUOT, std::system_category()), false),
              cocoa(640));
}

TEST(UUIDText, IsUpperCaseStandardFormAndNewEachTime) {
    // The third group starts with 4, the version for random UUIDs, and the fourth with 8, 9, A or
    // B, the standard variant. Lower-case digits do not match.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = platform::UUID().uuidString();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
