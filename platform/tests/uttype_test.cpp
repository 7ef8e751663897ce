/*
 * Table-driven checks of how types relate and how they are looked up. Conformance is tested as a
 * one-way relation that climbs from a type to its ancestors. The extension lookup then builds on
 * it, since a type it finds must also conform to the supertype that was asked for. Each test
 * stands alone and shares no state with the others.
 */
#include "platform/uttype.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UTType, ConformsToItselfAndItsAncestorsOnly) {
    struct Case {
        UTType type, supertype;
        bool conforms;
    };
    // Rows come in both directions where order matters: folder conforms to directory, but
    // directory does not conform to folder.
    const Case table[] = {
        {UTType::folder(), UTType::folder(), true},
        {UTType::folder(), UTType::directory(), true},
        {UTType::folder(), UTType::item(), true},
        {UTType::folder(), UTType::data(), false},
        {UTType::directory(), UTType::folder(), false},
        {UTType::package(), UTType::directory(), true},
        {UTType::package(), UTType::folder(), false},
        {UTType::symbolicLink(), UTType::data(), false},
        {UTType::symbolicLink(), UTType::item(), true},
        {UTType::aliasFile(), UTType::data(), true},
        {UTType::plainText(), UTType::text(), true},
        {UTType::plainText(), UTType::data(), true},
        {UTType::plainText(), UTType::content(), true},
        {UTType::data(), UTType::plainText(), false},
    };
    for (const Case& c : table) {
        EXPECT_EQ(c.type.conforms(c.supertype), c.conforms)
            << c.type.identifier() << " to " << c.supertype.identifier();
    }
}

TEST(UTType, FilenameExtensionLookup) {
    struct Case {
        std::string extension;
        UTType supertype;
        // Views of string literals, which outlive the table; nullopt means the lookup must find
        // nothing.
        std::optional<std::string_view> identifier;
    };
    const Case table[] = {
        {"pdf", UTType::data(), "com.adobe.pdf"},
        {"PDF", UTType::data(), "com.adobe.pdf"},
        {"Jpeg", UTType::data(), "public.jpeg"},
        {"gz", UTType::data(), "org.gnu.gnu-zip-archive"},
        {"txt", UTType::text(), "public.plain-text"},
        {"pdf", UTType::text(), std::nullopt},  // known, but not of the type asked for
        {"app", UTType::data(), std::nullopt},  // a bundle is no data
        {"app", UTType::package(), "com.apple.application-bundle"},
        {"qqq", UTType::data(), std::nullopt},
        {"", UTType::data(), std::nullopt},
    };
    for (const Case& c : table) {
        auto type = UTType::typeWithFilenameExtension(c.extension, c.supertype);
        // Must be an ASSERT: it leaves the test on a mismatch, so the dereference of c.identifier
        // below never meets an empty optional.
        ASSERT_EQ(type.has_value(), c.identifier.has_value()) << c.extension;
        if (type) {
            EXPECT_EQ(type->identifier(), *c.identifier);
            EXPECT_TRUE(type->conforms(c.supertype));
        }
    }
}

TEST(UTType, IdentifiersNameTheStructuralTypes) {
    EXPECT_EQ(UTType::folder().identifier(), "public.folder");
    EXPECT_EQ(UTType::data().identifier(), "public.data");
    // An empty optional compares unequal to a value, so a failed lookup fails here without being
    // dereferenced.
    EXPECT_EQ(UTType::withIdentifier("public.folder"), UTType::folder());
    EXPECT_FALSE(UTType::withIdentifier("public.nothing"));
    EXPECT_EQ(UTType::plainText().preferredFilenameExtension(), "txt");
    EXPECT_FALSE(UTType::folder().preferredFilenameExtension());
}

}  // namespace
}  // namespace platform
