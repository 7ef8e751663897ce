#pragma once

// The custom actions as a program names them for the user (`qeldrive files action`, the mount's
// `user.qeldrive.action` attribute): ProviderKit's own names and identifiers, not a list of ours.

#include <optional>
#include <string>
#include <string_view>

namespace qeldrive {

// The identifier `word` stands for: a word with a dot is an identifier already (the extension
// judges it), a bare name must be one of the six actions; none otherwise.
std::optional<std::string> actionIdentifier(std::string_view word);

// Whether `identifier` names the action that lets go of an item's downloaded contents.
bool removesDownload(std::string_view identifier);

}  // namespace qeldrive
