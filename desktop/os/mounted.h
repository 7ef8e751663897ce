#pragma once

// The framework's record of where a domain is shown to the user: while `qeldrive mount` serves a
// domain, one file in <container>/Mounted/ names the domain and its mount point, and the host app
// asks for it as it would ask the framework for a domain's user-visible folder.
//
// Each record is "<pid>.mount", private to the user (0600 in a 0700 folder), written under a
// temporary name and renamed into place, so a reader sees a whole record or none. The mount keeps
// the record open and locked (flock) while it serves: a record nobody holds locked was left by a
// mount that died, and counts as gone. It holds two lines, "domain ID" and "folder PATH".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qeldrive {

// <container>/Mounted
std::filesystem::path mountedFolder(const std::filesystem::path& container);

struct MountedDomain {
    std::string domain;
    std::filesystem::path folder;  // absolute, normal form
    bool operator==(const MountedDomain&) const = default;
};

// The record of one serving mount; removed when released.
class MountRecord {
  public:
    // Writes the record, after removing records of mounts that are gone. None, with `error` set,
    // when it cannot be written.
    static std::unique_ptr<MountRecord> publish(const std::filesystem::path& container,
                                                const std::string& domain,
                                                const std::filesystem::path& folder,
                                                std::string& error);
    ~MountRecord();
    MountRecord(const MountRecord&) = delete;
    MountRecord& operator=(const MountRecord&) = delete;

  private:
    MountRecord(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_;
};

// The live records, in the order of their names; records of mounts that are gone, and anything
// that is not a well-formed record of this user, are left out.
std::vector<MountedDomain> mountedDomains(const std::filesystem::path& container);

}  // namespace qeldrive
