/*
 * Drives run_recognition with small TorchScript modules whose forward returns literal tensors, so
 * each expected text follows directly from the indices in the test. load_network compiles a
 * forward body and loads it, while recording_network is used where the input tensor has to be read
 * back through seen_input. The helpers recognize, alternatives_of and steps_of supply the image,
 * the dictionary and pre-filled result objects, so a result left untouched by a run shows up as
 * stale. Malformed network outputs fall into three groups: those that give an empty text, those
 * that throw, and those that only drop the optional alternatives or steps. Two tests also change
 * process-wide settings of LibTorch and oneDNN.
 */
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <ostream>
#include <string>

#include <dnnl.h>
#include <gtest/gtest.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/torch.h>

#include "inference/inference.h"
#include "recording_network.h"
#include "support/test_support.h"

namespace inktex {
namespace {

using inktex::testing::recording_network;
using inktex::testing::seen_input;
using inktex::testing::write_test_network;

constexpr int kChannelCount = 7;

// A byte for every channel, row and column; the corners carry the values the tests name.
uint8_t pixel_byte(int k, int r, int c) {
    // After division by 255 the corner bytes become 1.0, 0.2 (51 / 255) and 0 for the remaining
    // channels, which the layout test checks by hand.
    if (r == 0 && c == 0) return k == 0 ? 255 : (k == 1 ? 51 : 0);
    // The three factors differ, so a mix-up of channel, row and column changes the byte almost
    // everywhere. For k=1, r=2, c=3 it is 37 + 22 + 15 = 74; larger sums wrap, as for k=6, r=125,
    // c=39, where 1792 % 256 = 0.
    return static_cast<uint8_t>((37 * k + 11 * r + 5 * c) % 256);
}

// Builds a freshly allocated image, whose rows follow each other without gaps. The view test below
// depends on that: it takes a column range of such an image to get one with gaps.
cv::Mat test_image(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC(7));
    for (int r = 0; r < rows; ++r) {
        uint8_t* row = image.ptr<uint8_t>(r);
        for (int c = 0; c < cols; ++c) {
            for (int k = 0; k < kChannelCount; ++k) {
                // Channels are interleaved: column 2, channel 3 is byte 2 * 7 + 3 = 17 of the row.
                row[c * kChannelCount + k] = pixel_byte(k, r, c);
            }
        }
    }
    return image;
}

// The source must be a complete forward method with its Python indentation, because it is compiled
// as TorchScript. A mistake in it throws here, before run_recognition is reached.
torch::jit::Module load_network(const std::string& forward_source) {
    return torch::jit::load(write_test_network(forward_source));
}

// Index 0 is left out because it ends an answer. The map is returned by value, so entries that a
// run adds for unknown indices stay within one test.
SymbolDictionary example_dictionary() { return {{1, "\\sqrt"}, {5, "x"}, {9, "+"}}; }

// Keeps the returned pointer beside the text so that tests can compare addresses, not just
// contents: the result has to be the caller's buffer.
struct Recognition {
    std::string text;
    const char* returned;
};

// Runs with a result buffer that holds an earlier text, as the library's does.
Recognition recognize(const torch::jit::Module& network, const cv::Mat& image) {
    SymbolDictionary dictionary = example_dictionary();
    Recognition r{"stale text", nullptr};
    r.returned = run_recognition(image, network, dictionary, r.text);
    return r;
}

TEST(ModelInvocation, NetworkSeesSevenFloatChannelsOfBytesOver255) {
    // A single column is the narrowest image; 3 and 40 show that the strides follow the width.
    for (const int cols : {1, 3, 40}) {
        const cv::Mat image = test_image(126, cols);
        torch::jit::Module network = recording_network("5, 9, 0");
        SymbolDictionary dictionary = example_dictionary();
        std::string text;
        run_recognition(image, network, dictionary, text);

        const at::Tensor seen = seen_input(network);
        // The order is batch, channel, row, column, although the image stores the channel
        // innermost.
        ASSERT_EQ(seen.sizes(), (std::vector<int64_t>{1, 7, 126, cols}));
        ASSERT_EQ(seen.scalar_type(), at::kFloat);
        // With 3 columns the strides below are 2646, 1, 21 and 7: one step in channel moves one
        // float, one step in column moves a whole pixel of seven.
        EXPECT_EQ(seen.device(), c10::Device(c10::kCPU));
        // The permuted layout reaches the network as the conversion left it: nothing makes
        // it contiguous.
        EXPECT_EQ(seen.strides(), (std::vector<int64_t>{7 * 126 * cols, 1, 7 * cols, 7}));

        EXPECT_EQ(seen[0][0][0][0].item<float>(), 1.0f);
        EXPECT_EQ(seen[0][1][0][0].item<float>(), 0.2f);
        EXPECT_EQ(seen[0][2][0][0].item<float>(), 0.0f);
        const auto view = seen.accessor<float, 4>();
        for (int k = 0; k < kChannelCount; ++k) {
            for (int r = 0; r < 126; ++r) {
                for (int c = 0; c < cols; ++c) {
                    // The same single-precision division as is expected of the library, so the
                    // comparison can be exact instead of using a tolerance.
                    const float expected = static_cast<float>(pixel_byte(k, r, c)) / 255.0f;
                    // ASSERT stops at the first wrong element; at 40 columns there are 35280 of
                    // them to report otherwise.
                    ASSERT_EQ(view[0][k][r][c], expected) << k << " " << r << " " << c;
                }
            }
        }
    }
}

// Indices 1, 1, 5, 9 spell "\sqrt \sqrt x +" before the repair drops one root. The 5 after the 0
// would add a second x if decoding went on.
TEST(ModelInvocation, DecodesAndRepairsTheReturnedIndices) {
    const cv::Mat image = test_image(126, 4);
    // Steps after the 0 are never read; the doubled root is repaired.
    const Recognition r = recognize(
        load_network("def forward(self, x):\n"
                     "    return ([torch.tensor([1, 1, 5, 9, 0, 5])], [torch.ones(1)])\n"),
        image);
    EXPECT_EQ(r.text, "\\sqrt x +");
    EXPECT_EQ(r.returned, r.text.c_str());
}

// Reading the second tensor would add "+ +". The answer has no 0, so decoding ends at the tensor's
// length, and the empty tensor that opens the second list does not count as an empty list.
TEST(ModelInvocation, ReadsOnlyTheFirstTensorOfTheFirstListAndIgnoresLaterElements) {
    const Recognition r = recognize(
        load_network("def forward(self, x):\n"
                     "    return ([torch.tensor([5, 9]), torch.tensor([9, 9])],\n"
                     "            [torch.zeros(0), torch.ones(2)], 3, 'extra')\n"),
        test_image(126, 2));
    EXPECT_EQ(r.text, "x +");
}

// Scalar type 3 is the 32-bit integer, in place of the default 64-bit one. The shape is [2, 1]:
// two steps holding one value each, whereas a [2, 2] tensor is an error further down.
TEST(ModelInvocation, DecodesIndicesOfAnyIntegerTypeAndShapeWithOneValuePerStep) {
    const Recognition r = recognize(
        load_network("def forward(self, x):\n"
                     "    return ([torch.tensor([[5], [9]]).to(3)], [x])\n"),
        test_image(126, 2));
    EXPECT_EQ(r.text, "x +");
}

// Takes the second list as a TorchScript expression. The vector starts with a stale entry, so an
// empty result proves it was cleared, and the text check on every call shows that a bad second
// list leaves the answer alone.
std::vector<Alternative> alternatives_of(const std::string& second_list) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    std::vector<Alternative> alternatives{{"stale", 1.0}};
    run_recognition(test_image(126, 2),
                    load_network("def forward(self, x):\n"
                                 "    return ([torch.tensor([5, 9, 0])], " + second_list + ")\n"),
                    dictionary, text, &alternatives);
    EXPECT_EQ(text, "x +");
    return alternatives;
}

TEST(ModelInvocation, AlternativesAreDecodedRepairedAndMergedByText) {
    // Rows 0 and 2 both repair to "\sqrt x": one alternative with both probabilities.
    const std::vector<Alternative> got = alternatives_of(
        "[torch.ones(3), torch.tensor([[5, 9, 0, 0], [1, 1, 5, 0], [1, 5, 0, 0], [9, 0, 0, 0]]),"
        " torch.tensor([0.5, 0.2, 0.1, 0.05])]");
    // Four rows give three entries. Row 1, [1, 1, 5, 0], is repaired to "\sqrt x" and row 2, [1,
    // 5, 0, 0], already spells it, so their probabilities add up: 0.2 + 0.1 = 0.3.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].latex, "x +");
    EXPECT_DOUBLE_EQ(got[0].probability, 0.5);
    EXPECT_EQ(got[1].latex, "\\sqrt x");
    // 0.2 and 0.1 have no exact single-precision form, so their sum needs a tolerance; 0.5 above
    // is exact.
    EXPECT_NEAR(got[1].probability, 0.3, 1e-6);
    EXPECT_EQ(got[2].latex, "+");
}

TEST(ModelInvocation, AlternativesTheLibraryCannotTrustAreLeftOutAndTheAnswerStays) {
    // One malformed entry is enough to lose the whole set, since no partial list is accepted: 0.7
    // + 0.6 = 1.3 drops both rows. The last case has the right shapes but zero rows.
    const char* unreadable[] = {
        "[torch.ones(3)]",                                                   // an older network
        "[torch.ones(3), torch.tensor([[5, 0]]), torch.tensor([0.5, 0.5])]",  // counts differ
        "[torch.ones(3), torch.tensor([5, 0]), torch.tensor([0.5])]",        // not [K, T]
        "[torch.ones(3), torch.tensor([[5.0, 0.0]]), torch.tensor([0.5])]",  // not indices
        "[torch.ones(3), torch.tensor([[5, 0], [9, 0]]), torch.tensor([0.7, 0.6])]",  // sum > 1
        "[torch.ones(3), torch.tensor([[5, 0]]), torch.tensor([float('nan')])]",
        "[torch.ones(3), torch.tensor([[5, 0]]), torch.tensor([-0.1])]",
        "[torch.ones(3), torch.zeros(0, 3).long(), torch.zeros(0)]",
    };
    for (const char* second : unreadable) {
        EXPECT_TRUE(alternatives_of(second).empty()) << second;
    }
}

// The steps a network returns after its alternatives, for the answer [5, 9, 0] ("x +").
std::vector<StepReading> steps_of(const std::string& readings) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    // One default entry beforehand, so an empty vector afterwards means the run cleared it.
    std::vector<StepReading> steps(1);
    // The readings come fourth in the second list and later, after the answer's step
    // probabilities, the alternatives' indices and their probabilities. The null argument shows
    // that steps can be requested without alternatives.
    run_recognition(test_image(126, 2),
                    load_network("def forward(self, x):\n"
                                 "    return ([torch.tensor([5, 9, 0])], [torch.tensor([0.75, 0.5, 1.0]),"
                                 " torch.tensor([[5, 9, 0]]), torch.tensor([0.5]), " + readings + "])\n"),
                    dictionary, text, nullptr, &steps);
    EXPECT_EQ(text, "x +");
    return steps;
}

TEST(ModelInvocation, StepsCarryTheTokensOfferedAndTheAttentionBeforeTheEnd) {
    const std::vector<StepReading> steps = steps_of(
        "torch.tensor([[5, 9, 1], [9, 0, 7], [0, 5, 9]]),"
        " torch.tensor([[0.75, 0.125, 0.0625], [0.5, 0.25, 0.125], [0.9, 0.05, 0.01]]),"
        " torch.arange(18.0).view(3, 2, 3) / 18.0");
    // The network describes three steps, one for each of the indices 5, 9 and 0.
    ASSERT_EQ(steps.size(), 2u);  // the END step has no symbol
    EXPECT_EQ(steps[0].token, "x");
    EXPECT_DOUBLE_EQ(steps[0].probability, 0.75);
    ASSERT_EQ(steps[0].offered.size(), 3u);
    EXPECT_EQ(steps[0].offered[2].latex, "\\sqrt");
    EXPECT_DOUBLE_EQ(steps[0].offered[2].probability, 0.0625);
    // END (0) and an index absent from the dictionary (7) are offered as nothing.
    ASSERT_EQ(steps[1].offered.size(), 1u);
    // Step 1 offers 9, 0 and 7, and only 9 has a symbol, so the list shrinks from three to one.
    EXPECT_EQ(steps[1].offered[0].latex, "+");
    EXPECT_EQ(steps[1].grid_rows, 2);
    EXPECT_EQ(steps[1].grid_columns, 3);
    ASSERT_EQ(steps[1].attention.size(), 6u);
    // The 18 values are viewed as 3 steps of 2 rows by 3 columns, so step 1 starts at value 6.
    EXPECT_FLOAT_EQ(steps[1].attention[0], 6.0f / 18.0f);
}

TEST(ModelInvocation, StepsTheLibraryCannotTrustAreLeftOutAndTheAnswerStays) {
    // The answer [5, 9, 0] has three steps, END included, so each tensor needs three rows. Halves
    // are used as valid probabilities because two of them add up to exactly 1.
    const char* unreadable[] = {
        "torch.ones(3, 2).long()",  // an older network's list ends before the attention
        "torch.ones(2, 2).long(), torch.ones(2, 2) / 2, torch.ones(2, 1, 1)",     // not every step
        "torch.ones(3, 2).long(), torch.ones(3, 3) / 3, torch.ones(3, 1, 1)",     // shapes differ
        "torch.ones(3, 2), torch.ones(3, 2) / 2, torch.ones(3, 1, 1)",            // not indices
        "torch.ones(3, 2).long(), torch.ones(3, 2) * 2, torch.ones(3, 1, 1)",     // beyond 1
        "torch.ones(3, 2).long(), torch.ones(3, 2) / 2, torch.full((3, 1, 1), float('nan'))",
        "torch.ones(3, 2).long(), torch.ones(3, 2) / 2, -torch.ones(3, 1, 1)",
        "torch.ones(3, 2).long(), torch.ones(3, 2) / 2, torch.ones(3, 1)",        // not a grid
    };
    for (const char* readings : unreadable) {
        EXPECT_TRUE(steps_of(readings).empty()) << readings;
    }
}

// returned_value is a TorchScript expression that is pasted after "return".
struct EmptyCase {
    const char* what;
    const char* returned_value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EmptyCase. Failures then print the case's description instead of the raw bytes of its pointers.
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.what; }

class GivesTheEmptyText : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(GivesTheEmptyText, WithoutReadingPastTheOutput) {
    const Recognition r = recognize(
        load_network(std::string("def forward(self, x):\n    return ") +
                     GetParam().returned_value + "\n"),
        test_image(126, 3));
    // recognize starts with "stale text", so an empty string means the buffer was cleared; the
    // pointer must still refer to that buffer and not be null.
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.returned, r.text.c_str());
}

// Slicing a one-element list with [1:] gives an empty list that is still typed as a list of
// tensors. With both lists empty the result is an empty text, while an empty first list beside a
// filled second one is an error below, so the second list decides first.
INSTANTIATE_TEST_SUITE_P(
    Outputs, GivesTheEmptyText,
    ::testing::Values(
        EmptyCase{"empty second list",
                  "([torch.tensor([5, 9])], [torch.ones(1)][1:])"},
        EmptyCase{"first index 0", "([torch.tensor([0, 5])], [torch.ones(1)])"},
        EmptyCase{"no steps", "([torch.zeros(0)], [torch.ones(1)])"},
        EmptyCase{"both lists empty", "([torch.ones(1)][1:], "
                                      "[torch.ones(1)][1:])"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique within the suite: "no steps" becomes "no_steps".
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ' || ch == '-') ch = '_';
        }
        return name;
    });

// forward_body needs its own four-space indentation, since the test adds only the def line and a
// final newline.
struct ErrorCase {
    const char* what;
    const char* forward_body;
    const char* message;  // part of the library's error text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class PassesTheLibraryError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PassesTheLibraryError, WithTheTextEmptied) {
    const torch::jit::Module network =
        load_network(std::string("def forward(self, x):\n") + GetParam().forward_body + "\n");
    SymbolDictionary dictionary = example_dictionary();
    // Decoding fails on the first step or is not reached in these cases, so nothing may remain of
    // the earlier text.
    std::string text = "stale text";
    try {
        run_recognition(test_image(126, 3), network, dictionary, text);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    EXPECT_EQ(text, "");
}

// The batch size is 1, so the assertion on size 2 fails. The 3-column image has 7 * 126 * 3 = 2646
// elements, which cannot be reshaped to 7 * 126 = 882. In the last case the very first step
// already holds two values.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PassesTheLibraryError,
    ::testing::Values(
        ErrorCase{"throws",
                  "    assert x.size(0) == 2, 'broken network'\n"
                  "    return ([torch.tensor([5])], [x])",
                  "broken network"},
        ErrorCase{"rejects the input shape",
                  "    y = x.reshape([7, 126])\n"
                  "    return ([torch.tensor([5])], [y])",
                  "shape '[7, 126]' is invalid"},
        ErrorCase{"not a tuple", "    return torch.tensor([5, 9])", "Expected Tuple"},
        ErrorCase{"first element not a list", "    return (torch.tensor([5]), [torch.ones(1)])",
                  "Expected TensorList"},
        ErrorCase{"second element not a list", "    return ([torch.tensor([5])], 1)",
                  "Expected TensorList"},
        // Broken contracts LibTorch itself accepts: "data error" like the others, as documented.
        ErrorCase{"one-element tuple", "    return ([torch.tensor([5, 9])],)", "fewer than two elements"},
        ErrorCase{"empty tuple", "    return ()", "fewer than two elements"},
        ErrorCase{"empty first list", "    return ([torch.ones(1)][1:], [torch.ones(1)])", "an empty first list"},
        ErrorCase{"first tensor without dimensions", "    return ([torch.tensor(5)], [torch.ones(1)])",
                  "without dimensions"},
        ErrorCase{"several values in a step",
                  "    return ([torch.tensor([[5, 9], [9, 5]])], [torch.ones(1)])",
                  "cannot be converted to Scalar"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ' || ch == '-') ch = '_';
        }
        return name;
    });

// 1 << 40 does not fit in 32 bits, so the fourth step throws after three tokens were written. The
// doubled root survives because the repair comes after decoding.
TEST(ModelInvocation, DecodingErrorKeepsTheTokensBeforeItUnrepaired) {
    const torch::jit::Module network =
        load_network("def forward(self, x):\n"
                     "    return ([torch.tensor([1, 1, 5, 1 << 40])], [torch.ones(1)])\n");
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    EXPECT_THROW(run_recognition(test_image(126, 3), network, dictionary, text), std::exception);
    EXPECT_EQ(text, "\\sqrt \\sqrt x");
}

TEST(ModelInvocation, AbsentIndicesEnterTheGivenDictionary) {
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    run_recognition(test_image(126, 2), recording_network("5, 77, 9"), dictionary, text);
    // The two spaces surround the empty symbol of index 77: looking it up adds an empty entry,
    // which is why the dictionary is passed as a modifiable object.
    EXPECT_EQ(text, "x  +");
    EXPECT_EQ(dictionary.count(77), 1u);
    EXPECT_EQ(dictionary.at(77), "");
}

// The network reports its training flag and whether gradients are recorded; the answer
// spells "train"/"eval" and "grad"/"nograd" through the dictionary.
TEST(ModelInvocation, RunsTheModuleAsLoaded) {
    const std::string source =
        "def forward(self, x):\n"
        "    mode = 2\n"
        "    if self.training:\n"
        "        mode = 1\n"
        "    grad = 4\n"
        "    if torch.is_grad_enabled():\n"
        "        grad = 3\n"
        "    return ([torch.tensor([mode, grad])], [torch.ones(1)])\n";
    SymbolDictionary dictionary{{1, "train"}, {2, "eval"}, {3, "grad"}, {4, "nograd"}};

    auto flags_network = [&source](bool training) {
        torch::jit::Module module("Flags");
        // The attribute has to exist before define, because the source reads self.training, and
        // before train, which sets it.
        module.register_attribute("training", c10::BoolType::get(), true);
        module.define(source);
        module.train(training);
        return module;
    };
    // Both modules are saved and loaded again below, so the flag under test is the one that comes
    // from the file.
    const torch::jit::Module training = flags_network(true);
    const torch::jit::Module evaluating = flags_network(false);
    const std::string training_path = inktex::testing::temp_path(".pt");
    const std::string evaluating_path = inktex::testing::temp_path(".pt");
    training.save(training_path);
    evaluating.save(evaluating_path);

    const int threads_before = 3;
    at::set_num_threads(threads_before);
    // Switched on explicitly so that the last check can tell whether the run put the setting back.
    torch::jit::setGraphExecutorOptimize(true);
    std::string text;
    run_recognition(test_image(126, 2), torch::jit::load(training_path), dictionary, text);
    // Indices 1 and 3: the module stays in training mode and gradient recording is still enabled
    // during forward.
    EXPECT_EQ(text, "train grad");
    run_recognition(test_image(126, 2), torch::jit::load(evaluating_path), dictionary, text);
    EXPECT_EQ(text, "eval grad");
    EXPECT_EQ(at::get_num_threads(), threads_before);
    // Runs unoptimised, and leaves the host's TorchScript as it was.
    EXPECT_TRUE(torch::jit::getGraphExecutorOptimize());
}

TEST(ModelInvocation, RejectsAnImageItCannotViewAsSevenBytesAPixel) {
    torch::jit::Module network = recording_network("5");
    SymbolDictionary dictionary = example_dictionary();
    std::string text;
    const cv::Mat wide = test_image(126, 10);
    // The column range shares the 10-column buffer: 35 bytes of each row are visible but rows
    // start 70 bytes apart, so it is not one continuous block. The second image is continuous but
    // has three channels.
    EXPECT_THROW(run_recognition(wide.colRange(0, 5), network, dictionary, text),
                 std::invalid_argument);
    EXPECT_THROW(run_recognition(cv::Mat(126, 5, CV_8UC3), network, dictionary, text),
                 std::invalid_argument);
}

TEST(ModelInvocation, ConvolutionCacheIsCappedUnlessTheHostSizedIt) {
    auto capacity = [] {
        // Stays at -1 if the query fails, which no expected capacity matches.
        int entries = -1;
        dnnl_get_primitive_cache_capacity(&entries);
        return entries;
    };
    // The cache belongs to the whole process, so the capacity found here is restored at the end
    // for the tests that follow.
    const int before = capacity();
    dnnl_set_primitive_cache_capacity(1024);
    limit_convolution_cache();
    EXPECT_EQ(capacity(), kConvolutionCache);
    // Either variable marks the size as the host's choice, and the 100 entries must then survive
    // the call. The variable is removed before the check, so each name is tested by itself.
    for (const char* variable : {"ONEDNN_PRIMITIVE_CACHE_CAPACITY", "DNNL_PRIMITIVE_CACHE_CAPACITY"}) {
        dnnl_set_primitive_cache_capacity(100);
        ::setenv(variable, "100", 1);
        limit_convolution_cache();
        ::unsetenv(variable);
        EXPECT_EQ(capacity(), 100) << variable;
    }
    dnnl_set_primitive_cache_capacity(before);
}

}  // namespace
}  // namespace inktex
