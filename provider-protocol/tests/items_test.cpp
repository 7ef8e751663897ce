/*
 * Checks how a WireItem from the host becomes the traits, capabilities and identifiers of an item.
 * Most tests start from the plain file that item() builds, change a few fields and compare the
 * result of traits(); the rest call the small functions directly, mostly with tables. The layout
 * of the metadata version is pinned byte by byte, because stored versions are compared with later
 * ones.
 */
#include "providerkit/items.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace providerkit {

// GoogleTest finds this through the namespace of CapabilitySet, so it must stay outside the
// unnamed namespace below. A set prints as "{ reading deleting }".
void PrintTo(const CapabilitySet& set, std::ostream* os) {
    *os << "{";
    for (Capability c : set.members())
        *os << " " << rawValue(c);
    *os << " }";
}

namespace {

using namespace std::string_literals;
using enum Capability;

// The baseline has no parent, revision, time or upload error, and is neither pinned nor uploaded.
// Several expectations below, such as the flag bytes in MetadataVersionLayout, depend on that.
WireItem item(std::string id = "f1", std::string kind = "file") {
    WireItem w;
    w.id = std::move(id);
    w.name = "a";
    w.kind = std::move(kind);
    w.version = 1;
    return w;
}

TEST(Capability, RawValuesRoundTripInDeclarationOrder) {
    const char* expected[] = {"reading",  "writing",        "reparenting",       "renaming",
                              "deleting", "addingSubItems", "contentEnumerating"};
    // Stops the test before the loop could index past the end of expected.
    ASSERT_EQ(std::size(expected), allCapabilities.size());
    for (std::size_t i = 0; i < allCapabilities.size(); ++i) {
        EXPECT_EQ(rawValue(allCapabilities[i]), expected[i]);
        EXPECT_EQ(capability(expected[i]), allCapabilities[i]);
    }
    EXPECT_FALSE(capability("Reading"));
}

// The set is built with a duplicate and out of order, so the size of 2 shows the duplicate is
// dropped and members() shows the order comes from allCapabilities, not from insertion.
TEST(CapabilitySet, HoldsEachCaseOnceAndListsInDeclarationOrder) {
    CapabilitySet s{deleting, reading, deleting};
    EXPECT_EQ(s.size(), 2u);
    EXPECT_TRUE(s.contains(reading));
    EXPECT_FALSE(s.contains(writing));
    EXPECT_EQ(s.members(), (std::vector<Capability>{reading, deleting}));
    EXPECT_EQ(s, (CapabilitySet{reading, deleting}));
    EXPECT_TRUE(CapabilitySet{}.empty());
}

// The rows cover all eight combinations of the three flags, so a changed rule shows up whichever
// branch it is in.
TEST(Capabilities, ByKindPlaceAndWritability) {
    struct Case {
        bool folder, root, writable;
        CapabilitySet expected;
    };
    const CapabilitySet writableFile{reading, writing, renaming, reparenting, deleting};
    const Case table[] = {
        {false, false, false, {reading}},
        {false, true, false, {reading}},
        {false, false, true, writableFile},
        {false, true, true, writableFile},  // the root flag means nothing for a file
        {true, false, false, {reading, contentEnumerating}},
        {true, true, false, {reading, contentEnumerating}},
        {true, true, true, {reading, contentEnumerating, addingSubItems}},
        {true,
         false,
         true,
         {reading, contentEnumerating, addingSubItems, renaming, reparenting, deleting}},
    };
    for (const Case& c : table) {
        EXPECT_EQ(capabilities(c.folder, c.root, c.writable), c.expected)
            << "folder " << c.folder << " root " << c.root << " writable " << c.writable;
    }
}

// Compares with capabilities() itself, since the sets are checked above; what counts here is which
// flags traits() derives from the item.
TEST(Traits, CapabilitiesFollowTheWireItem) {
    EXPECT_EQ(traits(item("root", "folder"), true).capabilities, capabilities(true, true, true));
    EXPECT_EQ(traits(item("root", "file"), true).capabilities, capabilities(false, true, true));
    // The kind is compared exactly: "Folder" with a capital is no folder and gets the capabilities
    // of a file.
    EXPECT_EQ(traits(item("d", "Folder"), true).capabilities, capabilities(false, false, true));
    EXPECT_EQ(traits(item("d", "folder"), false).capabilities, capabilities(true, false, false));
}

TEST(Traits, MetadataVersionLayout) {
    WireItem w = item();
    w.pinned = true;
    // Eleven bytes: version 1 in eight, the name "a", then pinned as 1 and uploaded as 0. The s
    // suffix keeps the zero bytes, at which a plain C string would end. The literal is split
    // before "a" because 'a' is a hex digit and would otherwise be read as part of the \x01
    // escape.
    EXPECT_EQ(traits(w, true).metadataVersion,
              "\0\0\0\0\0\0\0\x01"s
              "a\x01\x00"s);

    // Big-endian version, then name, parent, the two flags and the upload error.
    w.version = 0x0102030405060708;
    w.name = "n";
    w.parentId = "p";
    w.pinned = false;
    w.uploaded = true;
    w.uploadError = "quota";
    EXPECT_EQ(traits(w, true).metadataVersion, "\x01\x02\x03\x04\x05\x06\x07\x08np\x00\x01quota"s);

    // A negative version is written as its two's complement bits, so -2 is seven 0xFF bytes and
    // 0xFE. The unset parent and error add no bytes, not even a separator.
    w.version = -2;
    w.parentId.reset();
    w.uploadError.reset();
    EXPECT_EQ(traits(w, true).metadataVersion, "\xff\xff\xff\xff\xff\xff\xff\xfen\x00\x01"s);
}

TEST(Traits, ContentVersionIsTheRevisionOrAKindDefault) {
    EXPECT_EQ(traits(item("f", "file"), true).contentVersion, "empty");
    // An unknown kind such as "symlink" counts as a file, since only "folder" is special.
    EXPECT_EQ(traits(item("f", "symlink"), true).contentVersion, "empty");
    EXPECT_EQ(traits(item("d", "folder"), true).contentVersion, "folder");
    WireItem w = item();
    w.revision = "r-9";
    EXPECT_EQ(traits(w, true).contentVersion, "r-9");
    // Only a missing revision gets the default. One that is set but empty is kept as it is.
    w.revision = "";
    EXPECT_EQ(traits(w, true).contentVersion, "");
}

// Guards the split between the two versions: a new revision must leave the metadata version alone,
// and a rename must leave the content version alone. A size change by itself shows in neither.
TEST(Traits, EachVersionHalfChangesOnlyWithItsOwnFields) {
    const WireItem base = item();
    const ItemTraits before = traits(base, true);
    struct Change {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*apply)(WireItem&);
        bool metadata, content;
    };
    const Change changes[] = {
        {"pinned", [](WireItem& w) { w.pinned = true; }, true, false},
        {"uploaded", [](WireItem& w) { w.uploaded = true; }, true, false},
        {"version", [](WireItem& w) { w.version = 2; }, true, false},
        {"name", [](WireItem& w) { w.name = "b"; }, true, false},
        {"parent", [](WireItem& w) { w.parentId = "d"; }, true, false},
        {"uploadError", [](WireItem& w) { w.uploadError = "offline"; }, true, false},
        {"revision", [](WireItem& w) { w.revision = "r"; }, false, true},
        {"size", [](WireItem& w) { w.size = 5; }, false, false},
    };
    for (const Change& c : changes) {
        // Each change is applied to a fresh copy, so the rows do not add up.
        WireItem w = base;
        c.apply(w);
        const ItemTraits after = traits(w, true);
        EXPECT_EQ(after.metadataVersion != before.metadataVersion, c.metadata) << c.what;
        EXPECT_EQ(after.contentVersion != before.contentVersion, c.content) << c.what;
    }
}

TEST(Traits, ModifiedFromMillisecondsAndKeepDownloadedFromPinned) {
    WireItem w = item();
    EXPECT_FALSE(traits(w, true).modified);
    w.modifiedMs = 1500;
    w.pinned = true;
    const ItemTraits t = traits(w, true);
    // Must hold before the next check dereferences modified.
    ASSERT_TRUE(t.modified);
    // Exact comparison of doubles works here: 1.5 has an exact binary form, and -1 / 1000.0 rounds
    // to the same double as the literal -0.001.
    EXPECT_EQ(t.modified->time_since_epoch().count(), 1.5);
    EXPECT_TRUE(t.keepDownloaded);
    w.modifiedMs = -1;
    EXPECT_EQ(traits(w, true).modified->time_since_epoch().count(), -0.001);
}

// An item is uploading only if it is neither uploaded nor stuck. An error is reported even when
// uploaded is true, and an empty code is still an error, unlike a missing one.
TEST(Traits, UploadState) {
    struct Case {
        bool uploaded;
        std::optional<std::string> uploadError;
        bool uploading;
        std::optional<ProviderErrorKind> error;
    };
    const Case table[] = {
        {false, std::nullopt, true, std::nullopt},
        {false, "offline", true, std::nullopt},  // waiting, not stuck
        {false, "quota", false, ProviderErrorKind::insufficientQuota},
        {false, "", false, ProviderErrorKind::cannotSynchronize},
        {true, "quota", false, ProviderErrorKind::insufficientQuota},
        {true, std::nullopt, false, std::nullopt},
        {false, "signed_out", false, ProviderErrorKind::notAuthenticated},
    };
    for (const Case& c : table) {
        WireItem w = item();
        w.uploaded = c.uploaded;
        w.uploadError = c.uploadError;
        const ItemTraits t = traits(w, true);
        // The dash in the message marks a missing error, to tell it from an empty one.
        EXPECT_EQ(t.uploading, c.uploading) << c.uploaded << " " << c.uploadError.value_or("-");
        EXPECT_EQ(t.uploadError, c.error) << c.uploaded << " " << c.uploadError.value_or("-");
    }
}

TEST(Identifiers, WireIdentifierMapsOnlyTheTwoReservedStrings) {
    // The two reserved identifiers are arguments, so any distinct strings will do. They are
    // compared exactly, which is why lower-case "r" passes through below.
    const std::string r = "R", w = "W";
    EXPECT_EQ(wireIdentifier("R", r, w), "root");
    EXPECT_EQ(wireIdentifier("W", r, w), "workingSet");
    EXPECT_EQ(wireIdentifier("f1", r, w), "f1");
    EXPECT_EQ(wireIdentifier("r", r, w), "r");
    EXPECT_EQ(wireIdentifier("", r, w), "");
    // A host id that happens to be a reserved wire string passes through unchanged.
    EXPECT_EQ(wireIdentifier("root", r, w), "root");
}

// A missing parent and an explicit "root" give the same result, so callers cannot tell them apart.
TEST(Identifiers, ParentWireDefaultsToTheRoot) {
    WireItem w = item();
    EXPECT_EQ(parentWire(w), "root");
    w.parentId = "root";
    EXPECT_EQ(parentWire(w), "root");
    w.parentId = "d7";
    EXPECT_EQ(parentWire(w), "d7");
}

// A dot counts only if it is neither the first nor the last byte of the name. In "a..b" the last
// dot is at byte 2, which leaves "b"; ".profile" has its dot at 0 and "ends." has nothing behind
// it. If the last dot is joined to another character, an earlier one that stands alone is used:
// "a.b." followed by an accent splits at byte 1.
TEST(FileExtension, AfterTheLastDotThatIsACharacterOfItsOwn) {
    // Some literals are split after an escape because the next letter, 'c', is a hex digit and
    // would become part of it.
    const std::pair<std::string, std::optional<std::string>> table[] = {
        {"report.PDF", "PDF"},
        {"archive.tar.gz", "gz"},
        {".profile", std::nullopt},
        {"ends.", std::nullopt},
        {"noext", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a..b", "b"},
        {".a.b", "b"},
        {"\xe5\x86\x99\xe7\x9c\x9f.jpg", "jpg"},
        {"r\xc3\xa9sum\xc3\xa9.d\xc3\xb6"
         "c",
         "d\xc3\xb6"
         "c"},
        // A dot with a combining acute accent is one character, not a dot.
        {"a.b.\xcc\x81x", "b.\xcc\x81x"},
        {"a.\xcc\x81x", std::nullopt},
        {"a.\xcc\x81", std::nullopt},
        // A spacing mark (U+0903, Devanagari visarga) joins the dot before it.
        {"a.\xe0\xa4\x83", std::nullopt},
        {"a.b.\xe0\xa4\x83", "b.\xe0\xa4\x83"},
        // A prepended character (U+0600, Arabic number sign) joins the dot after it.
        {"x\xd8\x80.txt", std::nullopt},
        {"x\xd8\x80.a.txt", "txt"},
        // An emoji sequence joined by U+200D, and a dot after it that stands on its own.
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb.png", "png"},
        // The zero-width joiner extends the dot before it.
        {"a.\xe2\x80\x8dtxt", std::nullopt},
        // Bytes that are no UTF-8 stand as characters of their own.
        {"bad\xff.txt", "txt"},
        {"a.\xff", "\xff"},
    };
    for (const auto& [name, extension] : table) {
        EXPECT_EQ(fileExtension(name), extension) << name;
    }
}

}  // namespace
}  // namespace providerkit
