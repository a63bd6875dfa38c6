#include "ink/latex_tokens.h"

#include <cctype>
#include <cstddef>
#include <set>
#include <unordered_map>

namespace inktex::ink {

namespace {

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters, commands (\frac, \{, \!) and braces; every $ and all white space go.
std::vector<std::string> split_tokens(const std::string& latex) {
    std::vector<std::string> tokens;
    tokens.reserve(latex.size());
    std::size_t i = 0;
    while (i < latex.size()) {
        const char c = latex[i];
        if (is_space(c) || c == '$') {
            ++i;
        } else if (c == '\\' && i + 1 < latex.size() && is_letter(latex[i + 1])) {
            std::size_t end = i + 1;
            while (end < latex.size() && is_letter(latex[end])) ++end;
            tokens.push_back(latex.substr(i, end - i));
            i = end;
            // An environment name is one token: \begin { matrix }.
            if (tokens.back() == "\\begin" || tokens.back() == "\\end") {
                std::size_t open = i;
                while (open < latex.size() && is_space(latex[open])) ++open;
                const std::size_t close = latex.find('}', open);
                if (open < latex.size() && latex[open] == '{' && close != std::string::npos) {
                    std::string name;
                    for (std::size_t k = open + 1; k < close; ++k) {
                        if (!is_space(latex[k])) name += latex[k];
                    }
                    tokens.emplace_back("{");
                    if (!name.empty()) tokens.push_back(name);
                    tokens.emplace_back("}");
                    i = close + 1;
                }
            }
        } else if (c == '\\' && i + 1 < latex.size()) {
            tokens.push_back(latex.substr(i, 2));  // \{ \} \! \, and "\ "
            i += 2;
        } else {
            tokens.emplace_back(1, c);
            ++i;
        }
    }
    return tokens;
}

const std::set<std::string>& dropped_commands() {
    static const std::set<std::string> dropped = {
        "\\!", "\\,", "\\;", "\\:", "\\ ", "\\quad", "\\qquad",
        "\\displaystyle", "\\textstyle", "\\limits", "\\nolimits"};
    return dropped;
}

// Delimiter sizing: the delimiter that follows is kept, "." (no delimiter) is dropped with it.
const std::set<std::string>& sizing_commands() {
    static const std::set<std::string> sizing = {
        "\\left", "\\right", "\\big", "\\Big", "\\bigg", "\\Bigg", "\\bigl", "\\bigr",
        "\\Bigl", "\\Bigr", "\\biggl", "\\biggr", "\\Biggl", "\\Biggr", "\\middle"};
    return sizing;
}

const std::unordered_map<std::string, std::string>& synonyms() {
    static const std::unordered_map<std::string, std::string> map = {
        {"\\lt", "<"},          {"\\gt", ">"},       {"\\lbrack", "["},  {"\\rbrack", "]"},
        {"\\lbrace", "\\{"},    {"\\rbrace", "\\}"}, {"\\vert", "|"},    {"\\le", "\\leq"},
        {"\\ge", "\\geq"},      {"\\ne", "\\neq"},   {"\\to", "\\rightarrow"},
        {"\\dots", "\\ldots"},  {"'", "\\prime"}};
    return map;
}

// The rules that look at one token at a time.
std::vector<std::string> respell(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (dropped_commands().count(t) != 0) continue;
        if (sizing_commands().count(t) != 0) {
            if (i + 1 < tokens.size() && tokens[i + 1] == ".") ++i;
            continue;
        }
        const auto synonym = synonyms().find(t);
        out.push_back(synonym != synonyms().end() ? synonym->second : t);
    }
    return out;
}

// Balanced and not absurdly deep (the normaliser recurses once a level).
bool braces_balance(const std::vector<std::string>& tokens) {
    constexpr long kMaxDepth = 256;
    long depth = 0;
    for (const std::string& t : tokens) {
        if (t == "{" && ++depth > kMaxDepth) return false;
        if (t == "}" && --depth < 0) return false;
    }
    return depth == 0;
}

// Commands whose arguments keep their braces, by number of arguments.
int argument_count(const std::string& t) {
    static const std::unordered_map<std::string, int> counts = {
        {"\\frac", 2},  {"\\dfrac", 2},     {"\\sqrt", 1},      {"\\overline", 1},
        {"\\bar", 1},   {"\\hat", 1},       {"\\vec", 1},       {"\\dot", 1},
        {"\\tilde", 1}, {"\\underline", 1}, {"\\begin", 1},     {"\\end", 1}};
    const auto it = counts.find(t);
    return it == counts.end() ? 0 : it->second;
}

bool is_font_wrapper(const std::string& t) {
    return t == "\\mbox" || t == "\\mathrm" || t == "\\text" || t == "\\textrm" ||
           t == "\\mathit" || t == "\\rm";
}

// One unit of output: a token with its arguments, or a script (^ or _ with its argument)
// that attaches to what precedes it.
struct Item {
    enum Kind { kAtom, kSub, kSup } kind;
    std::vector<std::string> tokens;
};

// Recursive descent over balanced tokens. Grouping braces vanish into the enclosing list;
// argument braces are written back around the normalised argument.
class Normaliser {
public:
    explicit Normaliser(const std::vector<std::string>& tokens) : tokens_(tokens) {}

    std::vector<std::string> run() {
        std::vector<Item> items;
        parse_sequence(items, true, false);
        return flatten(items);
    }

private:
    bool at_end() const { return pos_ >= tokens_.size(); }
    const std::string& peek() const { return tokens_[pos_]; }

    // Reads items until a "}" (left unread) or the end; a "]" also stops when `in_bracket`.
    void parse_sequence(std::vector<Item>& items, bool prime_is_script, bool in_bracket) {
        while (!at_end() && peek() != "}" && !(in_bracket && peek() == "]")) {
            parse_item(items, prime_is_script);
        }
    }

    void parse_item(std::vector<Item>& items, bool prime_is_script) {
        const std::string t = tokens_[pos_++];
        if (t == "{") {
            parse_sequence(items, prime_is_script, false);
            if (!at_end()) ++pos_;  // the "}"
        } else if (t == "^" || t == "_") {
            Item script{t == "^" ? Item::kSup : Item::kSub, {t}};
            append_argument(script.tokens, t != "^");
            // x_{} is drawn as x: CROHME truth has a few.
            if (script.tokens.size() > 3) items.push_back(std::move(script));
        } else if (t == "\\prime" && prime_is_script) {
            // f'' is one superscript of two primes.
            if (!items.empty() && items.back().kind == Item::kSup && last_was_bare_prime_) {
                items.back().tokens.insert(items.back().tokens.end() - 1, "\\prime");
            } else {
                items.push_back({Item::kSup, {"^", "{", "\\prime", "}"}});
            }
            last_was_bare_prime_ = true;
            return;
        } else if (is_font_wrapper(t)) {
            if (t == "\\rm") return;  // a switch, not a wrapper: the rest stays as it is
            std::vector<Item> inner;
            parse_bare_argument(inner, prime_is_script);
            for (Item& item : inner) items.push_back(std::move(item));
        } else if (argument_count(t) > 0) {
            Item atom{Item::kAtom, {t}};
            if (t == "\\sqrt" && !at_end() && peek() == "[") {
                ++pos_;
                std::vector<Item> index;
                parse_sequence(index, true, true);
                if (!at_end() && peek() == "]") ++pos_;
                atom.tokens.push_back("[");
                for (const std::string& s : flatten(index)) atom.tokens.push_back(s);
                atom.tokens.push_back("]");
            }
            for (int k = 0; k < argument_count(t); ++k) append_argument(atom.tokens, true);
            items.push_back(std::move(atom));
        } else {
            items.push_back({Item::kAtom, {t}});
        }
        last_was_bare_prime_ = false;
    }

    // The next argument, normalised, into `items` without braces: a braced group, or a single
    // token (itself with its own arguments, as in ^\frac12 or _\mathrm{e}).
    void parse_bare_argument(std::vector<Item>& items, bool prime_is_script) {
        if (at_end() || peek() == "}") return;  // missing argument: empty
        if (peek() == "{") {
            ++pos_;
            parse_sequence(items, prime_is_script, false);
            if (!at_end()) ++pos_;
        } else {
            parse_item(items, prime_is_script);
        }
    }

    // "{ argument }" onto `out`. Inside a superscript a prime is the script's content.
    void append_argument(std::vector<std::string>& out, bool prime_is_script) {
        std::vector<Item> inner;
        parse_bare_argument(inner, prime_is_script);
        last_was_bare_prime_ = false;
        out.push_back("{");
        for (const std::string& s : flatten(inner)) out.push_back(s);
        out.push_back("}");
    }

    // Joins the items, writing a subscript before a superscript that it directly follows.
    static std::vector<std::string> flatten(std::vector<Item>& items) {
        for (std::size_t i = 1; i < items.size(); ++i) {
            if (items[i].kind == Item::kSub && items[i - 1].kind == Item::kSup &&
                (i < 2 || items[i - 2].kind == Item::kAtom)) {
                std::swap(items[i], items[i - 1]);
            }
        }
        std::vector<std::string> out;
        for (const Item& item : items) out.insert(out.end(), item.tokens.begin(), item.tokens.end());
        return out;
    }

    const std::vector<std::string>& tokens_;
    std::size_t pos_ = 0;
    bool last_was_bare_prime_ = false;
};

}  // namespace

std::vector<std::string> tokenize_latex(const std::string& latex) {
    const std::vector<std::string> tokens = respell(split_tokens(latex));
    if (!braces_balance(tokens)) return tokens;
    return Normaliser(tokens).run();
}

std::string normalize_latex(const std::string& latex) {
    std::string joined;
    for (const std::string& token : tokenize_latex(latex)) {
        if (!joined.empty()) joined += ' ';
        joined += token;
    }
    return joined;
}

}  // namespace inktex::ink
