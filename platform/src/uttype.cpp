/*
 * Answers questions about file types from one constant table: which type an identifier or file
 * extension names, and whether one type is a kind of another. A UTType holds a pointer to its row,
 * so two handles mean the same type exactly when their pointers are equal. Each row names up to
 * two parents by index, and conformance is a walk up those links. Lookups scan the table from the
 * top, and nothing is changed after start-up, so no locking is involved.
 */
#include "platform/uttype.h"

#include <array>
#include <cstddef>

namespace platform {

// One row of the type table. Rows are compared by address, so a copy of an Info would not count as
// the same type.
struct UTType::Info {
    std::string_view identifier;
    std::array<int, 2> parents;  // indices into the table; -1 for none
    // Filled from the front, with empty views in the unused places. The first one is the preferred
    // extension, so the order within a row matters.
    std::array<std::string_view, 3> extensions;
};

namespace {

// Each value is the position of its row in the table, so the first sixteen rows must keep exactly
// this order; iText is 10 and "public.text" is the eleventh row. Inserting a row among them
// without a matching value here would shift parents and factory results. Later rows are nobody's
// parent and need no value.
enum Index : int {
    none = -1,
    iItem,
    iContent,
    iData,
    iDirectory,
    iFolder,
    iPackage,
    iBundle,
    iApplicationBundle,
    iSymbolicLink,
    iAliasFile,
    iText,
    iPlainText,
    iImage,
    iArchive,
    iAudiovisual,
    iCompositeContent,
};

// What the extensions need: the structural types, and common document types below `data`.
constexpr UTType::Info table[] = {
    {"public.item", {none, none}, {}},
    {"public.content", {none, none}, {}},
    {"public.data", {iItem, none}, {}},
    {"public.directory", {iItem, none}, {}},
    {"public.folder", {iDirectory, none}, {}},
    {"com.apple.package", {iDirectory, none}, {}},
    {"com.apple.bundle", {iDirectory, none}, {"bundle"}},
    {"com.apple.application-bundle", {iPackage, iBundle}, {"app"}},
    {"public.symlink", {iItem, none}, {}},
    {"com.apple.alias-file", {iData, none}, {}},
    {"public.text", {iData, iContent}, {}},
    {"public.plain-text", {iText, none}, {"txt", "text"}},
    {"public.image", {iData, iContent}, {}},
    {"public.archive", {iData, none}, {}},
    {"public.audiovisual-content", {iData, iContent}, {}},
    {"public.composite-content", {iContent, none}, {}},
    {"com.adobe.pdf", {iData, iCompositeContent}, {"pdf"}},
    {"public.jpeg", {iImage, none}, {"jpg", "jpeg"}},
    {"public.png", {iImage, none}, {"png"}},
    {"public.heic", {iImage, none}, {"heic"}},
    {"com.compuserve.gif", {iImage, none}, {"gif"}},
    {"public.tiff", {iImage, none}, {"tif", "tiff"}},
    {"public.html", {iText, none}, {"html", "htm"}},
    {"public.json", {iText, none}, {"json"}},
    {"public.xml", {iText, none}, {"xml"}},
    {"public.comma-separated-values-text", {iText, none}, {"csv"}},
    {"net.daringfireball.markdown", {iPlainText, none}, {"md", "markdown"}},
    {"public.rtf", {iText, none}, {"rtf"}},
    {"public.zip-archive", {iArchive, none}, {"zip"}},
    {"org.gnu.gnu-zip-archive", {iArchive, none}, {"gz", "gzip"}},
    {"public.tar-archive", {iArchive, none}, {"tar"}},
    {"org.openxmlformats.wordprocessingml.document", {iData, iCompositeContent}, {"docx"}},
    {"org.openxmlformats.spreadsheetml.sheet", {iData, iCompositeContent}, {"xlsx"}},
    {"org.openxmlformats.presentationml.presentation", {iData, iCompositeContent}, {"pptx"}},
    {"com.microsoft.word.doc", {iData, iCompositeContent}, {"doc"}},
    {"com.microsoft.excel.xls", {iData, iCompositeContent}, {"xls"}},
    {"public.mp3", {iAudiovisual, none}, {"mp3"}},
    {"public.mpeg-4", {iAudiovisual, none}, {"mp4"}},
    {"com.apple.quicktime-movie", {iAudiovisual, none}, {"mov"}},
};

// The index is not checked. Callers must rule out none first, as -1 would turn into a huge
// unsigned position.
const UTType::Info& at(int index) {
    return table[static_cast<std::size_t>(index)];
}

// Folds A to Z only, whatever the locale: 'P' (80) becomes 'p' (112). Bytes outside that range
// must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Depth-first search through both parents, counting a type as its own descendant. Markdown reaches
// "public.item" by way of plain text, text and data. The recursion ends because every parent
// stands in an earlier row than its child; a new row must not form a cycle.
bool descends(const UTType::Info* type, const UTType::Info* supertype) {
    if (type == supertype) return true;
    for (int parent : type->parents) {
        if (parent != none && descends(&at(parent), supertype)) return true;
    }
    return false;
}

}  // namespace

// This and the factories below point into static storage, so the handles stay valid for the whole
// run.
UTType UTType::item() {
    return UTType(&at(iItem));
}
UTType UTType::content() {
    return UTType(&at(iContent));
}
UTType UTType::data() {
    return UTType(&at(iData));
}
UTType UTType::directory() {
    return UTType(&at(iDirectory));
}
UTType UTType::folder() {
    return UTType(&at(iFolder));
}
UTType UTType::package() {
    return UTType(&at(iPackage));
}
UTType UTType::symbolicLink() {
    return UTType(&at(iSymbolicLink));
}
UTType UTType::aliasFile() {
    return UTType(&at(iAliasFile));
}
UTType UTType::text() {
    return UTType(&at(iText));
}
UTType UTType::plainText() {
    return UTType(&at(iPlainText));
}

std::optional<UTType> UTType::withIdentifier(std::string_view identifier) {
    // Taken by reference because the address of the row itself goes into the result; a copy would
    // leave a dangling pointer.
    for (const Info& info : table) {
        // Identifiers are compared exactly, upper and lower case included, unlike extensions.
        if (info.identifier == identifier) return UTType(&info);
    }
    return std::nullopt;
}

std::optional<UTType> UTType::typeWithFilenameExtension(std::string_view extension,
                                                        const UTType& supertype) {
    // The extension is expected without its dot: "txt" is found, ".txt" is not.
    if (extension.empty()) return std::nullopt;
    for (const Info& info : table) {
        for (std::string_view known : info.extensions) {
            if (!known.empty() && equalIgnoringAsciiCase(known, extension)) {
                // The first row with the extension decides, and the search does not go on when it
                // fails the supertype. "app" asked for below data gives nothing, since an
                // application bundle descends from directory. No extension stands in two rows, so
                // nothing is missed; a duplicate added later would be hidden by the earlier row.
                if (descends(&info, supertype.info_)) return UTType(&info);
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::string_view UTType::identifier() const {
    return info_->identifier;
}

std::optional<std::string_view> UTType::preferredFilenameExtension() const {
    // Abstract types such as "public.image" have no extension and give none; "public.jpeg" gives
    // "jpg", the first of its two.
    if (info_->extensions[0].empty()) return std::nullopt;
    return info_->extensions[0];
}

// True for the type itself as well. The relation runs one way: PNG conforms to image, image does
// not conform to PNG.
bool UTType::conforms(const UTType& supertype) const {
    return descends(info_, supertype.info_);
}

}  // namespace platform
