/*
 * Parses a textual predicate about a set of items into a flat vector of nodes, and evaluates it
 * against such a set. ActivationRule::parse limits the length, splits the text into tokens and has
 * RuleParser check grammar and value kinds while it adds nodes; text outside the supported
 * language gives no rule at all. matches then walks the nodes from the root with an Evaluator,
 * which relies on the parser's checks instead of repeating them. Nodes name each other by index,
 * children before parents, so the vector can grow and the rule can be moved.
 */
#include "activation_rule.h"

#include <cctype>
#include <limits>

namespace qeldrive {

namespace {

using Operand = ActivationRule::Operand;
using Node = ActivationRule::Node;

// How deeply a rule may nest: the parser recurses once a level.
constexpr int maxDepth = 32;

struct Token {
    enum class Kind { end, word, variable, number, text, symbol, keyPath };
    Kind kind = Kind::end;
    std::string text;  // the word, the variable's name, the string's contents, the symbol
    std::int64_t number = 0;
};

// The cast is needed because isalpha is undefined for negative values, which a plain char can hold
// for a non-ASCII byte.
bool wordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool wordPart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits the rule into tokens; none when something in it is not understood.
std::optional<std::vector<Token>> tokens(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        Token t;
        if (wordStart(c) || c == '$' || c == '@') {
            t.kind = c == '$' ? Token::Kind::variable : Token::Kind::word;
            const std::size_t start = c == '$' || c == '@' ? i + 1 : i;
            std::size_t end = start;
            if (end >= s.size() || !wordStart(s[end])) return std::nullopt;
            while (end < s.size() && wordPart(s[end]))
                ++end;
            // A variable loses its `$` but a word keeps its `@`: `$f` gives "f", while `@count`
            // gives "@count", which therefore cannot be confused with a plain word `count`.
            t.text = std::string(s.substr(c == '@' ? i : start, end - (c == '@' ? i : start)));
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            t.kind = Token::Kind::number;
            std::int64_t n = 0;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                const int digit = s[i] - '0';
                // Tests before multiplying, so n never overflows. For 9223372036854775807 the last
                // step compares 922337203685477580 with the same number and passes; a final 8
                // would make the limit 922337203685477579 and refuse the rule.
                if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                    return std::nullopt;
                n = n * 10 + digit;
                ++i;
            }
            // Refuses `12abc` and `1.5` outright instead of splitting them into several tokens.
            // There is no minus sign either, so literals are whole numbers from zero up.
            if (i < s.size() && (wordPart(s[i]) || s[i] == '.')) return std::nullopt;
            t.number = n;
        } else if (c == '"' || c == '\'') {
            t.kind = Token::Kind::text;
            ++i;
            for (;;) {
                // A string that is not closed before the end of the rule makes the whole rule
                // unreadable.
                if (i >= s.size()) return std::nullopt;
                if (s[i] == c) break;
                if (s[i] == '\\') {
                    // Only an escaped quote or backslash; the other escapes are not read here.
                    if (i + 1 >= s.size() ||
                        (s[i + 1] != '"' && s[i + 1] != '\'' && s[i + 1] != '\\'))
                        return std::nullopt;
                    // Steps over the backslash, so the line below appends the escaped character
                    // itself and the loop does not see an escaped quote as the closing one.
                    ++i;
                }
                t.text += s[i++];
            }
            ++i;
        } else {
            t.kind = Token::Kind::symbol;
            static constexpr std::string_view twoCharacters[] = {"==", "!=", "<>", "<=", "=<",
                                                                 ">=", "=>", "&&", "||"};
            bool two = false;
            // Pairs are tried before single characters; otherwise `<=` would become `<` and `=`,
            // and the comparison would fail to parse. At the last character substr yields just
            // one, which matches no pair.
            for (std::string_view op : twoCharacters) {
                if (s.substr(i, 2) == op) {
                    t.text = std::string(op);
                    i += 2;
                    two = true;
                    break;
                }
            }
            if (!two) {
                // A lone `&` or `|` ends up here and is refused, as is any other character outside
                // this set.
                if (std::string_view("()=<>!,.").find(c) == std::string_view::npos)
                    return std::nullopt;
                t.text = std::string(1, c);
                ++i;
            }
        }
        out.push_back(std::move(t));
    }
    // A default Token has kind `end`. Since it is always appended, the parser's token list is
    // never empty and peek needs no bounds check.
    out.push_back({});
    return out;
}

// Ignores the case of `a` only: the keyword must be given in upper case, or nothing matches.
bool sameWord(std::string_view a, std::string_view keyword) {
    if (a.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != keyword[i]) return false;
    }
    return true;
}

// The kind of value an operand stands for; comparisons need both sides alike.
enum class Value { number, truth, text };

// Gives the static kind of an operand, known without any item. The parser uses it to refuse mixed
// comparisons, and Evaluator::compare to pick the field to compare, so a new operand kind must be
// added here too.
Value valueOf(const Operand& o) {
    switch (o.kind) {
        case Operand::Kind::number:
        case Operand::Kind::count:
        case Operand::Kind::subqueryCount:
            return Value::number;
        case Operand::Kind::truth:
            return Value::truth;
        case Operand::Kind::text:
            return Value::text;
        case Operand::Kind::property:
            return o.property == Operand::Property::contentType ? Value::text : Value::truth;
    }
    return Value::number;
}

}  // namespace

// Recursive descent with one method per precedence level: OR binds loosest, then AND, then NOT, so
// `a OR b AND c` groups as `a OR (b AND c)`. The methods that build nodes return an index, or -1
// on failure, and every caller passes the failure up. Nodes added before a failure stay in the
// vector, which parse discards together with the rule.
class RuleParser {
  public:
    RuleParser(std::vector<Token> tokens, std::vector<Node>& nodes)
        : tokens_(std::move(tokens)), nodes_(nodes) {}

    bool parseAll() {
        const int root = predicate(0);
        // Requires the end token, so a valid predicate followed by leftover text is refused.
        if (root < 0 || peek().kind != Token::Kind::end) return false;
        root_ = root;
        return true;
    }
    int root() const { return root_; }

  private:
    const Token& peek() const { return tokens_[at_]; }
    // Stays on the end token once there, so reading too far keeps returning it.
    const Token& next() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }
    bool isSymbol(std::string_view s) const {
        return peek().kind == Token::Kind::symbol && peek().text == s;
    }
    bool isWord(std::string_view keyword) const {
        return peek().kind == Token::Kind::word && sameWord(peek().text, keyword);
    }
    bool take(std::string_view symbol) {
        if (!isSymbol(symbol)) return false;
        next();
        return true;
    }

    int add(Node n) {
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size()) - 1;
    }

    int predicate(int depth) {
        // Depth grows by more than one per written level: a parenthesis leads from unary at depth
        // 2 to predicate at 3, then to unary at 5. Ten nested parentheses reach unary at 32 and
        // still pass; the eleventh calls predicate at 33 and fails.
        if (depth > maxDepth) return -1;
        int left = conjunction(depth + 1);
        while (left >= 0 && (isWord("OR") || isSymbol("||"))) {
            next();
            const int right = conjunction(depth + 1);
            if (right < 0) return -1;
            Node n;
            n.kind = Node::Kind::disjunction;
            n.left = left;
            n.right = right;
            // The result becomes the left side of the next round, so `a OR b OR c` groups as `(a
            // OR b) OR c`. A chain uses no parsing depth, but evaluation recurses once per
            // operator down the left side; the length limit on the rule bounds that.
            left = add(std::move(n));
        }
        return left;
    }

    int conjunction(int depth) {
        int left = unary(depth + 1);
        while (left >= 0 && (isWord("AND") || isSymbol("&&"))) {
            next();
            const int right = unary(depth + 1);
            if (right < 0) return -1;
            Node n;
            n.kind = Node::Kind::conjunction;
            n.left = left;
            n.right = right;
            left = add(std::move(n));
        }
        return left;
    }

    int unary(int depth) {
        if (depth > maxDepth) return -1;
        if (isWord("NOT") || isSymbol("!")) {
            next();
            // Calls itself, not predicate, so NOT covers only the next term: `NOT a AND b` means
            // `(NOT a) AND b`. Repeated NOTs each cost one level of depth.
            const int operand = unary(depth + 1);
            if (operand < 0) return -1;
            Node n;
            n.kind = Node::Kind::negation;
            n.left = operand;
            return add(std::move(n));
        }
        // Parentheses group predicates, not operands, so `(1) == 1` is refused. No node is added
        // for them, as the tree shape already holds the grouping.
        if (take("(")) {
            const int inner = predicate(depth + 1);
            if (inner < 0 || !take(")")) return -1;
            return inner;
        }
        if (isWord("TRUEPREDICATE") || isWord("FALSEPREDICATE")) {
            Node n;
            // The word is examined before next() moves past it.
            n.kind = isWord("TRUEPREDICATE") ? Node::Kind::always : Node::Kind::never;
            next();
            return add(std::move(n));
        }
        return comparison(depth + 1);
    }

    int comparison(int depth) {
        Node n;
        n.kind = Node::Kind::comparison;
        if (!operand(n.a, depth)) return -1;
        // Operators spelled as words, such as CONTAINS, stop here.
        if (peek().kind != Token::Kind::symbol) return -1;
        const std::string op = next().text;
        if (op == "==" || op == "=") {
            n.relation = Node::Relation::equal;
        } else if (op == "!=" || op == "<>") {
            n.relation = Node::Relation::unequal;
        } else if (op == "<") {
            n.relation = Node::Relation::less;
        } else if (op == "<=" || op == "=<") {
            n.relation = Node::Relation::lessOrEqual;
        } else if (op == ">") {
            n.relation = Node::Relation::greater;
        } else if (op == ">=" || op == "=>") {
            n.relation = Node::Relation::greaterOrEqual;
        } else {
            return -1;
        }
        if (!operand(n.b, depth)) return -1;
        const Value kind = valueOf(n.a);
        // Checking kinds here means a mismatch like `1 == "a"` refuses the rule at parse time, and
        // evaluation can assume that both sides fill the same field.
        if (kind != valueOf(n.b)) return -1;
        const bool equality =
            n.relation == Node::Relation::equal || n.relation == Node::Relation::unequal;
        // Only numbers have an order. Evaluator::compare depends on this, since for truth values
        // and strings it works out only equal or different.
        if (kind != Value::number && !equality) return -1;
        return add(std::move(n));
    }

    // `.@count` after a collection.
    bool countSuffix() {
        return take(".") && peek().kind == Token::Kind::word && next().text == "@count";
    }

    bool operand(Operand& o, int depth) {
        const Token t = peek();
        switch (t.kind) {
            case Token::Kind::number:
                next();
                o.kind = Operand::Kind::number;
                o.number = t.number;
                return true;
            case Token::Kind::text:
                next();
                o.kind = Operand::Kind::text;
                o.text = t.text;
                return true;
            case Token::Kind::variable:
                return property(o);
            case Token::Kind::word:
                break;
            default:
                return false;
        }
        if (isWord("YES") || isWord("TRUE") || isWord("NO") || isWord("FALSE")) {
            o.kind = Operand::Kind::truth;
            o.truth = isWord("YES") || isWord("TRUE");
            next();
            return true;
        }
        // Unlike the keywords, this name is compared with its case. A bare collection has no
        // value, so the count suffix is compulsory.
        if (t.text == "fileproviderItems") {
            next();
            o.kind = Operand::Kind::count;
            return countSuffix();
        }
        if (isWord("SUBQUERY")) {
            // A filled variable_ means the parser is already inside a subquery. With no nesting, a
            // single name is enough for the scope, and evaluation never loops over the items
            // within such a loop.
            if (!variable_.empty()) return false;  // not nested
            next();
            if (!take("(")) return false;
            if (peek().kind != Token::Kind::word || next().text != "fileproviderItems")
                return false;
            if (!take(",") || peek().kind != Token::Kind::variable) return false;
            // Set before the inner predicate is parsed and cleared right after, because property()
            // accepts a variable only while this holds its name. In `SUBQUERY(fileproviderItems,
            // $f, $f.isDownloaded == NO).@count > 0`, `$f` is valid only between the parentheses.
            variable_ = next().text;
            if (!take(",")) return false;
            const int inner = predicate(depth + 1);
            variable_.clear();
            if (inner < 0 || !take(")")) return false;
            o.kind = Operand::Kind::subqueryCount;
            // The operand keeps the index of the inner predicate's root; the evaluator runs that
            // predicate once for each item.
            o.predicate = inner;
            return countSuffix();
        }
        return false;
    }

    // `$var.key.key`: only inside a subquery, with its variable, and only the keys known here.
    bool property(Operand& o) {
        if (variable_.empty() || next().text != variable_) return false;
        std::string path;
        while (isSymbol(".")) {
            next();
            // Refuses `@count` and the like within a key path.
            if (peek().kind != Token::Kind::word || peek().text.starts_with("@")) return false;
            path += (path.empty() ? "" : ".") + next().text;
            if (path.size() > 64) return false;
        }
        o.kind = Operand::Kind::property;
        // Paths must match exactly, including case. A variable with no keys leaves the path empty
        // and is refused below.
        if (path == "userInfo.pinned") {
            o.property = Operand::Property::pinned;
        } else if (path == "isDownloaded") {
            o.property = Operand::Property::downloaded;
        } else if (path == "contentType.identifier") {
            o.property = Operand::Property::contentType;
        } else {
            return false;
        }
        return true;
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
    std::vector<Node>& nodes_;
    std::string variable_;
    // Stays -1 until parseAll succeeds.
    int root_ = -1;
};

namespace {

constexpr std::string_view folderType = "public.folder";

// An operand's value for `item` (none outside a subquery): a number, a truth value or a string,
// each possibly nil.
struct Evaluated {
    bool nil = false;
    std::int64_t number = 0;
    bool truth = false;
    // Points into the rule's node or at folderType, so it must not outlive either.
    std::string_view text;
};

// Evaluates nodes by recursion over references to the rule and the items, both of which must
// outlive it. `item` is null at the top level and is the current item inside a subquery.
class Evaluator {
  public:
    Evaluator(const std::vector<Node>& nodes, const std::vector<RuleItem>& items)
        : nodes_(nodes), items_(items) {}

    bool holds(int node, const RuleItem* item) const {
        const Node& n = nodes_[static_cast<std::size_t>(node)];
        switch (n.kind) {
            case Node::Kind::always:
                return true;
            case Node::Kind::never:
                return false;
            case Node::Kind::negation:
                // Plain two-valued logic: a comparison with nil has already become true or false,
                // so negating a false one gives true.
                return !holds(n.left, item);
            case Node::Kind::conjunction:
                return holds(n.left, item) && holds(n.right, item);
            case Node::Kind::disjunction:
                return holds(n.left, item) || holds(n.right, item);
            case Node::Kind::comparison:
                return compare(n, value(n.a, item), value(n.b, item));
        }
        return false;
    }

  private:
    Evaluated value(const Operand& o, const RuleItem* item) const {
        Evaluated v;
        switch (o.kind) {
            case Operand::Kind::number:
                v.number = o.number;
                break;
            case Operand::Kind::truth:
                v.truth = o.truth;
                break;
            case Operand::Kind::text:
                v.text = o.text;
                break;
            case Operand::Kind::count:
                v.number = static_cast<std::int64_t>(items_.size());
                break;
            case Operand::Kind::subqueryCount:
                // Counts the items for which the inner predicate holds. With three items of which
                // two are not downloaded, the count for `$f.isDownloaded == NO` is 2, so `> 0`
                // holds.
                for (const RuleItem& each : items_)
                    v.number += holds(o.predicate, &each) ? 1 : 0;
                break;
            case Operand::Kind::property: {
                if (!item) {
                    v.nil = true;
                    break;
                }
                std::optional<bool> b;
                switch (o.property) {
                    case Operand::Property::pinned:
                        b = item->pinned;
                        break;
                    case Operand::Property::downloaded:
                        b = item->downloaded;
                        break;
                    case Operand::Property::contentType:
                        // Only folders have a type here; for other items it is nil. Hence `==
                        // "public.folder"` is false for a file and `!= "public.folder"` is true.
                        v.nil = !item->folder;
                        v.text = folderType;
                        return v;
                }
                // An empty optional becomes nil, not false: an unknown value equals neither YES
                // nor NO. The false stored next is only a filler, as compare looks at nil first.
                v.nil = !b;
                v.truth = b.value_or(false);
                break;
            }
        }
        return v;
    }

    static bool compare(const Node& n, const Evaluated& a, const Evaluated& b) {
        const Value kind = valueOf(n.a);
        if (a.nil || b.nil) {
            // nil equals only nil, and is neither less nor greater than anything.
            const bool same = a.nil && b.nil;
            if (n.relation == Node::Relation::equal) return same;
            if (n.relation == Node::Relation::unequal) return !same;
            return false;
        }
        int order = 0;
        if (kind == Value::number) {
            order = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
        } else if (kind == Value::truth) {
            // The 1 means different, not greater; the parser lets only equal and unequal reach
            // this.
            order = a.truth == b.truth ? 0 : 1;
        } else {
            order = a.text == b.text ? 0 : 1;
        }
        switch (n.relation) {
            case Node::Relation::equal:
                return order == 0;
            case Node::Relation::unequal:
                return order != 0;
            case Node::Relation::less:
                return order < 0;
            case Node::Relation::lessOrEqual:
                return order <= 0;
            case Node::Relation::greater:
                return order > 0;
            case Node::Relation::greaterOrEqual:
                return order >= 0;
        }
        return false;
    }

    const std::vector<Node>& nodes_;
    const std::vector<RuleItem>& items_;
};

}  // namespace

std::optional<ActivationRule> ActivationRule::parse(std::string_view text) {
    // Checked before any work, so the length also bounds the number of tokens and nodes.
    if (text.size() > maxRuleBytes) return std::nullopt;
    auto split = tokens(text);
    if (!split) return std::nullopt;
    ActivationRule rule;
    // The parser writes straight into the rule's own vector, so the rule has to outlive it.
    RuleParser parser(std::move(*split), rule.nodes_);
    if (!parser.parseAll()) return std::nullopt;
    rule.root_ = parser.root();
    return rule;
}

bool ActivationRule::matches(const std::vector<RuleItem>& items) const {
    // A rule that did not come from a successful parse has no root and matches nothing.
    if (root_ < 0) return false;
    // Starts without an item. An empty list is still evaluated: the counts are 0, so
    // `fileproviderItems.@count == 0` holds.
    return Evaluator(nodes_, items).holds(root_, nullptr);
}

}  // namespace qeldrive
