#include "api/symbol_readings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace inktex {
namespace {

// A step that wrote `token`, looked at grid column `column` of a grid one row high and
// `columns` wide, and offered `offered` (its own token among them, as networks do).
StepReading step(const std::string& token, std::vector<Alternative> offered = {}, int column = 0,
                 int columns = 10) {
    StepReading s;
    s.token = token;
    s.probability = 0.5;
    s.offered = std::move(offered);
    s.grid_rows = 1;
    s.grid_columns = columns;
    s.attention.assign(static_cast<std::size_t>(columns), 0.01f);
    s.attention[static_cast<std::size_t>(column)] = 1.0f;
    return s;
}

// A stroke at map column x, rows 40 to 80.
PlacedStroke stroke_at(int32_t ordinal, float x) {
    return {ordinal, {{x, 40.0f}, {x + 2.0f, 80.0f}}};
}

std::vector<int32_t> indices(const std::vector<SymbolReading>& symbols) {
    std::vector<int32_t> out;
    for (const SymbolReading& s : symbols) out.push_back(s.index);
    return out;
}

TEST(SymbolReadings, SymbolsAreTheAnswersTokensBesideTheStructure) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::string answer;
        std::vector<int32_t> symbols;
    };
    const std::vector<Case> cases = {
        {"scripts and fractions", {"\\frac", "{", "x", "^", "{", "2", "}", "}", "{", "y", "}"},
         "\\frac { x ^ { 2 } } { y }", {2, 5, 9}},
        // The repairs dropped a doubled root: the indices are the repaired answer's.
        {"a doubled root", {"\\sqrt", "\\sqrt", "{", "x", "}"}, "\\sqrt { x }", {2}},
        // A root's index brackets are structure; brackets elsewhere are symbols.
        {"a root's index", {"\\sqrt", "[", "3", "]", "{", "x", "}", "[", "a", "]"},
         "\\sqrt [ 3 ] { x } [ a ]", {2, 5, 7, 8, 9}},
        {"tokens the repairs joined", {"a", "}", "b", "\\\\"}, "ab \\\\", {}},
    };
    for (const Case& c : cases) {
        std::vector<StepReading> steps;
        for (const std::string& token : c.steps) steps.push_back(step(token));
        const std::vector<SymbolReading> got = read_symbols(steps, c.answer, {}, 100);
        EXPECT_EQ(indices(got), c.symbols) << c.what;
        std::vector<std::string> tokens;
        for (std::size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
            end = c.answer.find(' ', at);
            tokens.push_back(c.answer.substr(at, end == std::string::npos ? end : end - at));
        }
        for (const SymbolReading& s : got) EXPECT_EQ(s.latex, tokens.at(s.index)) << c.what;
    }
}

TEST(SymbolReadings, CandidatesAreOtherSymbolsAboveTheFloorAtMostFour) {
    const std::vector<Alternative> offered = {
        {"c", 0.6},  {"C", 0.2},  {"^", 0.1},   {"(", 0.04}, {"C", 0.03},  // C again: once
        {"e", 0.01}, {"o", 0.005}, {"a", 0.002}, {"z", 0.00005}};
    const std::vector<SymbolReading> got = read_symbols({step("c", offered)}, "c", {}, 100);
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> texts;
    for (const Alternative& a : got[0].candidates) texts.push_back(a.latex);
    EXPECT_EQ(texts, (std::vector<std::string>{"C", "(", "e", "o"}));
    EXPECT_DOUBLE_EQ(got[0].candidates[0].probability, 0.2);

    const std::vector<SymbolReading> floor =
        read_symbols({step("c", {{"c", 0.9}, {"z", 0.00005}})}, "c", {}, 100);
    ASSERT_EQ(floor.size(), 1u);
    EXPECT_TRUE(floor[0].candidates.empty());
}

TEST(SymbolReadings, EachStrokeGoesToTheInkedTokenThatLookedNearestAlongTheMap) {
    // Grid columns are 10 map columns wide: "x" looks at 0..10, the fraction bar at 50..60,
    // "y" at 90..100. The strokes' places count an empty stroke before them (ordinal 0).
    const std::vector<StepReading> steps = {step("\\frac", {}, 5), step("{", {}, 5), step("x", {}, 0),
                                            step("}", {}, 5),      step("{", {}, 5), step("y", {}, 9),
                                            step("}", {}, 5)};
    const std::vector<PlacedStroke> strokes = {stroke_at(1, 4.0f), stroke_at(2, 52.0f),
                                               stroke_at(3, 90.0f), stroke_at(4, 9.0f),
                                               stroke_at(5, 150.0f)};  // beyond the seen columns
    const std::vector<SymbolReading> got =
        read_symbols(steps, "\\frac { x } { y }", strokes, 100);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].latex, "x");
    EXPECT_EQ(got[0].strokes, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(got[1].latex, "y");
    EXPECT_EQ(got[1].strokes, (std::vector<int32_t>{3}));  // the bar's stroke 2 is nobody's here

    // An attention that is no grid of the step's size tells nothing: no strokes, same symbols.
    std::vector<StepReading> broken = steps;
    for (StepReading& s : broken) s.attention.pop_back();
    const std::vector<SymbolReading> blind = read_symbols(broken, "\\frac { x } { y }", strokes, 100);
    ASSERT_EQ(blind.size(), 2u);
    EXPECT_TRUE(blind[0].strokes.empty());
    EXPECT_TRUE(blind[1].strokes.empty());
}

TEST(SymbolReadings, NothingToReadGivesNoSymbols) {
    EXPECT_TRUE(read_symbols({}, "x", {stroke_at(0, 1.0f)}, 10).empty());
    EXPECT_TRUE(read_symbols({step("x")}, "", {}, 10).empty());
}

}  // namespace
}  // namespace inktex
