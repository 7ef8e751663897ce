#pragma once

// Stand-in for Foundation's UUID: a new random (version 4) UUID per instance, from the system's
// UUID library.

#include <array>
#include <cstdint>
#include <string>

namespace platform {

class UUID {
  public:
    UUID();

    // The standard text form, 8-4-4-4-12 hexadecimal digits in upper case, as Foundation gives it.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const UUID&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace platform
