/*
 * Carries one request from truncated coordinates to the answer text: the coordinates become a
 * feature map, the map an image, and the network reads the image. An outcome without an image ends
 * the request early with a text in the matching buffer of the state. After a reading, the strokes
 * are placed again from a copy of the coordinates and matched to the decoder's steps, which fills
 * the symbols. Exceptions from the image or network stage leave through here and are caught by
 * recognize_records.
 */
#include "api/request_driver.h"

#include <utility>

#include "api/symbol_readings.h"
#include "features/features.h"
#include "inference/inference.h"

namespace inktex {

RequestImage build_request_image(std::vector<int32_t> coords, cv::Mat& image) {
    int32_t height = 0;
    int32_t width = 0;
    ChannelMaxima maxima{};
    TrajectoryFeatureMap features;
    {
        // Scoped so that the float copy is freed before the image is built.
        std::vector<float> values(coords.begin(), coords.end());
        features = extract_trajectory_features(values, static_cast<int64_t>(values.size()),
                                               height, width, kMaxImageColumns, kCropColumns,
                                               maxima);
    }
    // A map of a single value is the extractor's sign for too fast, so it is tested before the
    // size check.
    if (features.size() == 1) return RequestImage::kTooFast;
    const int32_t columns = request_image_columns(width);
    const bool cropped = columns != width;
    // `width` is the whole map's, while a cut map holds fewer columns: at width 2500 the features
    // must number height * 1000 * kChannels. The 64-bit product avoids overflow.
    const int64_t expected = static_cast<int64_t>(height) * columns * kChannels;
    if (height < 1 || width < 1 || expected != static_cast<int64_t>(features.size())) {
        return RequestImage::kDataError;
    }
    image = cropped ? build_feature_image(features, height, columns, maxima)
                    : build_feature_image(features, height, width);
    return RequestImage::kReady;
}

const char* recognize_trajectory(LibraryState& state, std::vector<int32_t> coords,
                                 SymbolDictionary dictionary_copy, RecognitionModel model_handle) {
    cv::Mat image;
    // Copied now because `coords` is moved away in the next statement.
    std::vector<float> placed(coords.begin(), coords.end());
    switch (build_request_image(std::move(coords), image)) {
        case RequestImage::kTooFast:
            state.too_fast_text = kTooFast;
            return state.too_fast_text.c_str();
        case RequestImage::kDataError:
            state.data_error_text = kDataError;
            return state.data_error_text.c_str();
        case RequestImage::kReady:
            break;
    }
    std::vector<StepReading> steps;
    const char* answer = run_recognition(image, model_handle, dictionary_copy, state.result_text,
                                         &state.alternatives, &steps);
    // The symbols are an addition to the answer: nothing about them can change or fail it.
    if (steps.empty()) return answer;
    try {
        int32_t width = 0;
        const std::vector<PlacedStroke> strokes =
            placed_strokes(placed, static_cast<int64_t>(placed.size()), width);
        // Uses the same column rule as the image, so strokes and attention share one scale.
        state.symbols = read_symbols(steps, state.result_text, strokes, request_image_columns(width));
    } catch (...) {
        state.symbols.clear();
    }
    return answer;
}

}  // namespace inktex
