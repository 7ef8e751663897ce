/*
 * Turns action words into identifiers and recognises one of them, with ProviderKit doing the
 * lookups.
 */
#include "actions.h"

#include "providerkit/messages.h"

namespace qeldrive {

std::optional<std::string> actionIdentifier(std::string_view word) {
    // Tested before the lookup, so a dotted word comes back unchanged even when ProviderKit has no
    // such action.
    if (word.find('.') != std::string_view::npos) return std::string(word);
    auto action = providerkit::finderAction(word);
    if (!action) return std::nullopt;
    return providerkit::identifier(*action);
}

bool removesDownload(std::string_view identifier) {
    return providerkit::finderActionWithIdentifier(identifier) ==
           providerkit::FinderAction::removeDownload;
}

}  // namespace qeldrive
