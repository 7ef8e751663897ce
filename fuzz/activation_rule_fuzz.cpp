// Arbitrary rule text as a bundle's Info.plist could hold it: the reader either refuses it or
// gives a rule that judges any selection, the same way each time, without running out of stack
// or time (the build runs under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "activation_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rule = qeldrive::ActivationRule::parse(text);
    if (!rule) return 0;
    if (text.size() > qeldrive::maxRuleBytes) std::abort();
    const auto again = qeldrive::ActivationRule::parse(text);
    if (!again) std::abort();
    using qeldrive::RuleItem;
    const std::vector<std::vector<RuleItem>> selections = {
        {},
        {RuleItem{true, true, false}},
        {RuleItem{false, false, false}, RuleItem{std::nullopt, std::nullopt, true}},
        std::vector<RuleItem>(64, RuleItem{false, true, false}),
    };
    for (const auto& items : selections) {
        if (rule->matches(items) != again->matches(items)) std::abort();
    }
    return 0;
}
