#include "api/request_driver.h"

#include <utility>

#include "features/features.h"
#include "inference/inference.h"

namespace inktex {

const char* recognize_trajectory(LibraryState& state, std::vector<int32_t> coords,
                                 SymbolDictionary dictionary_copy, RecognitionModel model_handle) {
    int32_t height = 0;
    int32_t width = 0;
    TrajectoryFeatureMap features;
    {
        std::vector<float> values(coords.begin(), coords.end());
        features = extract_trajectory_features(values, static_cast<int64_t>(values.size()),
                                               height, width);
    }
    if (features.size() == 1) {
        state.too_fast_text = kTooFast;
        return state.too_fast_text.c_str();
    }
    const int64_t expected = static_cast<int64_t>(height) * width * kChannels;
    if (height < 1 || width < 1 || expected != static_cast<int64_t>(features.size())) {
        state.data_error_text = kDataError;
        return state.data_error_text.c_str();
    }
    cv::Mat image = build_feature_image(features, height, width);
    if (image.cols > kMaxImageColumns) {
        image = image(cv::Range::all(), cv::Range(0, kCropColumns)).clone();
    }
    return run_recognition(image, model_handle, dictionary_copy, state.result_text);
}

}  // namespace inktex
