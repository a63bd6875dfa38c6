#include "decode/decode.h"

namespace inktex {

namespace {

bool contains(const std::string& text, const char* literal) {
    return text.find(literal) != std::string::npos;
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

}  // namespace inktex
