#pragma once

// Stand-in for a Foundation file URL: a path, and whether it was made as a directory URL.

#include <compare>
#include <string>

namespace platform {

struct URL {
    std::string path;
    bool hasDirectoryPath = false;

    static URL fileURL(std::string path, bool isDirectory = false) {
        return {std::move(path), isDirectory};
    }

    auto operator<=>(const URL&) const = default;
    bool operator==(const URL&) const = default;
};

}  // namespace platform
