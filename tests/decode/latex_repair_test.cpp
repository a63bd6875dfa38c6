#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "decode/decode.h"

namespace inktex {
namespace {

struct ReplaceCase {
    std::string text;
    std::string pattern;
    std::string replacement;
    std::string expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << "'" << c.text << "' '" << c.pattern << "' -> '" << c.replacement << "'";
}

class ReplaceAllExamples : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllExamples, ReplacesLeftToRightInOnePass) {
    const ReplaceCase& c = GetParam();
    std::string text = c.text;
    replace_all(text, c.pattern, c.replacement);
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceAllExamples,
    ::testing::Values(
        ReplaceCase{"a-b-c", "-", "+", "a+b+c"},
        ReplaceCase{"abc", "x", "y", "abc"},
        ReplaceCase{"", "x", "y", ""},
        // A replacement that holds the pattern is not searched again.
        ReplaceCase{"aa", "a", "aa", "aaaa"},
        // Occurrences do not overlap: "aaa" holds one "aa" from the left.
        ReplaceCase{"aaa", "aa", "b", "ba"},
        // After a deletion the search goes on at its place...
        ReplaceCase{"abbc", "b", "", "ac"},
        // ...so a match that the deletion forms across that place is not seen.
        ReplaceCase{"xaabby", "ab", "", "xaby"},
        ReplaceCase{"aabb", "ab", "", "ab"}));

struct RepairCase {
    std::string text;
    std::string expected;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class RepairExamples : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairExamples, AppliesTheFiveRulesOnceInOrder) {
    std::string text = GetParam().text;
    repair_latex(text);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepairExamples,
    ::testing::Values(
        // Doubled root: one left-to-right pass, not repeated.
        RepairCase{"\\sqrt \\sqrt x", "\\sqrt x"},
        RepairCase{"\\sqrt \\sqrt \\sqrt x", "\\sqrt \\sqrt x"},
        RepairCase{"\\sqrt \\sqrt \\sqrt \\sqrt x", "\\sqrt \\sqrt x"},
        RepairCase{"\\sqrt  \\sqrt x", "\\sqrt  \\sqrt x"},
        RepairCase{"\\sqrt \\Sqrt x", "\\sqrt \\Sqrt x"},
        // Matrix closing.
        RepairCase{"\\begin{matrix} a & b", "\\begin{matrix} a & b \\end{matrix}"},
        RepairCase{"\\begin{matrix} a \\end{cases}", "\\begin{matrix} a \\end{matrix}"},
        RepairCase{"\\begin{matrix} a \\end{matrix}", "\\begin{matrix} a \\end{matrix}"},
        RepairCase{"a \\end{matrix}", "a \\end{matrix}"},
        // Orphan cases closing ends a matrix opened at the start.
        RepairCase{"a \\end{cases}", "\\begin{matrix} a \\end{matrix}"},
        // Cases closing.
        RepairCase{"\\begin{cases} x", "\\begin{cases} x \\end{cases}"},
        RepairCase{"\\begin{cases} x \\end{cases}", "\\begin{cases} x \\end{cases}"},
        // The matrix rule renames every cases closing; the cases rule then closes again.
        RepairCase{"\\begin{matrix} a \\end{matrix} \\begin{cases} b \\end{cases}",
                   "\\begin{matrix} a \\end{matrix} \\begin{cases} b \\end{matrix} "
                   "\\end{cases}"},
        // Spaced closing braces.
        RepairCase{"x \\ y } z", "x \\ yz"},
        RepairCase{"a } } b \\ c", "a} b \\ c"},
        RepairCase{"a } b \\ c { d", "a } b \\ c { d"},
        RepairCase{"a } b", "a } b"},
        // The line break of LaTeX is two backslashes, which the rule does not take for one.
        RepairCase{"a } b \\\\ c", "a } b \\\\ c"},
        RepairCase{"", ""}));

}  // namespace
}  // namespace inktex
