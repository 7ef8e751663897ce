#pragma once

// Paths and the state the host gave for each, as a `states` reply or a `changed` event carries
// them. A reply holds up to 256 paths and an event as many as a line takes: the paths' bytes are
// kept together in one buffer and found through an open-addressing table of entry numbers, so a
// decoded line costs a few allocations rather than two per path.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace overlaykit {

enum class PathState;

class StateMap {
  public:
    // An absent state is a null or a string that names none of the seven.
    using State = std::optional<PathState>;
    using value_type = std::pair<std::string_view, State>;

    // Yields (path, state) pairs by value: the path views the map's own bytes and lives as long
    // as the map is not changed.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = StateMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        const_iterator() = default;
        value_type operator*() const { return map_->entryAt(index_); }
        pointer operator->() const { return pointer{**this}; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

      private:
        friend class StateMap;
        const_iterator(const StateMap* map, std::size_t index) : map_(map), index_(index) {}
        const StateMap* map_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    StateMap() = default;
    StateMap(std::initializer_list<value_type> pairs);

    // Sets the state of `path`, adding the path when it is new.
    void insert_or_assign(std::string_view path, State state);
    // Room for `paths` paths of `bytes` bytes in all, so that filling the map grows nothing.
    void reserve(std::size_t paths, std::size_t bytes);
    void clear();

    const_iterator find(std::string_view path) const;
    bool contains(std::string_view path) const { return slotOf(path, hashOf(path)) != nullptr; }
    std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }

    // The same paths with the same states, in whatever order.
    friend bool operator==(const StateMap& a, const StateMap& b);

  private:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t hash;
        // The state's number, or noState.
        std::uint32_t state;
    };
    static constexpr std::uint32_t noState = 0xFF;
    static std::uint32_t number(State state) {
        return state ? static_cast<std::uint32_t>(*state) : noState;
    }
    static State stateOf(std::uint32_t number) {
        return number == noState ? State() : State(static_cast<PathState>(number));
    }

    static std::uint32_t hashOf(std::string_view path);
    value_type entryAt(std::size_t index) const {
        const Entry& e = entries_[index];
        return {std::string_view(bytes_).substr(e.offset, e.size), stateOf(e.state)};
    }
    // The slot holding `path`'s entry number, or none.
    const std::uint32_t* slotOf(std::string_view path, std::uint32_t hash) const;
    void rehash(std::size_t slots);

    std::string bytes_;
    std::vector<Entry> entries_;
    // Entry numbers plus one; 0 marks a free slot. A power of two, at most half full.
    std::vector<std::uint32_t> slots_;
};

}  // namespace overlaykit
