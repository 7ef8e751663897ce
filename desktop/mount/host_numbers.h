#pragma once

// The host's numbers as the kernel's: a size clamped to what `off_t` and `st_blocks` hold, a time
// clamped to what `time_t` holds. A host may send any 64-bit value (or a time no clock has); none
// of these overflows. Pure functions; any thread.

#include <sys/types.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qeldrive::mount {

// The largest size shown: its 512-byte blocks, rounded up, still fit in `blkcnt_t`.
inline constexpr std::int64_t maxShownSize = std::numeric_limits<off_t>::max() - 511;

// The size the kernel is shown for a size the host says: 0 when none or negative.
inline off_t shownSize(std::optional<std::int64_t> size) {
    if (!size || *size < 0) return 0;
    return static_cast<off_t>(*size > maxShownSize ? maxShownSize : *size);
}

// 512-byte blocks for `size` bytes (0 to maxShownSize), rounded up.
inline blkcnt_t blocksFor(off_t size) {
    if (size <= 0) return 0;
    return static_cast<blkcnt_t>(size / 512 + (size % 512 != 0 ? 1 : 0));
}

// A time in seconds (possibly fractional, possibly not finite) as the kernel's timespec: NaN is
// 0, and times past what a 64-bit time holds are the latest or earliest it can.
inline timespec timespecOfSeconds(double seconds) {
    timespec t{};
    if (std::isnan(seconds)) return t;
    // 2^62 seconds is past any clock, and exact as a double: the cast cannot overflow.
    constexpr double most = 4611686018427387904.0;
    if (seconds >= most) {
        t.tv_sec = static_cast<time_t>(most);
        return t;
    }
    if (seconds <= -most) {
        t.tv_sec = static_cast<time_t>(-most);
        return t;
    }
    const double whole = std::floor(seconds);
    t.tv_sec = static_cast<time_t>(whole);
    long nanos = static_cast<long>((seconds - whole) * 1e9);
    if (nanos < 0) nanos = 0;
    if (nanos > 999999999L) nanos = 999999999L;
    t.tv_nsec = nanos;
    return t;
}

}  // namespace qeldrive::mount
