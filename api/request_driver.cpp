#include "api/request_driver.h"

#include <utility>

#include "features/features.h"
#include "inference/inference.h"

namespace inktex {

const char* recognize_trajectory(LibraryState& state, std::vector<int32_t> coords,
                                 SymbolDictionary dictionary_copy, RecognitionModel model_handle) {
    int32_t height = 0;
    int32_t width = 0;
    ChannelMaxima maxima{};
    TrajectoryFeatureMap features;
    {
        std::vector<float> values(coords.begin(), coords.end());
        // A map wider than the network sees whole comes back as only the columns it sees, with
        // the channel maxima of the whole map that the image is scaled by: no request holds a
        // map of millions of columns.
        features = extract_trajectory_features(values, static_cast<int64_t>(values.size()),
                                               height, width, kMaxImageColumns, kCropColumns,
                                               maxima);
    }
    if (features.size() == 1) {
        state.too_fast_text = kTooFast;
        return state.too_fast_text.c_str();
    }
    const bool cropped = width > kMaxImageColumns;
    const int32_t columns = cropped ? kCropColumns : width;
    const int64_t expected = static_cast<int64_t>(height) * columns * kChannels;
    if (height < 1 || width < 1 || expected != static_cast<int64_t>(features.size())) {
        state.data_error_text = kDataError;
        return state.data_error_text.c_str();
    }
    // The image of a wider map is its first kCropColumns columns, scaled by the whole map's
    // channel maxima: the same bytes as cutting the whole map's image.
    cv::Mat image = cropped ? build_feature_image(features, height, columns, maxima)
                            : build_feature_image(features, height, width);
    return run_recognition(image, model_handle, dictionary_copy, state.result_text);
}

}  // namespace inktex
