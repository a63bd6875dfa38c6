#include "training/request_tensor.h"

#include <cstdint>
#include <utility>

#include "api/library.h"
#include "api/request_driver.h"
#include "features/features.h"
#include "inference/inference.h"

namespace inktex::training {

namespace {
// Truncation toward zero is defined only for values with a 32-bit integer result.
bool truncates_to_int32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }
}  // namespace

cv::Mat request_image(const InkPoint* records, std::size_t count) {
    if (count < static_cast<std::size_t>(kMinimumRecords)) throw RequestDiagnostic(kTooLittle);
    std::vector<float> values;
    values.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = records[i].x;
        const float y = records[i].y;
        if (!truncates_to_int32(x) || !truncates_to_int32(y)) throw RequestDiagnostic(kDataError);
        values.push_back(static_cast<float>(static_cast<int32_t>(x)));
        values.push_back(static_cast<float>(static_cast<int32_t>(y)));
    }
    int32_t height = 0;
    int32_t width = 0;
    TrajectoryFeatureMap features =
        extract_trajectory_features(values, static_cast<int64_t>(values.size()), height, width);
    if (features.size() == 1) throw RequestDiagnostic(kTooFast);
    const int64_t expected = static_cast<int64_t>(height) * width * kChannels;
    if (height < 1 || width < 1 || expected != static_cast<int64_t>(features.size())) {
        throw RequestDiagnostic(kDataError);
    }
    cv::Mat image = build_feature_image(std::move(features), height, width);
    if (image.cols > kMaxImageColumns) {
        image = image(cv::Range::all(), cv::Range(0, kCropColumns)).clone();
    }
    return image;
}

torch::Tensor network_input(const cv::Mat& image) {
    const c10::Device device(c10::DeviceType::CPU, -1);
    const c10::TensorOptions device_options(device);
    const c10::TensorOptions byte_options(at::kByte);
    torch::Tensor t = torch::from_blob(image.data, {1, image.rows, image.cols, 7}, byte_options);
    t = t.to(device_options, false, false, c10::nullopt);
    t = t.permute({0, 3, 1, 2});
    t = t.toType(at::kFloat);
    t = t.div(c10::Scalar(255));
    return t;
}

}  // namespace inktex::training
