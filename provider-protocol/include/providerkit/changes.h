#pragma once

// Plain values behind item changes: the names of staged upload files and the revisions carried
// by the framework's content versions.

#include <optional>
#include <string>
#include <string_view>

namespace providerkit {

// The staging directory inside the group container: these components, in this order, with the
// domain identifier between the first and the last.
inline constexpr std::string_view stagingFolder = "Provider";
inline constexpr std::string_view stagingSubfolder = "stage";

// A staged file's name: the text of a newly made random UUID (8-4-4-4-12 hexadecimal digits), in
// lower case. The UUID comes from the caller, who has the system's generator.
std::string stageName(std::string_view uuidString);

// The host revision a content version stands for: its bytes when they are UTF-8 text, else none.
std::optional<std::string> revision(std::string_view contentVersion);

}  // namespace providerkit
