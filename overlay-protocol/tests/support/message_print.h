/*
 * Writes states, menu entries, maps and messages as short text through PrintTo overloads.
 * GoogleTest finds them by argument-dependent lookup, so they stay in the namespace of the types
 * they print. The message overload visits the variant in m.value and passes maps inside it to the
 * map overloads, which must therefore be declared above it.
 */
#pragma once

// Lets GoogleTest print OverlayKit records readably in failure messages.

#include <map>
#include <ostream>

#include "overlaykit/badges.h"
#include "overlaykit/messages.h"

namespace overlaykit {

inline void PrintTo(PathState s, std::ostream* os) {
    *os << rawValue(s);
}

inline void PrintTo(const MenuEntry& e, std::ostream* os) {
    *os << rawValue(e.action) << ":\"" << e.title << "\"";
}

inline void PrintTo(const StateMap& states, std::ostream* os) {
    *os << "{";
    // Copying into a std::map sorts by path, so the text does not depend on StateMap's own order;
    // a path without a state prints as /b:none.
    for (const auto& [path, state] : std::map(states.begin(), states.end())) {
        *os << path << ":" << (state ? rawValue(*state) : "none") << " ";
    }
    *os << "}";
}

inline void PrintTo(const LabelMap& labels, std::ostream* os) {
    *os << "{";
    for (const auto& [key, text] : std::map(labels.begin(), labels.end()))
        *os << key << ":" << text << " ";
    *os << "}";
}

inline void PrintTo(const Message& m, std::ostream* os) {
    struct Printer {
        std::ostream* os;
        void operator()(const Message::Reply& r) const {
            *os << "reply{id " << r.id << " ok " << r.ok;
            // Present but empty roots print as "roots []", absent ones print nothing.
            if (r.roots) {
                *os << " roots [";
                for (const auto& root : *r.roots)
                    *os << root << " ";
                *os << "]";
            }
            // Tests presence, not the value, so a held false still prints.
            if (r.enabled) *os << " enabled " << *r.enabled;
            if (r.labels) {
                *os << " labels ";
                PrintTo(*r.labels, os);
            }
            if (r.states) {
                *os << " states ";
                PrintTo(*r.states, os);
            }
            *os << "}";
        }
        void operator()(const Message::Roots& r) const {
            *os << "roots{[";
            for (const auto& root : r.roots)
                *os << root << " ";
            *os << "] enabled " << r.enabled << "}";
        }
        void operator()(const Message::Labels& l) const {
            *os << "labels";
            PrintTo(l.labels, os);
        }
        void operator()(const Message::Changed& c) const {
            *os << "changed";
            PrintTo(c.states, os);
        }
        void operator()(const Message::Reset&) const { *os << "reset"; }
    };
    // std::visit needs a Printer overload for every alternative, so a new kind of message does not
    // compile until one accepts it.
    std::visit(Printer{os}, m.value);
}

}  // namespace overlaykit
