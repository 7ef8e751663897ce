/*
 * Stores a map from paths to states in three flat containers: the joined path bytes, the entry
 * records and a table of slots. A slot holds an entry's index plus one, so zero means free, and an
 * entry finds its path by offset and size. Insertion and lookup hash the path and probe linearly
 * from the same start. The table size is a power of two, which lets a mask replace the modulo, and
 * insertion keeps at least half the slots free.
 */
#include "overlaykit/state_map.h"

#include <cstring>

#include "overlaykit/messages.h"

namespace overlaykit {

StateMap::StateMap(std::initializer_list<value_type> pairs) {
    std::size_t bytes = 0;
    for (const auto& [path, state] : pairs)
        bytes += path.size();
    reserve(pairs.size(), bytes);
    for (const auto& [path, state] : pairs)
        insert_or_assign(path, state);
}

std::uint32_t StateMap::hashOf(std::string_view path) {
    // Every byte counts (paths share long prefixes), in two lanes of eight bytes each so that the
    // multiplications of neighbouring words overlap.
    constexpr std::uint64_t k1 = 0xFF51AFD7ED558CCDu, k2 = 0xC4CEB9FE1A85EC53u;
    std::uint64_t a = 0x9E3779B97F4A7C15u ^ path.size(), b = 0x2545F4914F6CDD1Du;
    std::size_t at = 0;
    for (; at + 16 <= path.size(); at += 16) {
        std::uint64_t w1, w2;
        std::memcpy(&w1, path.data() + at, sizeof w1);
        std::memcpy(&w2, path.data() + at + 8, sizeof w2);
        a = (a ^ w1) * k1;
        b = (b ^ w2) * k2;
        a ^= a >> 29;
        b ^= b >> 31;
    }
    // The last bytes: a path of eight bytes or more ends with a word read from its end, which
    // may overlap the words before (the length is in the sum already).
    std::uint64_t tail1 = 0, tail2 = 0;
    const std::size_t left = path.size() - at;
    // A path of 20 bytes has 4 left, so the two words cover bytes 4 to 11 and 12 to 19. One of 12
    // bytes reads 0 to 7 and 4 to 11.
    if (path.size() >= 16 && left > 0) {
        std::memcpy(&tail1, path.data() + path.size() - 16, 8);
        std::memcpy(&tail2, path.data() + path.size() - 8, 8);
    } else if (path.size() >= 8) {
        std::memcpy(&tail1, path.data(), 8);
        std::memcpy(&tail2, path.data() + path.size() - 8, 8);
    } else {
        for (std::size_t i = 0; i < path.size(); ++i)
            tail1 = tail1 << 8 | static_cast<unsigned char>(path[i]);
    }
    a = (a ^ tail1) * k1;
    b = (b ^ tail2) * k2;
    std::uint64_t h = (a ^ (b >> 32) ^ (b << 32)) * k2;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

const std::uint32_t* StateMap::slotOf(std::string_view path, std::uint32_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        // A free slot proves the path absent, since insertion would have used it.
        if (slot == 0) return nullptr;
        const Entry& e = entries_[slot - 1];
        if (e.hash == hash && std::string_view(bytes_).substr(e.offset, e.size) == path) {
            return &slots_[i];
        }
    }
}

void StateMap::rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    // The stored hashes are reused, and no paths are compared because the entries are already
    // distinct.
    for (std::size_t n = 0; n < entries_.size(); ++n) {
        std::size_t i = entries_[n].hash & mask;
        while (slots_[i] != 0)
            i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(n + 1);
    }
}

void StateMap::reserve(std::size_t paths, std::size_t bytes) {
    bytes_.reserve(bytes);
    entries_.reserve(paths);
    std::size_t slots = 16;
    // Follows the growth test of insert_or_assign: 9 paths get 32 slots, so adding that many
    // causes no further rehash.
    while (slots < 2 * paths)
        slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void StateMap::insert_or_assign(std::string_view path, State state) {
    // Must run before the probe, because a rehash moves the slots. With 16 slots, the ninth path
    // makes 18 > 16 and doubles the table.
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const std::uint32_t hash = hashOf(path);
    // One probe finds the path's entry or the free slot where it goes.
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        Entry& e = entries_[slots_[i] - 1];
        if (e.hash == hash && std::string_view(bytes_).substr(e.offset, e.size) == path) {
            e.state = number(state);
            return;
        }
    }
    Entry& e = entries_.emplace_back();
    // Taken before the append below, while the end of the bytes is still where this path will
    // begin.
    e.offset = static_cast<std::uint32_t>(bytes_.size());
    e.size = static_cast<std::uint32_t>(path.size());
    e.hash = hash;
    e.state = number(state);
    bytes_.append(path);
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

void StateMap::clear() {
    bytes_.clear();
    entries_.clear();
    // Without slots, slotOf returns at once and the next insertion starts again at 16.
    slots_.clear();
}

StateMap::const_iterator StateMap::find(std::string_view path) const {
    const std::uint32_t* slot = slotOf(path, hashOf(path));
    return slot ? const_iterator(this, *slot - 1) : end();
}

bool operator==(const StateMap& a, const StateMap& b) {
    if (a.size() != b.size()) return false;
    // Paths are unique within a map, so with equal sizes one direction is enough, and insertion
    // order plays no part.
    for (const auto& [path, state] : a) {
        const auto other = b.find(path);
        if (other == b.end() || other->second != state) return false;
    }
    return true;
}

}  // namespace overlaykit
