#pragma once

// Stand-in for a Foundation file URL: a path, kept exactly as given, and whether the URL was made
// as a directory URL. Only file URLs exist here.

#include <compare>
#include <string>
#include <string_view>

namespace platform {

class URL {
  public:
    static URL fileURLWithPath(std::string path) { return URL(std::move(path), false); }
    static URL fileURL(std::string path, bool isDirectory = false) {
        return URL(std::move(path), isDirectory);
    }

    const std::string& path() const { return path_; }
    bool hasDirectoryPath() const { return directory_; }
    // The path with one more component, joined by a single "/".
    URL appendingPathComponent(std::string_view component) const;

    auto operator<=>(const URL&) const = default;
    bool operator==(const URL&) const = default;

  private:
    URL(std::string path, bool directory) : path_(std::move(path)), directory_(directory) {}
    std::string path_;
    bool directory_ = false;
};

}  // namespace platform
