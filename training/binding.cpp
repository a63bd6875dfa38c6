// inktex_py: the library's own ink reading, feature extraction, image assembly and input
// tensor, for the training scripts. Every step here is the library's code or a copy of its
// request path that a test compares, bit for bit, against what a network receives through
// m_inference, so a network is trained on exactly what it is later served.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "api/library.h"
#include "api/request_driver.h"
#include "features/features.h"
#include "inference/inference.h"
#include "ink/ink.h"
#include "ink/latex_tokens.h"

namespace py = pybind11;

namespace {

// A request that ends in one of the library's diagnostic texts instead of reaching the network.
class Diagnostic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Records = py::array_t<float, py::array::c_style | py::array::forcecast>;
using StrokeArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

inktex::ink::Ink ink_from_strokes(const std::vector<StrokeArray>& strokes) {
    inktex::ink::Ink ink;
    ink.strokes.reserve(strokes.size());
    for (const StrokeArray& s : strokes) {
        if (s.ndim() != 2 || s.shape(1) != 2) {
            throw std::invalid_argument("a stroke must be an array of (x, y) rows");
        }
        inktex::ink::InkStroke stroke;
        stroke.reserve(static_cast<std::size_t>(s.shape(0)));
        auto v = s.unchecked<2>();
        for (py::ssize_t i = 0; i < s.shape(0); ++i) stroke.push_back({v(i, 0), v(i, 1)});
        ink.strokes.push_back(std::move(stroke));
    }
    return ink;
}

py::list strokes_to_python(const inktex::ink::Ink& ink) {
    py::list out;
    for (const inktex::ink::InkStroke& stroke : ink.strokes) {
        py::array_t<double> a({static_cast<py::ssize_t>(stroke.size()), py::ssize_t{2}});
        auto w = a.mutable_unchecked<2>();
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            w(static_cast<py::ssize_t>(i), 0) = stroke[i][0];
            w(static_cast<py::ssize_t>(i), 1) = stroke[i][1];
        }
        out.append(std::move(a));
    }
    return out;
}

Records records_to_python(const std::vector<InkPoint>& records) {
    Records a({static_cast<py::ssize_t>(records.size()), py::ssize_t{2}});
    auto w = a.mutable_unchecked<2>();
    for (std::size_t i = 0; i < records.size(); ++i) {
        w(static_cast<py::ssize_t>(i), 0) = records[i].x;
        w(static_cast<py::ssize_t>(i), 1) = records[i].y;
    }
    return a;
}

bool truncates_to_int32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// The request path of m_inference and recognize_trajectory up to the network: the record
// count check, truncation toward zero, feature extraction, the image and its crop.
cv::Mat request_image(const Records& records) {
    if (records.ndim() != 2 || records.shape(1) != 2) {
        throw std::invalid_argument("records must be an array of (x, y) rows");
    }
    const py::ssize_t n = records.shape(0);
    if (n < inktex::kMinimumRecords) throw Diagnostic(inktex::kTooLittle);
    auto r = records.unchecked<2>();
    std::vector<int32_t> coords;
    coords.reserve(2 * static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        const float x = r(i, 0);
        const float y = r(i, 1);
        if (!truncates_to_int32(x) || !truncates_to_int32(y)) throw Diagnostic(inktex::kDataError);
        coords.push_back(static_cast<int32_t>(x));
        coords.push_back(static_cast<int32_t>(y));
    }
    int32_t height = 0;
    int32_t width = 0;
    inktex::TrajectoryFeatureMap features;
    {
        std::vector<float> values(coords.begin(), coords.end());
        features = inktex::extract_trajectory_features(
            values, static_cast<int64_t>(values.size()), height, width);
    }
    if (features.size() == 1) throw Diagnostic(inktex::kTooFast);
    const int64_t expected = static_cast<int64_t>(height) * width * inktex::kChannels;
    if (height < 1 || width < 1 || expected != static_cast<int64_t>(features.size())) {
        throw Diagnostic(inktex::kDataError);
    }
    cv::Mat image = inktex::build_feature_image(std::move(features), height, width);
    if (image.cols > inktex::kMaxImageColumns) {
        image = image(cv::Range::all(), cv::Range(0, inktex::kCropColumns)).clone();
    }
    return image;
}

// The image as the byte array [rows, cols, 7], the layout of the library's FeatureImage.
py::array_t<uint8_t> image_to_python(const cv::Mat& image) {
    py::array_t<uint8_t> a({static_cast<py::ssize_t>(image.rows),
                            static_cast<py::ssize_t>(image.cols), py::ssize_t{7}});
    std::memcpy(a.mutable_data(), image.data, static_cast<std::size_t>(image.total()) * 7);
    return a;
}

// The network input exactly as run_recognition makes it: a byte view [1, R, C, 7], permuted to
// [1, 7, R, C], converted to float and divided by the integer scalar 255.
torch::Tensor input_tensor(const cv::Mat& image) {
    const c10::Device device(c10::DeviceType::CPU, -1);
    const auto device_options = c10::TensorOptions().device(device);
    const auto byte_options = c10::TensorOptions().dtype(torch::kByte);
    torch::Tensor t = torch::from_blob(image.data, {1, image.rows, image.cols, 7}, byte_options);
    t = t.to(device_options, false, false, c10::nullopt);
    t = t.permute({0, 3, 1, 2});
    t = t.toType(torch::kFloat);
    t = t.div(c10::Scalar(255));
    return t;
}

py::array_t<float> tensor_to_python(const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous();
    std::vector<py::ssize_t> shape(c.sizes().begin(), c.sizes().end());
    py::array_t<float> a(shape);
    std::memcpy(a.mutable_data(), c.data_ptr<float>(), static_cast<std::size_t>(c.numel()) * 4);
    return a;
}

}  // namespace

PYBIND11_MODULE(inktex_py, m) {
    m.doc() = "The inktex library's ink reader, features and network input, for training";
    static py::exception<Diagnostic> diagnostic(m, "Diagnostic");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Diagnostic& e) {
            diagnostic(e.what());
        } catch (const inktex::ink::InkError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    m.attr("TOO_LITTLE") = inktex::kTooLittle;
    m.attr("TOO_FAST") = inktex::kTooFast;
    m.attr("DATA_ERROR") = inktex::kDataError;
    m.attr("MAX_IMAGE_COLUMNS") = inktex::kMaxImageColumns;
    m.attr("CROP_COLUMNS") = inktex::kCropColumns;
    m.attr("MAP_HEIGHT") = inktex::kMapHeight;

    m.def(
        "read_ink",
        [](const std::string& path) {
            inktex::ink::Ink ink = inktex::ink::read_ink_file(path);
            py::object truth = py::none();
            if (ink.truth) truth = py::str(*ink.truth);
            return py::make_tuple(strokes_to_python(ink), truth);
        },
        py::arg("path"),
        "Reads an .inkml or .json ink file: (list of (n, 2) float64 strokes in the file's units, "
        "truth text or None).");
    m.def(
        "normalize_resolution",
        [](const std::vector<StrokeArray>& strokes) {
            return strokes_to_python(inktex::ink::normalize_resolution(ink_from_strokes(strokes)));
        },
        py::arg("strokes"), "The ink reader's resolution rule applied to strokes in any units.");
    m.def(
        "to_records",
        [](const std::vector<StrokeArray>& strokes) {
            return records_to_python(inktex::ink::to_records(ink_from_strokes(strokes)));
        },
        py::arg("strokes"),
        "Strokes in any units -> (N, 2) float32 records, resolution rule applied, a stroke-end "
        "marker after every stroke.");
    m.def(
        "records_image",
        [](const Records& records) { return image_to_python(request_image(records)); },
        py::arg("records"),
        "Records -> the uint8 feature image [126, C, 7] the request builds (crop included). "
        "Raises Diagnostic with the library's text when a request would not reach the network.");
    m.def(
        "records_tensor",
        [](const Records& records) { return tensor_to_python(input_tensor(request_image(records))); },
        py::arg("records"), "Records -> the float32 network input [1, 7, 126, C].");
    m.def(
        "image_tensor",
        [](py::array_t<uint8_t, py::array::c_style | py::array::forcecast> image) {
            if (image.ndim() != 3 || image.shape(2) != 7) {
                throw std::invalid_argument("image must be [rows, cols, 7] bytes");
            }
            cv::Mat mat(static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)),
                        CV_8UC(7), const_cast<uint8_t*>(image.data()));
            return tensor_to_python(input_tensor(mat));
        },
        py::arg("image"), "A [126, C, 7] feature image -> the float32 network input.");
    m.def(
        "tokenize_latex", [](const std::string& latex) { return inktex::ink::tokenize_latex(latex); },
        py::arg("latex"), "The shared LaTeX tokeniser (normalisation rules included).");
    m.def(
        "normalize_latex",
        [](const std::string& latex) { return inktex::ink::normalize_latex(latex); },
        py::arg("latex"), "The normalised LaTeX, its tokens joined by single spaces.");
}
