/*
 * Exercises property list parsing, group container lookup and the search for programs along PATH.
 * Bundles are built either from two strings, info first and entitlements second, or from a folder
 * whose Contents the test has written. A FileManager takes such a bundle and a root folder, and
 * the bundle's entitlements decide which groups it gives a folder for. Tests that touch the disk
 * work beneath the folder of the TempRoot fixture. Group placements and PATH belong to the whole
 * process, so the tests that change them put them back at their end.
 */
#include "platform/foundation.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/signals.h"

namespace {

using platform::Bundle;
using platform::FileManager;
using platform::PropertyValue;

// One value of each of four types, so a lookup that turned everything into text would show. List
// is empty and still has to read as an array, not as a missing key.
const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>QelDriveAppGroup</key><string>group.com.quorvane.drive</string>
<key>Count</key><integer>7</integer>
<key>Flag</key><true/>
<key>List</key><array/>
</dict></plist>)";

const char* kEntitlements = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.apple.security.application-groups</key>
<array><string>group.com.quorvane.drive</string><string>group.other</string></array>
</dict></plist>)";

class TempRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
        // writable buffer; pattern holds the real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "qdp-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

TEST(Bundle, InfoValuesKeepTheirType) {
    Bundle b = Bundle::fromPropertyLists(kInfo, kEntitlements);
    auto group = b.objectForInfoDictionaryKey("QelDriveAppGroup");
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->isString());
    EXPECT_EQ(group->string, "group.com.quorvane.drive");

    auto count = b.objectForInfoDictionaryKey("Count");
    ASSERT_TRUE(count);
    EXPECT_FALSE(count->isString());
    EXPECT_EQ(count->type, PropertyValue::Type::integer);
    EXPECT_EQ(count->integer, 7);
    EXPECT_EQ(b.objectForInfoDictionaryKey("Flag")->type, PropertyValue::Type::boolean);
    EXPECT_EQ(b.objectForInfoDictionaryKey("List")->type, PropertyValue::Type::array);
    EXPECT_FALSE(b.objectForInfoDictionaryKey("Missing"));
    EXPECT_FALSE(b.objectForInfoDictionaryKey("qeldriveappgroup")) << "keys are case-sensitive";
}

// Arrays and dictionaries hand out what they hold, as NSArray and NSDictionary do; nesting deeper
// than is kept leaves the innermost ones empty rather than taking the stack.
TEST(Bundle, ArraysAndDictionariesKeepWhatTheyHold) {
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<array>";
    deep += "<string>bottom</string>";
    for (int i = 0; i < 100; ++i)
        deep += "</array>";
    const std::string info = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>NSExtension</key><dict>
  <key>Actions</key><array>
    <dict><key>Name</key><string>first</string><key>On</key><true/></dict>
    <string>second</string>
  </array>
  <key>Deep</key>)" + deep + R"(
</dict></dict></plist>)";
    Bundle b = Bundle::fromPropertyLists(info, kEntitlements);
    auto extension = b.objectForInfoDictionaryKey("NSExtension");
    ASSERT_TRUE(extension);
    ASSERT_EQ(extension->type, PropertyValue::Type::dictionary);
    const PropertyValue* actions = extension->find("Actions");
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->items.size(), 2u);
    const PropertyValue* name = actions->items[0].find("Name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->string, "first");
    EXPECT_TRUE(actions->items[0].find("On")->boolean);
    EXPECT_FALSE(actions->items[0].find("name")) << "keys are case-sensitive";
    EXPECT_EQ(actions->items[1].string, "second");
    EXPECT_FALSE(extension->find("Missing"));

    // Follows the first item down and counts the arrays that still hold something. Kept whole, the
    // nesting would count 100, the innermost array holding the string, so a result below 100 shows
    // that it was cut. A missing Deep gives 0 and fails the lower bound.
    int levels = 0;
    for (const PropertyValue* v = extension->find("Deep"); v && !v->items.empty();
         v = &v->items.front())
        ++levels;
    EXPECT_GT(levels, 5);
    EXPECT_LT(levels, 100);
}

TEST(Bundle, PrincipalClassComesFromTheExtensionDictionaryFirst) {
    // The first two cases swap the keys, as their order in the file must not matter. A number as
    // the class name gives an empty name, and the extension's key counts only inside NSExtension,
    // not at the top level.
    const struct {
        const char* dict;
        const char* expected;
    } cases[] = {
        {"<key>NSExtension</key><dict><key>NSExtensionPrincipalClass</key><string>FinderSync"
         "</string></dict><key>NSPrincipalClass</key><string>Other</string>",
         "FinderSync"},
        {"<key>NSPrincipalClass</key><string>Other</string><key>NSExtension</key><dict><key>"
         "NSExtensionPrincipalClass</key><string>FinderSync</string></dict>",
         "FinderSync"},
        {"<key>NSPrincipalClass</key><string>Other</string>", "Other"},
        {"<key>NSExtension</key><dict><key>NSExtensionPrincipalClass</key><integer>1</integer>"
         "</dict>",
         ""},
        {"<key>NSExtensionPrincipalClass</key><string>NotNested</string>", ""},
    };
    for (const auto& c : cases) {
        const std::string info =
            std::string("<plist version=\"1.0\"><dict>") + c.dict + "</dict></plist>";
        EXPECT_EQ(Bundle::fromPropertyLists(info, "").principalClassName(), c.expected) << c.dict;
    }
}

TEST_F(TempRoot, ABundleThatCannotBeLoadedSaysWhyAndHasNoPrincipalClass) {
    // Four ways to fail: no executable named, a name that leads out of the bundle, a name with no
    // file behind it, and a file that is not code.
    const struct {
        const char* executableEntry;
        const char* file;  // written under Contents/MacOS, when not null
    } cases[] = {
        {"", nullptr},
        {"<key>CFBundleExecutable</key><string>../../evil</string>", nullptr},
        {"<key>CFBundleExecutable</key><string>Missing</string>", nullptr},
        {"<key>CFBundleExecutable</key><string>NotCode</string>", "NotCode"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty bundle folder, so no file of an earlier case is left to
        // be loaded.
        std::filesystem::remove_all(root / "B.appex");
        std::filesystem::create_directories(root / "B.appex/Contents/MacOS");
        // The stream is a temporary that closes at the end of the statement, so the whole text is
        // written out before atPath reads it. NSPrincipalClass is there in every case: a null
        // principalClass below comes from the failed load, not from a missing name.
        std::ofstream(root / "B.appex/Contents/Info.plist")
            << "<plist version=\"1.0\"><dict>" << c.executableEntry
            << "<key>NSPrincipalClass</key><string>FinderSync</string></dict></plist>";
        if (c.file) std::ofstream(root / "B.appex/Contents/MacOS" / c.file) << "text, not code";
        Bundle b = Bundle::atPath(root / "B.appex");
        auto why = b.load();
        EXPECT_TRUE(why && !why->empty()) << c.executableEntry;
        EXPECT_FALSE(b.isLoaded());
        EXPECT_EQ(b.principalClass(), nullptr);
    }
}

TEST(Bundle, BrokenOrEmptyPropertyListsReadAsEmpty) {
    // The same text serves as info and as entitlements. The last one breaks off inside the
    // dictionary, after a key without a value.
    for (const char* text : {"", "not a plist", "<plist><dict><key>x</key>"}) {
        Bundle b = Bundle::fromPropertyLists(text, text);
        EXPECT_FALSE(b.objectForInfoDictionaryKey("QelDriveAppGroup")) << text;
        EXPECT_TRUE(b.applicationGroups().empty()) << text;
    }
}

TEST_F(TempRoot, BundleReadsBinaryInfoPlistFromItsFolder) {
    // Write the Info.plist in binary form, as a signed bundle usually carries it.
    plist_t dict = nullptr;
    plist_from_memory(kInfo, static_cast<uint32_t>(strlen(kInfo)), &dict);
    ASSERT_NE(dict, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    // plist_to_bin allocates the buffer itself: it is no part of dict, which can be freed first,
    // and is released with free once written.
    plist_to_bin(dict, &bin, &length);
    plist_free(dict);
    std::filesystem::create_directories(root / "X.appex" / "Contents");
    std::ofstream(root / "X.appex" / "Contents" / "Info.plist", std::ios::binary)
        .write(bin, length);
    free(bin);
    std::ofstream(root / "X.appex" / "Contents" / "Entitlements.plist") << kEntitlements;

    Bundle b = Bundle::atPath(root / "X.appex");
    EXPECT_EQ(b.bundlePath(), root / "X.appex");
    EXPECT_EQ(b.objectForInfoDictionaryKey("QelDriveAppGroup")->string, "group.com.quorvane.drive");
    EXPECT_EQ(b.applicationGroups(),
              (std::vector<std::string>{"group.com.quorvane.drive", "group.other"}));
}

TEST_F(TempRoot, ContainersOnlyForEntitledGroups) {
    FileManager fm(Bundle::fromPropertyLists(kInfo, kEntitlements), root);
    auto dir = fm.containerURLForSecurityApplicationGroupIdentifier("group.com.quorvane.drive");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root / "group.com.quorvane.drive");
    EXPECT_TRUE(std::filesystem::is_directory(*dir));

    EXPECT_FALSE(fm.containerURLForSecurityApplicationGroupIdentifier("group.not.listed"));
    EXPECT_FALSE(fm.containerURLForSecurityApplicationGroupIdentifier(""));
    // The folder exists by now from the first lookup and the root is the same, so what refuses
    // here is the bundle's lack of the entitlement.
    EXPECT_FALSE(FileManager(Bundle(), root)
                     .containerURLForSecurityApplicationGroupIdentifier("group.com.quorvane.drive"))
        << "a bundle without entitlements has no containers";
}

TEST_F(TempRoot, AGroupContainerPlacedElsewhereIsStillOnlyForEntitledGroups) {
    const std::filesystem::path placed = root / "elsewhere" / "container";
    // Placements are set without a FileManager and hold for one made later. The second is for a
    // group the bundle does not list, and must not open it.
    platform::setGroupContainerDirectory("group.com.quorvane.drive", placed);
    platform::setGroupContainerDirectory("group.not.listed", root / "other");
    FileManager fm(Bundle::fromPropertyLists(kInfo, kEntitlements), root);
    EXPECT_EQ(fm.containerURLForSecurityApplicationGroupIdentifier("group.com.quorvane.drive"),
              placed);
    EXPECT_TRUE(std::filesystem::is_directory(placed));
    EXPECT_FALSE(fm.containerURLForSecurityApplicationGroupIdentifier("group.not.listed"));

    // An empty path takes the placement away. The same fm then answers with the folder under its
    // root, so a placement is looked up at each call, not fixed at construction. Without this
    // reset later tests in the process would find the old placements.
    platform::setGroupContainerDirectory("group.com.quorvane.drive", {});
    platform::setGroupContainerDirectory("group.not.listed", {});
    EXPECT_EQ(fm.containerURLForSecurityApplicationGroupIdentifier("group.com.quorvane.drive"),
              root / "group.com.quorvane.drive");
}

// A program found by name is the first runnable file of that name along PATH, as running it by
// name would start it; files that cannot be run, folders and missing names are passed over.
TEST_F(TempRoot, FindProgramFollowsPathInOrder) {
    namespace fs = std::filesystem;
    // Permissions are set after the file is written and replace its mode, so the umask has no say
    // in which files are runnable.
    const auto make = [&](const fs::path& file, fs::perms perms) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, perms);
    };
    const fs::perms runnable = fs::perms::owner_all;
    const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
    // a/tool comes first but cannot be run. b/tool is a folder, which normally carries execute
    // bits, so testing those bits alone would accept it. c and d both qualify, and the earlier one
    // has to win.
    make(root / "a" / "tool", plain);
    fs::create_directories(root / "b" / "tool");
    make(root / "c" / "tool", runnable);
    make(root / "d" / "tool", runnable);
    make(root / "a" / "only-here", runnable);

    // The text is copied before setenv, which may invalidate the pointer getenv returned. From
    // there on saved only tells whether PATH was set at all.
    const char* saved = std::getenv("PATH");
    const std::string before = saved ? saved : "";
    // The doubled colon makes an empty entry between a and b, which the search has to get past.
    const std::string path = (root / "a").string() + "::" + (root / "b").string() + ":" +
                             (root / "c").string() + ":" + (root / "d").string();
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    const std::vector<Case> cases = {
        {"tool", root / "c" / "tool"},  // a's is not runnable, b's is a folder
        {"only-here", root / "a" / "only-here"},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {(root / "d" / "tool").string(), root / "d" / "tool"},  // a path is taken as it is
        {(root / "a" / "tool").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::findProgram(c.name), c.found);
    }
    // Without PATH a bare name finds nothing, even though c/tool still exists.
    ASSERT_EQ(unsetenv("PATH"), 0);
    EXPECT_EQ(platform::findProgram("tool"), std::nullopt);
    if (saved) {
        setenv("PATH", before.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

}  // namespace
