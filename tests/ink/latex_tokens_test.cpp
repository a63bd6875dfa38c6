/*
 * Checks how LaTeX strings are brought to one spelling, so that two ways of writing the same
 * expression compare equal. normalize_latex returns the canonical tokens joined by single spaces,
 * and most checks compare that string; tokenize_latex is called directly where the token list
 * itself matters. The table covers well-formed expressions, and the tests after it cover primes,
 * environment names, unbalanced braces and degenerate input.
 */
#include "ink/latex_tokens.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace inktex::ink {
namespace {

struct Case {
    // The spelling as it comes in, with or without dollar signs around it.
    const char* truth;
    // The expected tokens with one space between them. A difference in spacing alone fails the
    // comparison.
    const char* normalized;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.truth; }

class NormalizesLatex : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizesLatex, ToCanonicalTokens) {
    EXPECT_EQ(normalize_latex(GetParam().truth), GetParam().normalized) << GetParam().truth;
}

// Truth strings in the spellings CROHME's files use, each next to the form it must become.
INSTANTIATE_TEST_SUITE_P(
    CrohmeSpellings, NormalizesLatex,
    ::testing::Values(
        Case{"$x_k xx_k + y_k yx_k $", "x _ { k } x x _ { k } + y _ { k } y x _ { k }"},
        Case{"$\\sqrt{48} $", "\\sqrt { 4 8 }"},
        Case{" \\sin ^ 2 ( x ) + \\cos ^ 2 ( x ) = 1 ",
             "\\sin ^ { 2 } ( x ) + \\cos ^ { 2 } ( x ) = 1"},
        Case{"\\left ( { L - \\mbox { j } } \\right )", "( L - j )"},
        Case{"{ { \\mbox { e } } _ { \\mbox { G } } } ^ { \\sum { h } }",
             "e _ { G } ^ { \\sum h }"},
        Case{"$\\Bigg( \\frac{1}{4} \\Bigg)^2$", "( \\frac { 1 } { 4 } ) ^ { 2 }"},
        Case{"\\left\\{ x \\right.", "\\{ x"},
        Case{"$3 x - 5 \\lt - 2 \\gt 1$", "3 x - 5 < - 2 > 1"},
        Case{"$ \\lbrack P \\rbrack $", "[ P ]"},
        Case{"$\\lim_{n \\to \\infty} a_n$", "\\lim _ { n \\rightarrow \\infty } a _ { n }"},
        Case{"$1, \\dots, n \\le m \\ne k$", "1 , \\ldots , n \\leq m \\neq k"},
        Case{"$\\int\\limits_{a}^{b} f$", "\\int _ { a } ^ { b } f"},
        Case{"$\\sum^{n}_{i=1} i$", "\\sum _ { i = 1 } ^ { n } i"},
        Case{"$k_\\mathrm{e} + \\mathrm{Nm}$", "k _ { e } + N m"},
        Case{"$\\frac a b + \\frac12$", "\\frac { a } { b } + \\frac { 1 } { 2 }"},
        Case{"$\\sqrt[3]{9} \\sqrt[x] b$", "\\sqrt [ 3 ] { 9 } \\sqrt [ x ] { b }"},
        Case{"$\\log{x} + \\log{y} = \\log{xy} \\!$", "\\log x + \\log y = \\log x y"},
        Case{"$299\\ 792 \\; \\, 4$", "2 9 9 7 9 2 4"},
        Case{"$\\sqrt{{x^{2}}} = | x |$", "\\sqrt { x ^ { 2 } } = | x |"},
        Case{"$ 1 + x ^ {2} _ {}, y _ {} $", "1 + x ^ { 2 } , y"},
        Case{"$G\\neq\\{e\\}$", "G \\neq \\{ e \\}"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(NormalizesLatex, PrimeSpellingsAgree) {
    const std::string expected = "f ^ { \\prime } ( x )";
    // A quote and \prime, bare or in braces, must all end as the same superscript group.
    for (const char* spelling : {"f'(x)", "f^{'}(x)", "f^\\prime (x)", "f^{\\prime}(x)"}) {
        EXPECT_EQ(normalize_latex(spelling), expected) << spelling;
    }
    // Neighbouring primes share one superscript instead of nesting or opening a second one.
    EXPECT_EQ(normalize_latex("f''"), "f ^ { \\prime \\prime }");
    EXPECT_EQ(normalize_latex("a_{n}'"), "a _ { n } ^ { \\prime }");
}

TEST(NormalizesLatex, EnvironmentNameIsOneToken) {
    // The name "matrix" stays whole, although letters elsewhere are split one by one, as xy
    // becomes "x y". The space between \end and its brace makes no difference.
    EXPECT_EQ(tokenize_latex("\\begin{matrix} a & b \\end {matrix}"),
              (std::vector<std::string>{"\\begin", "{", "matrix", "}", "a", "&", "b", "\\end",
                                        "{", "matrix", "}"}));
}

TEST(NormalizesLatex, UnbalancedBracesGetOnlySpellingRules) {
    // A broken recognition must not come out equal to the whole expression.
    EXPECT_EQ(normalize_latex("x^{2"), "x ^ { 2");
    // The renaming of \to still applies, but the surplus closing brace stays where it was.
    EXPECT_EQ(normalize_latex("\\lim _ { z \\to 1 } } z"), "\\lim _ { z \\rightarrow 1 } } z");
    EXPECT_NE(normalize_latex("x^{2"), normalize_latex("x^{2}"));
    // Nesting deeper than the normaliser recurses is left as it is, without a crash.
    const std::string deep = std::string(5000, '{') + "x" + std::string(5000, '}');
    // 5000 opening braces, the x and 5000 closing braces: no brace was dropped as redundant.
    EXPECT_EQ(tokenize_latex(deep).size(), 10001u);
}

TEST(NormalizesLatex, EmptyAndDegenerateInputs) {
    EXPECT_TRUE(tokenize_latex("").empty());
    EXPECT_TRUE(tokenize_latex("$ $").empty());
    // A command that lacks its arguments gets empty groups, so it keeps its usual shape.
    EXPECT_EQ(normalize_latex("\\frac"), "\\frac { } { }");
    // A script sign with nothing after it is dropped.
    EXPECT_EQ(normalize_latex("x^"), "x");
    // A backslash at the very end has no name to read and is kept as a token of its own.
    EXPECT_EQ(normalize_latex("a\\"), "a \\");
}

}  // namespace
}  // namespace inktex::ink
