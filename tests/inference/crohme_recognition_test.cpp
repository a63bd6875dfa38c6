// A real expression through the shared library's exported C functions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ink/ink.h"
#include "inktex.h"
#include "support/test_support.h"

namespace {

TEST(ExportedInterface, RecognisesARealExpressionAsTheNetworkSpellsIt) {
    const inktex::ink::Ink ink =
        inktex::ink::read_ink_file(inktex::testing::source_sample("18_em_0.inkml"));
    ASSERT_TRUE(ink.truth.has_value());
    ASSERT_EQ(*ink.truth, "$x_k xx_k + y_k yx_k $");
    const std::vector<InkPoint> records = inktex::ink::to_records(ink);

    // A network that answers the truth's tokens, then 0 and a step that is never read.
    const std::string dictionary =
        inktex::testing::write_temp_file("x\t1\n_\t2\n{\t3\nk\t4\n}\t5\n+\t6\ny\t7\n\\sqrt\t8\n");
    const std::string network = inktex::testing::write_fixed_index_network(
        "1, 2, 3, 4, 5, 1, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 7, 1, 2, 3, 4, 5, 0, 8");

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(init(dictionary.c_str(), network.c_str()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "load model ok\n");

    const char* text = m_inference(records.data(), static_cast<int32_t>(records.size()));
    EXPECT_STREQ(text, "x _ { k } x x _ { k } + y _ { k } y x _ { k }");
    release();
}

}  // namespace
