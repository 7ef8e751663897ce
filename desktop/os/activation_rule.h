#pragma once

// The rule a custom action of the file provider declares for the items it applies to
// (NSExtensionFileProviderActionActivationRule), in the framework's predicate form, as a file
// manager that plays Finder judges it. Only a small part of that form is understood; a rule with
// anything else is refused as a whole, and its action is then never offered.
//
// Understood:
//   - TRUEPREDICATE, FALSEPREDICATE; AND (&&), OR (||), NOT (!), parentheses;
//   - comparisons ==, =, !=, <>, <, <=, =<, >, >=, => between operands of one kind:
//       counts and whole numbers: `fileproviderItems.@count`,
//         `SUBQUERY(fileproviderItems, $var, PREDICATE).@count` (not nested), 0, 1, 42;
//       truth values: `$var.isDownloaded`, `$var.userInfo.pinned`, YES, NO, TRUE, FALSE;
//       strings (== and != only): `$var.contentType.identifier`, "text" or 'text'.
// Reserved words in any case, as the framework reads them. An item property this machine does not
// know is nil, and compares as the framework compares nil: equal to nothing, unequal to all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeldrive {

// What a rule may ask of one selected item.
struct RuleItem {
    std::optional<bool> pinned;      // userInfo.pinned
    std::optional<bool> downloaded;  // isDownloaded: its contents are on this machine
    bool folder = false;             // contentType.identifier is "public.folder"; nil otherwise
};

class ActivationRule {
  public:
    // The rule, or none when `text` is not wholly in the understood form.
    static std::optional<ActivationRule> parse(std::string_view text);

    // Whether an action with this rule applies to the selection `items`.
    bool matches(const std::vector<RuleItem>& items) const;

    struct Operand;
    struct Node;

  private:
    std::vector<Node> nodes_;
    int root_ = -1;
    friend class RuleParser;
};

// The longest rule text that is read at all.
inline constexpr std::size_t maxRuleBytes = 4096;

struct ActivationRule::Operand {
    enum class Kind { number, truth, text, count, subqueryCount, property };
    enum class Property { pinned, downloaded, contentType };
    Kind kind = Kind::number;
    std::int64_t number = 0;
    bool truth = false;
    std::string text;
    Property property = Property::pinned;
    int predicate = -1;  // subqueryCount: the node of its predicate
};

struct ActivationRule::Node {
    enum class Kind { always, never, negation, conjunction, disjunction, comparison };
    enum class Relation { equal, unequal, less, lessOrEqual, greater, greaterOrEqual };
    Kind kind = Kind::always;
    int left = -1;  // negation: its operand; conjunction, disjunction: both sides
    int right = -1;
    Relation relation = Relation::equal;
    Operand a;
    Operand b;
};

}  // namespace qeldrive
