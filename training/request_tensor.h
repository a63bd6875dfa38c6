#pragma once
// The request path of the library up to the network, for training: the same record checks,
// truncation, feature extraction, image and crop as m_inference, and the same tensor
// conversion as run_recognition. A test holds it bit for bit to what a network receives.

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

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

// The float input [1, 7, 126, C] that run_recognition hands to forward for `image`.
torch::Tensor network_input(const cv::Mat& image);

}  // namespace inktex::training
