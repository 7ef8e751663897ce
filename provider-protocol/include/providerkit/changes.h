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

// A staged file is written under its name with this ending and takes its own name only once
// complete, so that no half-written copy ever carries a name the host could be sent; whatever
// stops a copy part-way leaves only a name with this ending behind.
inline constexpr std::string_view partialStageSuffix = ".partial";
std::string partialStageName(std::string_view stageName);

// The host revision a content version stands for: its bytes when they are UTF-8 text, else none.
std::optional<std::string> revision(std::string_view contentVersion);

}  // namespace providerkit
