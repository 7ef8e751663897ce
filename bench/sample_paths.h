#pragma once

// Paths as Finder shows them inside a drive, shared by the Finder-side benchmarks: a few folders
// deep, some non-ASCII names.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace samples {

inline const std::string driveRoot = "/Users/quinn/Qel Drive";

inline std::string pathFor(std::uint64_t i, std::string_view tag = "file") {
    static constexpr std::string_view folders[] = {
        "Projects/Q3 launch",
        "Photos/2023/Summer",
        "Documents/R\xc3\xa9sum\xc3\xa9s",
        "Shared/\xe5\x86\x99\xe7\x9c\x9f",
        "Archive/old/drafts",
    };
    static constexpr std::string_view extensions[] = {".pdf", ".jpg", ".docx", ".txt", ".heic"};
    return driveRoot + "/" + std::string(folders[i % std::size(folders)]) + "/" + std::string(tag) +
           " " + std::to_string(i) + std::string(extensions[i % std::size(extensions)]);
}

}  // namespace samples
