#include "inference/inference.h"

#include <algorithm>
#include <cstddef>

namespace inktex {

namespace {
constexpr int kImageChannels = 7;
// A channel's maximum maps to this byte.
constexpr double kFullScale = 255.0;

// The 8-bit plane of channel k, scaled so that `max_value` becomes 255.
cv::Mat channel_bytes(const std::vector<int32_t>& values, int k, int32_t rows, int32_t cols,
                      int32_t max_value) {
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * plane);
    std::vector<int32_t> buffer(plane, 0);
    std::copy(first, first + static_cast<std::ptrdiff_t>(plane), buffer.begin());

    const double m = static_cast<double>(static_cast<float>(max_value));

    // plane x 1 view of the buffer. OpenCV folds the expression into one factor (1/m)*255 and
    // converts in place, keeping CV_32S with round-half-to-even, value by value. A maximum of 0
    // makes the factor infinite; nothing positive survives, so the channel ends 0.
    cv::Mat matrix(buffer, false);
    matrix = matrix / m * kFullScale;

    const cv::Mat shaped = matrix.reshape(1, rows);
    cv::Mat bytes;
    shaped.convertTo(bytes, CV_8U, 1.0, 0.0);  // saturates to [0, 255]
    return bytes.clone();
}

}  // namespace

cv::Mat build_feature_image(std::vector<int32_t> values, int32_t rows, int32_t cols) {
    cv::Mat image;
    std::vector<cv::Mat> channels;
    channels.reserve(kImageChannels);
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (int k = 0; k < kImageChannels; ++k) {
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * plane);
        const auto last = first + static_cast<std::ptrdiff_t>(plane);
        const int32_t max_value = *std::max_element(first, last);
        channels.push_back(channel_bytes(values, k, rows, cols, max_value));
    }
    cv::merge(channels, image);
    return image;
}

cv::Mat build_feature_image(std::vector<int32_t> values, int32_t rows, int32_t cols,
                            const std::array<int32_t, 7>& maxima) {
    cv::Mat image;
    std::vector<cv::Mat> channels;
    channels.reserve(kImageChannels);
    for (int k = 0; k < kImageChannels; ++k) {
        const int32_t max_value = maxima[static_cast<std::size_t>(k)];
        channels.push_back(channel_bytes(values, k, rows, cols, max_value));
    }
    cv::merge(channels, image);
    return image;
}

}  // namespace inktex
