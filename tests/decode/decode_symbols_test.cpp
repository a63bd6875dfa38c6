/*
 * Checks how decode_symbols turns token indices into text by appending dictionary tokens, with a
 * space between steps, to a string the caller owns. A table covers ordinary sequences, and
 * separate tests cover tensor types, failures and the bound on length. The call changes both the
 * text and the dictionary in place, so the tests build new ones instead of sharing them. The
 * failing inputs also pin down what the text holds once an exception has left the call.
 */
#include <cstdint>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "decode/decode.h"

namespace inktex {
namespace {

// Returned by value because decoding an absent index inserts it: a shared dictionary would carry
// entries from one test into the next.
SymbolDictionary example_dictionary() { return {{5, "x"}, {9, "+"}}; }

// Kept 64 bits wide so that a test can hand over an index that does not fit in 32 bits.
at::Tensor index_tensor(const std::vector<int64_t>& indices) {
    return torch::tensor(indices, torch::kLong);
}

struct DecodeCase {
    std::vector<int64_t> indices;
    int32_t steps;
    std::string expected;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of DecodeCase. The
// expected text is left out because a failed EXPECT_EQ prints it anyway.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << "steps " << c.steps << " of";
    for (const int64_t i : c.indices) *os << " " << i;
}

class DecodeExamples : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeExamples, SpellsTheTokensUpToTheFirstZero) {
    const DecodeCase& c = GetParam();
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    decode_symbols(index_tensor(c.indices), c.steps, dictionary, text);
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeExamples,
    ::testing::Values(
        // The 7 after the 0 is never read.
        DecodeCase{{5, 9, 0, 7}, 4, "x +"},
        DecodeCase{{0, 5, 9}, 3, ""},
        DecodeCase{{5, 9}, 0, ""},
        DecodeCase{{5, 9}, -1, ""},
        DecodeCase{{5, 9, 5}, 3, "x + x"},
        // An absent index is an empty token; the space belongs to the step, not the token.
        DecodeCase{{77, 5}, 2, " x"},
        DecodeCase{{5, 77, 9}, 3, "x  +"},
        DecodeCase{{5, 77}, 2, "x "},
        DecodeCase{{77}, 1, ""},
        // Only the given number of steps is read, even when the tensor holds more.
        DecodeCase{{5, 9, 5}, 2, "x +"}));

// The separator goes between the steps of one call, not between old text and new: "a" followed by
// "x +" gives "ax +".
TEST(DecodeSymbols, AppendsToTextAlreadyThere) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text = "a";
    decode_symbols(index_tensor({5, 9}), 2, dictionary, text);
    EXPECT_EQ(text, "ax +");
}

TEST(DecodeSymbols, InsertsAbsentIndicesWithAnEmptyToken) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    // Four steps give three spaces around one visible token: "", " ", "", " ", "x", " ", "". Index
    // 77 comes twice but ends up as a single entry, and a negative index is a key like any other.
    decode_symbols(index_tensor({77, -4, 5, 77}), 4, dictionary, text);
    EXPECT_EQ(text, "  x ");
    const SymbolDictionary expected{{-4, ""}, {5, "x"}, {9, "+"}, {77, ""}};
    EXPECT_EQ(dictionary, expected);
}

TEST(DecodeSymbols, NeverLooksUpIndexZero) {
    // Index 0 has a token here, so a decoder that looked it up before stopping would put "zero"
    // into the text. The second call shows that a leading 0 does not add a separator either.
    SymbolDictionary dictionary{{0, "zero"}, {5, "x"}};
    std::string text;
    decode_symbols(index_tensor({5, 0, 5}), 3, dictionary, text);
    EXPECT_EQ(text, "x");
    decode_symbols(index_tensor({0}), 1, dictionary, text);
    EXPECT_EQ(text, "x");
}

TEST(DecodeSymbols, CopiesTokensByteForByte) {
    // The double space inside the first token and the tab ending the second would be lost if the
    // decoder trimmed or collapsed whitespace.
    SymbolDictionary dictionary{{1, "\\frac { a  b }"}, {2, "\xc3\xa9\t"}};
    std::string text;
    decode_symbols(index_tensor({1, 2}), 2, dictionary, text);
    EXPECT_EQ(text, "\\frac { a  b } \xc3\xa9\t");
}

TEST(DecodeSymbols, ReadsIndicesOfOtherIntegerAndFloatTypes) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    decode_symbols(torch::tensor({5, 9, 0}, torch::kInt), 3, dictionary, text);
    decode_symbols(torch::tensor({9.0, 5.0}, torch::kFloat), 2, dictionary, text);
    // One value per step is enough: a [L, 1] tensor decodes like [L].
    decode_symbols(torch::tensor({5, 5}, torch::kLong).reshape({2, 1}), 2, dictionary, text);
    // The three calls append "x +", "+ x" and "x x" with nothing between them.
    EXPECT_EQ(text, "x ++ xx x");
}

TEST(DecodeSymbols, StepOfSeveralValuesThrows) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    // Each row holds two values, so a step cannot be read as one index, and the text stays empty
    // because the very first step fails.
    const at::Tensor steps = torch::tensor({5, 5, 9, 9}, torch::kLong).reshape({2, 2});
    EXPECT_THROW(decode_symbols(steps, 2, dictionary, text), c10::Error);
    EXPECT_EQ(text, "");
}

TEST(DecodeSymbols, IndexBeyond32BitsThrowsAfterTheStepsBeforeIt) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    // 2^31 is one more than the largest 32-bit signed value. The failing step adds neither a token
    // nor its separator, so "x +" has no trailing space.
    EXPECT_THROW(decode_symbols(index_tensor({5, 9, int64_t{1} << 31}), 3, dictionary, text),
                 std::runtime_error);
    EXPECT_EQ(text, "x +");
}

TEST(DecodeSymbols, StepCountBeyondTheTensorThrowsRatherThanReadingPastIt) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    EXPECT_THROW(decode_symbols(index_tensor({5, 9}), 3, dictionary, text), c10::Error);
    EXPECT_EQ(text, "x +");
}

// Sequences of up to the bound decode whole; one that is still going after it is an error, and
// stops without reading on.
TEST(DecodeSymbols, SequencesLongerThanTheBoundThrow) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    decode_symbols(torch::full({kMaxDecodedSteps}, 5, torch::kLong), kMaxDecodedSteps, dictionary, text);
    // One character for each token and a space between neighbours: n tokens take n + (n - 1)
    // characters.
    EXPECT_EQ(text.size(), 2u * kMaxDecodedSteps - 1);

    at::Tensor ended = torch::full({kMaxDecodedSteps + 5}, 5, torch::kLong);
    // The 0 sits right after the last permitted token, so the sequence ends in time although the
    // step count is larger than the bound.
    ended[kMaxDecodedSteps] = 0;
    text.clear();
    decode_symbols(ended, kMaxDecodedSteps + 5, dictionary, text);
    EXPECT_EQ(text.size(), 2u * kMaxDecodedSteps - 1);

    const int32_t steps = 50 * kMaxDecodedSteps;
    // These indices are distinct and absent, so each lookup adds an entry and the dictionary's
    // growth counts the steps that were read.
    at::Tensor absent = torch::arange(1000, 1000 + steps, torch::kLong);
    text.clear();
    EXPECT_THROW(decode_symbols(absent, steps, dictionary, text), std::length_error);
    EXPECT_LE(dictionary.size(), example_dictionary().size() + kMaxDecodedSteps);
}

}  // namespace
}  // namespace inktex
