#pragma once

// Stand-in for UniformTypeIdentifiers: content types that conform to their supertypes, and the
// type of a filename extension. The types are a fixed table; there are no dynamic types, so an
// extension the table does not know has no type.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UTType {
  public:
    static UTType item();
    static UTType content();
    static UTType data();
    static UTType directory();
    static UTType folder();
    static UTType package();
    static UTType symbolicLink();
    static UTType aliasFile();
    static UTType text();
    static UTType plainText();

    // A declared type by its identifier ("public.folder"), or none.
    static std::optional<UTType> withIdentifier(std::string_view identifier);
    // The type for a filename extension (compared without regard to ASCII case) that conforms to
    // `supertype`, or none.
    static std::optional<UTType> typeWithFilenameExtension(std::string_view extension,
                                                           const UTType& supertype = data());

    std::string_view identifier() const;
    std::optional<std::string_view> preferredFilenameExtension() const;
    // True for the type itself and for every type it descends from.
    bool conforms(const UTType& supertype) const;

    bool operator==(const UTType& other) const { return info_ == other.info_; }

    struct Info;

  private:
    explicit UTType(const Info* info) : info_(info) {}
    const Info* info_;
};

}  // namespace platform
