/*
 * Runs stroke records through the library's own request steps and stops short of the network,
 * yielding the image, the strokes' places in it, or the float tensor. The functions that take
 * records start from the same check and truncation, so their columns refer to the same picture,
 * and they throw RequestDiagnostic where a request would end in a text. network_input stands apart
 * and takes a finished image.
 */
#include "training/request_tensor.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "api/library.h"
#include "api/request_driver.h"
#include "features/features.h"
#include "inference/inference.h"

namespace inktex::training {

namespace {

// The request's record checks and truncation.
std::vector<int32_t> request_coordinates(const InkPoint* records, std::size_t count) {
    if (count < static_cast<std::size_t>(kMinimumRecords)) throw RequestDiagnostic(kTooLittle);
    // A request's count is a 32-bit integer; more records than that are no request.
    if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw RequestDiagnostic(kDataError);
    }
    std::vector<int32_t> coords;
    if (!truncate_coordinates(records, static_cast<int32_t>(count), coords)) {
        throw RequestDiagnostic(kDataError);
    }
    return coords;
}

}  // namespace

cv::Mat request_image(const InkPoint* records, std::size_t count) {
    std::vector<int32_t> coords = request_coordinates(records, count);
    cv::Mat image;
    switch (build_request_image(std::move(coords), image)) {
        case RequestImage::kTooFast:
            throw RequestDiagnostic(kTooFast);
        case RequestImage::kDataError:
            throw RequestDiagnostic(kDataError);
        case RequestImage::kReady:
            break;
    }
    return image;
}

std::vector<ColumnSpan> request_stroke_columns(const InkPoint* records, std::size_t count) {
    const std::vector<int32_t> coords = request_coordinates(records, count);
    std::vector<float> values(coords.begin(), coords.end());
    int32_t width = 0;
    std::vector<ColumnSpan> spans =
        stroke_column_spans(values, static_cast<int64_t>(values.size()), width);
    if (spans.empty()) throw RequestDiagnostic(kTooFast);
    const int32_t columns = request_image_columns(width);
    // Spans are measured on the uncut map and fitted to the image here. With columns = 100, {90,
    // 120} becomes {90, 99} and {100, 130} becomes {-1, -1}; the entry stays, which keeps span and
    // stroke numbers equal.
    for (ColumnSpan& span : spans) {
        if (span.first >= columns) {
            span = {-1, -1};
        } else if (span.last >= columns) {
            span.last = columns - 1;
        }
    }
    return spans;
}

std::vector<PlacedStroke> request_placed_strokes(const InkPoint* records, std::size_t count,
                                                 int32_t& image_columns) {
    const std::vector<int32_t> coords = request_coordinates(records, count);
    std::vector<float> values(coords.begin(), coords.end());
    int32_t width = 0;
    std::vector<PlacedStroke> strokes = placed_strokes(values, static_cast<int64_t>(values.size()), width);
    if (strokes.empty()) throw RequestDiagnostic(kTooFast);
    // Only the count is limited to the image; the points are returned as placed, so those of a
    // wide map can lie at or beyond image_columns.
    image_columns = request_image_columns(width);
    return strokes;
}

torch::Tensor network_input(const cv::Mat& image) {
    const c10::Device device(c10::DeviceType::CPU, -1);
    const c10::TensorOptions device_options(device);
    const c10::TensorOptions byte_options(at::kByte);
    // from_blob borrows the image's memory, so `image` must live through this function. The
    // conversion to float allocates its own storage, and the result no longer depends on the
    // image.
    torch::Tensor t = torch::from_blob(image.data, {1, image.rows, image.cols, 7}, byte_options);
    t = t.to(device_options, false, false, c10::nullopt);
    t = t.permute({0, 3, 1, 2});
    t = t.toType(at::kFloat);
    // Maps byte 0 to 0.0, 51 to 0.2 and 255 to 1.0.
    t = t.div(c10::Scalar(255));
    return t;
}

}  // namespace inktex::training
