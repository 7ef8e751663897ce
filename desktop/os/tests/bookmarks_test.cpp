// The GTK bookmarks file the mount adds its folder to: the user's other lines kept byte for byte,
// only our exact line removed, nothing written through a link or into a folder others can change.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "bookmarks.h"

namespace {

namespace fs = std::filesystem;
using qeldrive::addBookmark;
using qeldrive::fileUri;
using qeldrive::removeBookmark;

// Gives the bytes unchanged. A file that is missing or cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held; its folder must exist. The stream is a temporary, so the text is
// flushed and the file closed before the next statement runs.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own folder under /tmp. The config folder is named but not made, so a test
// starts without a bookmarks file or its parents unless it creates them.
class Bookmarks : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to a literal: mkdtemp writes the name it chose over the X
        // characters, and dir is taken from it afterwards.
        char pattern[] = "/tmp/qeldrive-bookmarks.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        config = dir / "config";
        file = config / "gtk-3.0" / "bookmarks";
    }
    void TearDown() override {
        // The error codes keep cleanup from throwing when a test never made the config folder.
        // Owner permissions come back first so that remove_all can enter it.
        std::error_code ec;
        fs::permissions(config, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    fs::path dir, config, file;
    const fs::path drive = "/home/u/Qel Drive";
    // The exact line that is added and removed: the space is %20 in the address but stays a space
    // in the label.
    const std::string ours = "file:///home/u/Qel%20Drive Qel Drive\n";
};

TEST_F(Bookmarks, FileUriEscapesAllButThePlainCharacters) {
    EXPECT_EQ(fileUri("/home/u/Qel Drive"), "file:///home/u/Qel%20Drive");
    // Escaping works on bytes: the two bytes of the accented letter become %C3%A9, in upper-case
    // hex, while the slashes stay.
    EXPECT_EQ(fileUri("/h/a%b#c?d\xc3\xa9~x_y-z.w"), "file:///h/a%25b%23c%3Fd%C3%A9~x_y-z.w");
}

TEST_F(Bookmarks, TheSidebarListsMountsInTheHomeFolderByThemselves) {
    // Folders compare by whole path components: /home/user2/x starts with the text /home/u but is
    // not inside it. The row with .. starts inside the home folder and leads out to /home/v/x.
    const struct {
        const char* folder;
        bool shown;
    } cases[] = {
        {"/home/u/Qel Drive", true},  {"/home/u/a/b", true},
        {"/home/u", false},           {"/home/user2/x", false},
        {"/home/u/.hidden/x", false}, {"/media/u/x", true},
        {"/run/media/u/x", true},     {"/mnt/x", false},
        {"/home/u/../v/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qeldrive::sidebarShowsMountAt(c.folder, "/home/u"), c.shown) << c.folder;
    EXPECT_FALSE(qeldrive::sidebarShowsMountAt("/x", "/")) << "a home of / holds no mount";
    EXPECT_TRUE(qeldrive::sidebarShowsMountAt("/home/u/x", "/home/u/"));
}

TEST_F(Bookmarks, MadeWhenMissingPrivateAndAddedOnce) {
    // An empty optional means success; a refusal returns a value.
    EXPECT_EQ(addBookmark(file, drive, "Qel Drive"), std::nullopt);
    EXPECT_EQ(read(file), ours);
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits. SetUp did not make this folder, so the mode is the one
    // addBookmark gave it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(addBookmark(file, drive, "Qel Drive"), std::nullopt);
    EXPECT_EQ(read(file), ours) << "added twice";
    EXPECT_EQ(removeBookmark(file, drive, "Qel Drive"), std::nullopt);
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(removeBookmark(file, drive, "Qel Drive"), std::nullopt) << "nothing left to remove";
}

TEST_F(Bookmarks, TheUsersOtherLinesStayAsTheyWere) {
    fs::create_directories(file.parent_path());
    // The same folder under a label of the user's is the user's line, not ours.
    const std::string before =
        "file:///home/u/Documents\nsftp://host/x Work\nfile:///home/u/Qel%20Drive Mine\n"
        "file:///home/u/Music";
    // The last line has no line feed. Adding must supply one, or our line would run into the Music
    // line; removal then leaves it there, hence the extra line feed expected after both calls.
    write(file, before);
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(addBookmark(file, drive, "Qel Drive"), std::nullopt);
    EXPECT_EQ(read(file), before + "\n" + ours);
    EXPECT_EQ(removeBookmark(file, drive, "Qel Drive"), std::nullopt);
    EXPECT_EQ(read(file), before + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Adding and removing have both rewritten the file by now, so neither may fall back to a
    // default mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Bookmarks, NothingIsWrittenThroughALinkOrWhereOthersCanWrite) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    write(elsewhere / "bookmarks", "file:///victim\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"the bookmarks file is a link",
         [&] {
             fs::create_directories(file.parent_path());
             fs::create_symlink(elsewhere / "bookmarks", file);
         }},
        {"gtk-3.0 is a link",
         [&] {
             fs::create_directories(config);
             fs::create_directory_symlink(elsewhere, file.parent_path());
         }},
        {"the config folder is writable by others",
         [&] {
             // Here gtk-3.0 itself is not opened up, just the folder above it, so looking at the
             // direct parent alone would miss this case.
             fs::create_directories(file.parent_path());
             ::chmod(config.c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::permissions(config, fs::perms::owner_all, ec);
        // Clears what the previous case planted. remove_all deletes a link itself and does not
        // follow it, so the file in elsewhere survives from case to case.
        fs::remove_all(config, ec);
        c.plant();
        EXPECT_NE(addBookmark(file, drive, "Qel Drive"), std::nullopt);
        EXPECT_NE(removeBookmark(file, drive, "Qel Drive"), std::nullopt);
        EXPECT_EQ(read(elsewhere / "bookmarks"), "file:///victim\n");
        // Still one entry: no new or temporary file was made through the link either.
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }
}

}  // namespace
