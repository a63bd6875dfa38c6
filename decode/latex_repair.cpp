#include "decode/decode.h"

#include <algorithm>

namespace inktex {

namespace {

bool contains(const std::string& text, const char* literal) {
    return text.find(literal) != std::string::npos;
}

// What TeX (and KaTeX) reads as a letter of a control word's name.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `text` ends in a control word: letters after a backslash that is not itself escaped
// (an odd run of backslashes: \\x is a line break and a letter).
bool ends_in_control_word(const std::string& text) {
    std::size_t start = text.size();
    while (start > 0 && is_letter(text[start - 1])) --start;
    if (start == text.size()) return false;
    std::size_t backslashes = 0;
    while (start > backslashes && text[start - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

}  // namespace

void replace_all(std::string& text, const std::string& pattern, const std::string& replacement) {
    std::size_t pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        // Inserted bytes are never searched again; what follows them is.
        pos += replacement.size();
    }
}

void repair_latex(std::string& text) {
    // Each rule runs once, in this order, on the text the earlier rules left.
    if (contains(text, "\\sqrt \\sqrt")) {
        replace_all(text, "\\sqrt \\sqrt", "\\sqrt");
    }
    if (contains(text, "\\begin{matrix}")) {
        if (contains(text, "\\end{cases}")) {
            replace_all(text, "\\end{cases}", "\\end{matrix}");
        } else if (!contains(text, "\\end{matrix}")) {
            text.append(" \\end{matrix}");
        }
    }
    // A cases closing with no opening ends a matrix opened at the very start.
    if (contains(text, "\\end{cases}") && !contains(text, "\\begin{cases}")) {
        text.insert(0, "\\begin{matrix} ");
        replace_all(text, "\\end{cases}", "\\end{matrix}");
    }
    if (contains(text, "\\begin{cases}") && !contains(text, "\\end{cases}")) {
        text.append(" \\end{cases}");
    }
    if (contains(text, " \\ ") && contains(text, " } ") && !contains(text, " { ")) {
        replace_all(text, " } ", "");
    }
}

std::string compact_latex(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (is_letter(text[at]) && ends_in_control_word(compact)) compact += ' ';
        compact.append(text, at, end - at);
        at = end;
    }
    return compact;
}

}  // namespace inktex
