/*
 * Pure string helpers that keep no state and return new strings, leaving their input untouched.
 */
#include "providerkit/changes.h"

#include "wirejson/writer.h"

namespace providerkit {

std::string stageName(std::string_view uuidString) {
    std::string name(uuidString);
    for (char& c : name) {
        // Only ASCII A to Z change, whatever the locale: 'F' becomes 'f', digits and hyphens stay.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

std::string partialStageName(std::string_view stageName) {
    return std::string(stageName) + std::string(partialStageSuffix);
}

std::optional<std::string> revision(std::string_view contentVersion) {
    if (!wirejson::validUtf8(contentVersion)) return std::nullopt;
    return std::string(contentVersion);
}

}  // namespace providerkit
