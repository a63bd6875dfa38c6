// The LaTeX repair and replace_all on arbitrary text, checked against a second reading of the
// five rules that builds every rewritten text afresh instead of editing it in place.
//
// Input: the text to repair. replace_all also gets the text cut at its first two NUL bytes:
// text, pattern (skipped when empty), replacement.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decode/decode.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "latex repair fuzzer: %s for %zu bytes\n", what, text.size());
    std::abort();
}

bool has(const std::string& text, const char* literal) {
    return text.find(literal) != std::string::npos;
}

// Occurrences replaced left to right without overlap: after one is replaced the search goes on
// behind it in the original text, which is what searching on after the inserted bytes means.
std::string replaced(const std::string& text, const std::string& pattern,
                     const std::string& replacement) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out.append(replacement);
        from = at + pattern.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string repaired(std::string text) {
    if (has(text, "\\sqrt \\sqrt")) text = replaced(text, "\\sqrt \\sqrt", "\\sqrt");
    if (has(text, "\\begin{matrix}")) {
        if (has(text, "\\end{cases}")) {
            text = replaced(text, "\\end{cases}", "\\end{matrix}");
        } else if (!has(text, "\\end{matrix}")) {
            text = text + " \\end{matrix}";
        }
    }
    if (has(text, "\\end{cases}") && !has(text, "\\begin{cases}")) {
        text = replaced("\\begin{matrix} " + text, "\\end{cases}", "\\end{matrix}");
    }
    if (has(text, "\\begin{cases}") && !has(text, "\\end{cases}")) text = text + " \\end{cases}";
    if (has(text, " \\ ") && has(text, " } ") && !has(text, " { ")) {
        text = replaced(text, " } ", "");
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string text = input;
    inktex::repair_latex(text);
    if (text != repaired(input)) fail("repair_latex differs", input);

    const std::size_t first = input.find('\0');
    if (first == std::string::npos) return 0;
    const std::size_t second = input.find('\0', first + 1);
    const std::string subject = input.substr(0, first);
    const std::size_t pattern_size =
        second == std::string::npos ? std::string::npos : second - first - 1;
    const std::string pattern = input.substr(first + 1, pattern_size);
    const std::string replacement = second == std::string::npos ? "" : input.substr(second + 1);
    if (pattern.empty()) return 0;
    std::string edited = subject;
    inktex::replace_all(edited, pattern, replacement);
    if (edited != replaced(subject, pattern, replacement)) fail("replace_all differs", input);
    return 0;
}
