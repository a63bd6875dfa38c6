// inktex_py: the library's own ink reading, LaTeX tokens, and request path up to the network
// (request_tensor.h), for the training scripts, so a network is trained on exactly what it is
// later served.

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
#include "decode/decode.h"
#include "features/features.h"
#include "ink/ink.h"
#include "ink/stroke_arrays.h"
#include "ink/latex_tokens.h"
#include "training/request_tensor.h"

namespace py = pybind11;

namespace {

using Records = py::array_t<float, py::array::c_style | py::array::forcecast>;
using StrokeArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Copies Python strokes into an Ink that holds strokes alone; its other fields keep their
// defaults. StrokeArray's forcecast has already turned integer or nested-list input into packed
// doubles. An array of shape (0, 2) becomes an empty stroke, while an empty list has one dimension
// and is refused.
inktex::ink::Ink ink_from_strokes(const std::vector<StrokeArray>& strokes) {
    inktex::ink::Ink ink;
    ink.strokes.reserve(strokes.size());
    for (const StrokeArray& s : strokes) {
        // The dimension test comes first because shape(1) on a one-dimensional array is itself an
        // error. pybind11 hands std::invalid_argument to Python as ValueError.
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

using inktex::ink::strokes_to_python;

// Builds a fresh (n, 2) array, so an empty list of records comes out as (0, 2) rather than (0,)
// and still passes the shape test of records_from_python.
Records records_to_python(const std::vector<InkPoint>& records) {
    Records a({static_cast<py::ssize_t>(records.size()), py::ssize_t{2}});
    auto w = a.mutable_unchecked<2>();
    for (std::size_t i = 0; i < records.size(); ++i) {
        w(static_cast<py::ssize_t>(i), 0) = records[i].x;
        w(static_cast<py::ssize_t>(i), 1) = records[i].y;
    }
    return a;
}

// Records forces float32, so float64 input is rounded before this copy. Zero rows pass the shape
// test and leave the verdict on the count to the request path.
std::vector<InkPoint> records_from_python(const Records& records) {
    if (records.ndim() != 2 || records.shape(1) != 2) {
        throw std::invalid_argument("records must be an array of (x, y) rows");
    }
    const auto n = static_cast<std::size_t>(records.shape(0));
    auto r = records.unchecked<2>();
    std::vector<InkPoint> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i].x = r(static_cast<py::ssize_t>(i), 0);
        points[i].y = r(static_cast<py::ssize_t>(i), 1);
    }
    return points;
}

cv::Mat request_image(const Records& records) {
    const std::vector<InkPoint> points = records_from_python(records);
    return inktex::training::request_image(points.data(), points.size());
}

// Keeps one row a span in the order received, so row i belongs to stroke i. The -1 pairs of
// strokes lost to the crop stay in place, since dropping them would shift every later row.
py::array_t<int32_t> stroke_columns(const Records& records) {
    const std::vector<InkPoint> points = records_from_python(records);
    const std::vector<inktex::ColumnSpan> spans =
        inktex::training::request_stroke_columns(points.data(), points.size());
    py::array_t<int32_t> a({static_cast<py::ssize_t>(spans.size()), py::ssize_t{2}});
    auto w = a.mutable_unchecked<2>();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        w(static_cast<py::ssize_t>(i), 0) = spans[i].first;
        w(static_cast<py::ssize_t>(i), 1) = spans[i].last;
    }
    return a;
}

// The image as the byte array [rows, cols, 7], the layout of the library's FeatureImage.
py::array_t<uint8_t> image_to_python(const cv::Mat& image) {
    py::array_t<uint8_t> a({static_cast<py::ssize_t>(image.rows),
                            static_cast<py::ssize_t>(image.cols), py::ssize_t{7}});
    // One block copy needs rows without gaps and one byte a channel. total() counts pixels, not
    // bytes: 126 rows by 200 columns are 25200 pixels, hence 176400 bytes.
    std::memcpy(a.mutable_data(), image.data, static_cast<std::size_t>(image.total()) * 7);
    return a;
}

py::array_t<float> tensor_to_python(const torch::Tensor& t) {
    // The permute in network_input only changes the strides, and the conversions after it can keep
    // that order in memory. contiguous() lays the values out in the row-major order numpy expects;
    // without it the block copy could deliver the channels interleaved.
    const torch::Tensor c = t.contiguous();
    std::vector<py::ssize_t> shape(c.sizes().begin(), c.sizes().end());
    py::array_t<float> a(shape);
    std::memcpy(a.mutable_data(), c.data_ptr<float>(), static_cast<std::size_t>(c.numel()) * 4);
    return a;
}

}  // namespace

PYBIND11_MODULE(inktex_py, m) {
    m.doc() = "The inktex library's ink reader, features and network input, for training";
    // Static because the translator below has no captures and still needs the exception type long
    // after this function has returned.
    static py::exception<inktex::training::RequestDiagnostic> diagnostic(m, "Diagnostic");
    py::register_exception_translator([](std::exception_ptr p) {
        // Exception types not caught here leave the lambda again and pybind11 tries its other
        // translators, which is how std::invalid_argument still reaches its standard mapping.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const inktex::training::RequestDiagnostic& e) {
            // The message is the library's text unchanged, so a script can compare str(error) with
            // TOO_LITTLE, TOO_FAST or DATA_ERROR.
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
            // None marks a file without a truth, which keeps it apart from a truth that is an
            // empty string.
            py::object truth = py::none();
            if (ink.truth) truth = py::str(*ink.truth);
            return py::make_tuple(strokes_to_python(ink), truth);
        },
        py::arg("path"),
        "Reads an .inkml or .json ink file: (list of (n, 2) float64 strokes in the file's units, "
        "truth text or None).");
    m.def(
        "read_segmentation",
        [](const std::string& path) {
            const inktex::ink::Ink ink = inktex::ink::read_ink_file(path);
            return py::make_tuple(ink.stroke_symbols, ink.stroke_groups);
        },
        py::arg("path"),
        "From the file's trace groups, every stroke's symbol label (\"\" where none) and group "
        "number (-1 there); two empty lists when the file has no segmentation.");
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
        "records_stroke_columns", &stroke_columns, py::arg("records"),
        "Records -> int32 [strokes, 2]: each stroke's first and last column in records_image's "
        "image (-1, -1 when a cut image lost it).");
    m.def(
        "records_placed_strokes",
        [](const Records& records) {
            const std::vector<InkPoint> points = records_from_python(records);
            // Filled by the call below, which throws when no stroke can be placed, so this 0 never
            // reaches Python as a column count.
            int32_t columns = 0;
            const std::vector<inktex::PlacedStroke> strokes =
                inktex::training::request_placed_strokes(points.data(), points.size(), columns);
            py::list placed;
            for (const inktex::PlacedStroke& stroke : strokes) {
                py::array_t<float> a({static_cast<py::ssize_t>(stroke.points.size()), py::ssize_t{2}});
                // Copies the points as raw memory, which needs Point to be exactly two adjacent
                // floats: 5 points then fill 5 rows with 40 bytes. Another member in Point would
                // break the rows.
                std::memcpy(a.mutable_data(), stroke.points.data(), stroke.points.size() * sizeof(inktex::Point));
                // The ordinal goes along with the points, so callers can match strokes by it and
                // not by the position in this list.
                placed.append(py::make_tuple(stroke.ordinal, a));
            }
            return py::make_tuple(placed, columns);
        },
        py::arg("records"),
        "Records -> ([(stroke number, float32 [n, 2] points in map columns and rows)], the "
        "columns of records_image's image).");
    m.def(
        "records_tensor",
        [](const Records& records) { return tensor_to_python(inktex::training::network_input(request_image(records))); },
        py::arg("records"), "Records -> the float32 network input [1, 7, 126, C].");
    m.def(
        "image_tensor",
        [](py::array_t<uint8_t, py::array::c_style | py::array::forcecast> image) {
            // Checks rank and channel count only; rows and columns are taken as they come. The
            // rank goes first, as shape(2) fails on an array with fewer dimensions.
            if (image.ndim() != 3 || image.shape(2) != 7) {
                throw std::invalid_argument("image must be [rows, cols, 7] bytes");
            }
            // Wraps numpy's memory without a copy: c_style guarantees the gapless rows that a Mat
            // built without a step assumes, and `image` outlives `mat`. The const_cast only
            // satisfies the constructor, as network_input reads the pixels and does not write
            // them.
            cv::Mat mat(static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)),
                        CV_8UC(7), const_cast<uint8_t*>(image.data()));
            return tensor_to_python(inktex::training::network_input(mat));
        },
        py::arg("image"), "A [126, C, 7] feature image -> the float32 network input.");
    m.def(
        "repair_latex",
        [](std::string latex) {
            // Works in place on the by-value parameter, so the Python string passed in stays as it
            // was.
            inktex::repair_latex(latex);
            return latex;
        },
        py::arg("latex"), "The library's textual repairs of a decoded answer.");
    m.def(
        "tokenize_latex", [](const std::string& latex) { return inktex::ink::tokenize_latex(latex); },
        py::arg("latex"), "The shared LaTeX tokeniser (normalisation rules included).");
    m.def(
        "normalize_latex",
        [](const std::string& latex) { return inktex::ink::normalize_latex(latex); },
        py::arg("latex"), "The normalised LaTeX, its tokens joined by single spaces.");
}
