#pragma once
// The request path of the library up to the network, for training: the same record checks,
// truncation, feature extraction, image and crop as m_inference, and the same tensor
// conversion as run_recognition. A test holds it bit for bit to what a network receives.

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "features/features.h"
#include "inktex.h"

namespace inktex::training {

// The request would end in one of the library's diagnostic texts (its what()) instead of
// reaching the network.
class RequestDiagnostic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The feature image a request builds from `count` records, already cut to the first columns
// when it is wider than the library's limit.
cv::Mat request_image(const InkPoint* records, std::size_t count);

// Each stroke's first and last column in that image, for symbol targets: one span a stroke of
// the records, -1 for both where the stroke lies wholly right of a cut image, the last column
// held to the image. Raises the same diagnostics as request_image.
std::vector<ColumnSpan> request_stroke_columns(const InkPoint* records, std::size_t count);

// The request's strokes in map coordinates with their places among its strokes (placed_strokes),
// and the columns of the map the network sees.
std::vector<PlacedStroke> request_placed_strokes(const InkPoint* records, std::size_t count,
                                                 int32_t& image_columns);

// The float input [1, 7, 126, C] that run_recognition hands to forward for `image`.
torch::Tensor network_input(const cv::Mat& image);

}  // namespace inktex::training
