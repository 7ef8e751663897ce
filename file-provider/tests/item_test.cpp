/*
 * Builds items from hand-made wire records plus a writable flag and checks each property the
 * framework can ask for: identity, parent, capabilities, type, version, policy and upload state.
 * The wireItem helper fills in the required fields, a test sets the optional ones it is about, and
 * the item's answers are compared with literal values. Nothing here needs a host or a connection.
 * The last test covers the two free functions that translate identifiers to and from their wire
 * spelling, which is not a symmetric mapping.
 */
#include "qelfiles/item.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fileprovider/errors.h"

namespace qelfiles {
namespace {

using namespace std::string_literals;
using platform::UTType;
using platform::fileprovider::ContentPolicy;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::ItemVersion;
using providerkit::WireItem;

// Fields not set here keep WireItem's defaults, so a test that depends on an optional field must
// set it before constructing the Item.
WireItem wireItem(std::string id, std::string kind, std::string name = "a") {
    WireItem w;
    w.id = std::move(id);
    w.name = std::move(name);
    w.kind = std::move(kind);
    w.version = 1;
    return w;
}

// value() throws when an item reports no capabilities, so a missing answer fails the test instead
// of comparing as 0.
std::uint64_t bits(const Item& item) {
    return rawValue(item.capabilities().value());
}

// The root ignores two things the host sends: its name and its parent. The second half sets
// parentId to "d1" and still expects the root as its own parent.
TEST(Item, RootShowsTheDriveNameAndIsItsOwnParent) {
    const Item root(wireItem("root", "folder", "whatever the host calls it"), true);
    EXPECT_EQ(root.filename(), "Qel Drive");
    EXPECT_EQ(root.itemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(root.parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(bits(root), 3u);
    EXPECT_EQ(root.contentType(), UTType::folder());
    // Even with a parent on the wire.
    WireItem w = wireItem("root", "folder");
    w.parentId = "d1";
    EXPECT_EQ(Item(w, true).parentItemIdentifier(), ItemIdentifier::rootContainer());
}

// Without write access every row comes down to 1, whatever the id or kind. With it, the root
// folder gets 3 (2+1) and other items 47 (32+8+4+2+1), so bit 16 stays unset. The root exception
// needs both the id "root" and the kind "folder", as the last row shows.
TEST(Item, CapabilityBits) {
    struct Case {
        const char* id;
        const char* kind;
        bool writable;
        std::uint64_t bits;
    };
    const Case table[] = {
        {"root", "folder", true, 3}, {"root", "folder", false, 1}, {"d1", "folder", true, 47},
        {"d1", "folder", false, 1},  {"f1", "file", true, 47},     {"f1", "file", false, 1},
        {"root", "file", true, 47},  // a root that is no folder gets a file's capabilities
    };
    // The streamed id, kind and flag identify the failing row, since one test runs the whole
    // table.
    for (const Case& c : table) {
        EXPECT_EQ(bits(Item(wireItem(c.id, c.kind), c.writable)), c.bits)
            << c.id << " " << c.kind << " " << c.writable;
    }
}

// A missing parentId and the literal "root" both lead to the root container; another id passes
// through unchanged. The "workingSet" row expects an ordinary identifier with that text, which is
// not the framework's working set.
TEST(Item, IdentifierAndParent) {
    struct Case {
        const char* id;
        std::optional<std::string> parentId;
        ItemIdentifier identifier, parent;
    };
    const ItemIdentifier& root = ItemIdentifier::rootContainer();
    const Case table[] = {
        {"f1", std::nullopt, ItemIdentifier("f1"), root},
        {"f1", "root", ItemIdentifier("f1"), root},
        {"f1", "d7", ItemIdentifier("f1"), ItemIdentifier("d7")},
        {"workingSet", "workingSet", ItemIdentifier("workingSet"), ItemIdentifier("workingSet")},
    };
    for (const Case& c : table) {
        WireItem w = wireItem(c.id, "file");
        w.parentId = c.parentId;
        const Item item(w, true);
        EXPECT_EQ(item.itemIdentifier(), c.identifier) << c.id;
        EXPECT_EQ(item.parentItemIdentifier(), c.parent) << c.parentId.value_or("-");
        EXPECT_EQ(item.filename(), "a");
    }
}

// The kind is looked at first, so a folder called "x.txt" is still a folder. For other kinds the
// filename decides, and anything that yields no usable type falls back to plain data, so a type is
// present in every row.
TEST(Item, ContentTypeFromKindThenFilenameExtension) {
    struct Case {
        const char* kind;
        const char* name;
        UTType type;
    };
    // The rows fix the extension rules: case is ignored ("PDF"), only the last part counts ("gz"
    // in "archive.tar.gz"), and a leading dot, a trailing dot or no dot gives no extension.
    const Case table[] = {
        {"folder", "x.txt", UTType::folder()},
        {"file", "report.PDF", *UTType::withIdentifier("com.adobe.pdf")},
        {"file", "archive.tar.gz", *UTType::withIdentifier("org.gnu.gnu-zip-archive")},
        {"file", "notes.txt", UTType::plainText()},
        {"file", ".profile", UTType::data()},
        {"file", "ends.", UTType::data()},
        {"file", "noext", UTType::data()},
        {"file", "x.qqq", UTType::data()},
        {"file", "Tool.app", UTType::data()},  // a known type, but not data
        {"Folder", "x", UTType::data()},       // only "folder" is a folder
    };
    for (const Case& c : table) {
        auto type = Item(wireItem("f1", c.kind, c.name), true).contentType();
        ASSERT_TRUE(type) << c.name;
        EXPECT_EQ(type->identifier(), c.type.identifier()) << c.kind << " " << c.name;
    }
}

// One record is used twice, first with only the pin set and then with size, time and revision
// filled in, to show what each optional field changes.
TEST(Item, VersionSizeDatesAndPolicy) {
    WireItem w = wireItem("f1", "file");
    w.pinned = true;
    const Item plain(w, true);
    // Without a revision a file's content version is the word "empty". The metadata version starts
    // with eight bytes that read as 1 in big-endian order, followed by the name "a" and two more
    // bytes. The literal is split because "a" is a hex digit and would be swallowed by the \x01
    // escape, and the s suffix keeps the embedded zero bytes from ending the string.
    EXPECT_EQ(plain.itemVersion(), (ItemVersion{"empty",
                                                "\0\0\0\0\0\0\0\x01"s
                                                "a\x01\x00"s}));
    EXPECT_FALSE(plain.documentSize());
    EXPECT_FALSE(plain.creationDate());
    EXPECT_FALSE(plain.contentModificationDate());
    EXPECT_EQ(plain.contentPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    EXPECT_EQ(plain.userInfo(), (platform::Dictionary{{"pinned", true}}));

    w.pinned = false;
    w.size = 12;
    // Milliseconds on the wire become seconds in the item: 1500 gives 1.5, which a double holds
    // exactly, so EXPECT_EQ works. The same value serves as creation and modification date.
    w.modifiedMs = 1500;
    w.revision = "r7";
    const Item full(w, true);
    EXPECT_EQ(full.itemVersion()->contentVersion, "r7");
    EXPECT_EQ(full.documentSize(), 12);
    EXPECT_EQ(full.creationDate()->time_since_epoch().count(), 1.5);
    EXPECT_EQ(full.contentModificationDate()->time_since_epoch().count(), 1.5);
    EXPECT_EQ(full.contentPolicy(), ContentPolicy::inherited);
    EXPECT_EQ(full.userInfo(), (platform::Dictionary{{"pinned", false}}));
    EXPECT_EQ(full.wireItem(), w);
}

// An item counts as uploading while it is not uploaded and has no error, or only "offline", which
// is not reported as an error. The other codes stop the uploading state and surface an error, even
// when uploaded is true.
TEST(Item, UploadStateAndError) {
    struct Case {
        bool uploaded;
        std::optional<std::string> uploadError;
        bool uploading;
        std::optional<std::int64_t> errorCode;
    };
    const Case table[] = {
        {false, std::nullopt, true, std::nullopt},
        {false, "offline", true, std::nullopt},
        {false, "quota", false, -1003},
        {true, "quota", false, -1003},
        {true, std::nullopt, false, std::nullopt},
        {false, "too_large", false, -2010},
        {false, "signed_out", false, -1000},
    };
    for (const Case& c : table) {
        WireItem w = wireItem("f1", "file");
        w.uploaded = c.uploaded;
        w.uploadError = c.uploadError;
        const Item item(w, true);
        const std::string what = std::to_string(c.uploaded) + " " + c.uploadError.value_or("-");
        EXPECT_EQ(item.isUploaded(), c.uploaded) << what;
        EXPECT_EQ(item.isUploading(), c.uploading) << what;
        const auto error = item.uploadingError();
        // A fatal check, because the code below dereferences errorCode whenever the item has an
        // error.
        ASSERT_EQ(error.has_value(), c.errorCode.has_value()) << what;
        if (error) {
            EXPECT_EQ(error->domain, "NSFileProviderErrorDomain");
            EXPECT_EQ(error->code, *c.errorCode);
            EXPECT_TRUE(error->userInfo.empty());
        }
    }
    // Kept out of the table because its error belongs to another domain, while the loop expects
    // one domain for every row.
    WireItem readOnly = wireItem("f1", "file");
    readOnly.uploadError = "read_only";
    EXPECT_EQ(Item(readOnly, true).uploadingError(),
              (platform::Error{"NSCocoaErrorDomain", 513, {}}));
}

TEST(Item, AnswersNoOtherOptionalProperty) {
    const Item item(wireItem("f1", "file"), true);
    EXPECT_FALSE(item.isDownloaded());
    EXPECT_FALSE(item.isMostRecentVersionDownloaded());
    EXPECT_FALSE(item.childItemCount());
    EXPECT_FALSE(item.lastUsedDate());
    EXPECT_FALSE(item.symlinkTargetPath());
}

// Going out, the root and the working set have wire names of their own, and other identifiers, the
// trash included, are sent as their raw value. Coming back, only "root" is translated.
TEST(Identifiers, WireAndBack) {
    EXPECT_EQ(wire(ItemIdentifier::rootContainer()), "root");
    EXPECT_EQ(wire(ItemIdentifier::workingSet()), "workingSet");
    EXPECT_EQ(wire(ItemIdentifier("f1")), "f1");
    EXPECT_EQ(wire(ItemIdentifier::trashContainer()), "NSFileProviderTrashContainerItemIdentifier");

    EXPECT_EQ(identifier("root"), ItemIdentifier::rootContainer());
    EXPECT_EQ(identifier("f1"), ItemIdentifier("f1"));
    // Not symmetric: the wire never names the working set as an item.
    EXPECT_EQ(identifier("workingSet"), ItemIdentifier("workingSet"));
    EXPECT_NE(identifier("workingSet"), ItemIdentifier::workingSet());
}

}  // namespace
}  // namespace qelfiles
