/*
 * Checks the scoring arithmetic on small inputs worked out by hand: the edit distance between
 * token lists, the nearest-rank percentile, and the tally of expressions by folder and overall.
 * The tests share no state and need neither a network nor files.
 */
#include "tools/evaluation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace inktex::tool {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenEditDistance, CountsInsertionsDeletionsSubstitutions) {
    struct Case {
        Tokens a, b;
        std::size_t distance;
    };
    const std::vector<Case> cases = {
        {{}, {}, 0},
        {{}, {"x", "y"}, 2},
        {{"x", "^", "{", "2", "}"}, {"x", "^", "{", "2", "}"}, 0},
        {{"x", "^", "{", "2", "}"}, {"x", "^", "{", "3", "}"}, 1},
        {{"x", "^", "{", "2", "}"}, {"x", "2"}, 3},
        {{"a", "b", "c"}, {"b", "c", "a"}, 2},  // not a transposition metric
        {{"\\alpha"}, {"\\", "alpha"}, 2},       // tokens, not characters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(token_edit_distance(c.a, c.b), c.distance);
        // The distance must not depend on which list is the reference, so each pair is also tried
        // swapped.
        EXPECT_EQ(token_edit_distance(c.b, c.a), c.distance);
    }
}

TEST(Percentile, NearestRank) {
    EXPECT_EQ(percentile({}, 95), 0.0);
    EXPECT_EQ(percentile({7}, 95), 7.0);
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
    EXPECT_EQ(percentile(hundred, 95), 95.0);
    EXPECT_EQ(percentile(hundred, 100), 100.0);
    EXPECT_EQ(percentile({1, 2, 3}, 95), 3.0);  // rank ceil(2.85) = 3
    EXPECT_EQ(percentile({1, 2, 3}, 50), 2.0);
}

TEST(EvalSummary, DiagnosticAnswersAreWrongAtEveryLevel) {
    EvalSummary s;
    // Two recognised answers at distances 0 and 2 and one that is not recognised. The last has
    // distance 0 yet raises no level, while its 5 ms still enter the mean: (1 + 3 + 5) / 3 = 3.
    s.add("f", true, 0, 1.0);
    s.add("f", true, 2, 3.0);
    s.add("g", false, 0, 5.0);
    EXPECT_EQ(s.all.expressions, 3u);
    EXPECT_EQ(s.all.exact, 1u);
    EXPECT_EQ(s.all.within1, 1u);
    EXPECT_EQ(s.all.within2, 2u);
    EXPECT_EQ(s.all.not_recognised, 1u);
    EXPECT_DOUBLE_EQ(s.all.mean_milliseconds(), 3.0);
    EXPECT_EQ(s.folders.at("g").within2, 0u);
    EXPECT_EQ(s.folders.at("f").expressions, 2u);
}

}  // namespace
}  // namespace inktex::tool
