/*
 * Counts this process's open descriptors through the Linux /proc file system and polls that count
 * until it equals an earlier one.
 */
#include "descriptors.h"

#include <filesystem>
#include <string>
#include <thread>

namespace testsupport {

std::size_t openDescriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor is open during the walk and is counted as well, in every call
    // alike, so it cancels out when two results are compared.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor closed while the directory is read has no target: not counted either.
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && !target.starts_with("pipe:")) ++n;
    }
    return n;
}

bool descriptorsBackTo(std::size_t count, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (openDescriptors() == count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
