// Training computes the network input from ink with the library's own request path; these
// tests hold that tensor, bit for bit, to what a network receives through m_inference.

#include "training/request_tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "ink/ink.h"
#include "support/test_support.h"

namespace {

using inktex::training::network_input;
using inktex::training::request_image;
using inktex::training::RequestDiagnostic;

// A network that keeps its input in the attribute `seen` and answers index 2.
std::string write_capturing_network() {
    torch::jit::Module module("CapturingNetwork");
    module.register_attribute("seen", c10::TensorType::get(), torch::zeros({1}));
    module.define(
        "def forward(self, x):\n"
        "    self.seen = x\n"
        "    return ([torch.tensor([2, 0])], [torch.ones(2)])\n");
    const std::string path = inktex::testing::temp_path(".pt");
    module.save(path);
    return path;
}

class RequestTensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string network = write_capturing_network();
        static const std::string dictionary = inktex::testing::write_temp_file("x\t2\n");
        ASSERT_EQ(inktex::init(dictionary.c_str(), network.c_str()), 1);
    }

    // The tensor the network saw when m_inference ran on `records`.
    torch::Tensor served(const std::vector<InkPoint>& records) {
        const char* text = inktex::m_inference(records.data(), static_cast<int32_t>(records.size()));
        EXPECT_STREQ(text, "x");
        return inktex::library_state().model.attr("seen").toTensor();
    }

    static void expect_bit_equal(const torch::Tensor& expected, const torch::Tensor& actual) {
        ASSERT_EQ(actual.scalar_type(), torch::kFloat);
        ASSERT_EQ(expected.scalar_type(), torch::kFloat);
        ASSERT_EQ(actual.sizes(), expected.sizes());
        const torch::Tensor a = actual.contiguous();
        const torch::Tensor e = expected.contiguous();
        EXPECT_EQ(std::memcmp(a.data_ptr(), e.data_ptr(), static_cast<std::size_t>(e.numel()) * 4), 0);
        EXPECT_EQ(a.strides(), e.strides());
    }
};

std::vector<InkPoint> records_of(const std::string& sample) {
    return inktex::ink::to_records(inktex::ink::read_ink_file(inktex::testing::source_sample(sample)));
}

// Real ink from several sources and resolutions, as the training set holds it.
TEST_F(RequestTensorTest, TrainingTensorIsWhatTheNetworkReceives) {
    for (const char* file : {"formulaire001-equation002.inkml", "KME2G3_0_sub_74.inkml",
                             "MfrDB0284.inkml", "18_em_0.inkml"}) {
        SCOPED_TRACE(file);
        const std::vector<InkPoint> records = records_of(file);
        const torch::Tensor expected = network_input(request_image(records.data(), records.size()));
        ASSERT_EQ(expected.dim(), 4);
        EXPECT_EQ(expected.size(0), 1);
        EXPECT_EQ(expected.size(1), 7);
        EXPECT_EQ(expected.size(2), 126);
        expect_bit_equal(expected, served(records));
    }
}

// Coordinates with fractions and negative values are truncated toward zero by both paths.
TEST_F(RequestTensorTest, FractionalAndNegativeCoordinatesAreTruncatedAlike) {
    std::vector<InkPoint> records;
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < 25; ++i) {
            const float t = static_cast<float>(i) / 24.0f;
            records.push_back({-40.7f + 60.3f * s + 30.9f * t, -3.4f + 50.2f * std::sin(6.0f * t + s), {}});
        }
        records.push_back({65535.0f, 0.0f, {}});
    }
    const torch::Tensor expected = network_input(request_image(records.data(), records.size()));
    expect_bit_equal(expected, served(records));
}

// A map wider than the library's limit reaches the network as its first 1000 columns.
TEST_F(RequestTensorTest, WideInkIsCutLikeTheRequestCutsIt) {
    std::vector<InkPoint> records;
    for (int s = 0; s < 60; ++s) {  // a long row of zig-zags, far wider than 2000 columns
        for (int i = 0; i < 12; ++i) {
            records.push_back({s * 60.0f + i * 4.0f, (i % 2 ? 40.0f : 0.0f) + (s % 3) * 7.0f, {}});
        }
        records.push_back({65535.0f, 0.0f, {}});
    }
    const cv::Mat image = request_image(records.data(), records.size());
    EXPECT_EQ(image.cols, 1000);
    expect_bit_equal(network_input(image), served(records));
}

TEST_F(RequestTensorTest, DiagnosticsAreReportedNotTurnedIntoTensors) {
    std::vector<InkPoint> line;  // one straight horizontal stroke: no usable map
    for (int i = 0; i < 40; ++i) line.push_back({static_cast<float>(10 * i), 50.0f, {}});
    line.push_back({65535.0f, 0.0f, {}});
    EXPECT_STREQ(inktex::m_inference(line.data(), static_cast<int32_t>(line.size())), "Too Fast");
    try {
        request_image(line.data(), line.size());
        ADD_FAILURE() << "no diagnostic";
    } catch (const RequestDiagnostic& e) {
        EXPECT_STREQ(e.what(), "Too Fast");
    }

    const std::vector<InkPoint> few(line.begin(), line.begin() + 29);
    EXPECT_STREQ(inktex::m_inference(few.data(), 29), "Too Little");
    EXPECT_THROW(request_image(few.data(), few.size()), RequestDiagnostic);

    std::vector<InkPoint> huge = line;
    huge[3].x = 3.0e9f;
    EXPECT_STREQ(inktex::m_inference(huge.data(), static_cast<int32_t>(huge.size())), "data error");
    EXPECT_THROW(request_image(huge.data(), huge.size()), RequestDiagnostic);
}

}  // namespace
