#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "decode/decode.h"

namespace inktex {
namespace {

// The pairs the page's copy of the rule reads as well: both must agree with every line.
TEST(CompactLatex, GivesTheCompactFormOfEveryPairInTheSharedTable) {
    const std::string path = INKTEX_SOURCE_DIR "/tests/data/compact_latex.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    int pairs = 0;
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << "a line without a tab: '" << line << "'";
        EXPECT_EQ(compact_latex(line.substr(0, tab)), line.substr(tab + 1)) << line;
        ++pairs;
    }
    EXPECT_GT(pairs, 0) << path << " holds no pairs";
}

TEST(CompactLatex, KeepsASpaceOnlyWhereAControlWordWouldGrow) {
    struct Case {
        const char* tokens;
        const char* compact;
    };
    const Case cases[] = {
        {"\\sin \\cos x", "\\sin\\cos x"},   // a control word before a backslash ends anyway
        {"\\Gamma A", "\\Gamma A"},          // capitals are letters too
        {"\\sin ( x )", "\\sin(x)"},
        {"\\\\ x", "\\\\x"},                 // a line break is a control symbol
        {"\\\\\\alpha x", "\\\\\\alpha x"},  // ... and the control word after it is one
        {"\\, x", "\\,x"},
        {"a \\sin", "a\\sin"},
        {"  x   + 1 ", "x+1"},
        {"\\begin{matrix} a \\end{matrix}", "\\begin{matrix}a\\end{matrix}"},
    };
    for (const Case& c : cases) EXPECT_EQ(compact_latex(c.tokens), c.compact) << c.tokens;
}

}  // namespace
}  // namespace inktex
