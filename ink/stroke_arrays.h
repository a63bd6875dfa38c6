#pragma once
// Ink strokes as Python sees them, for the pybind11 modules: one (n, 2) float64 array a stroke.

#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "ink/ink.h"

namespace inktex::ink {

inline pybind11::list strokes_to_python(const Ink& ink) {
    pybind11::list out;
    for (const InkStroke& stroke : ink.strokes) {
        pybind11::array_t<double> a({static_cast<pybind11::ssize_t>(stroke.size()), pybind11::ssize_t{2}});
        auto w = a.mutable_unchecked<2>();
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            w(static_cast<pybind11::ssize_t>(i), 0) = stroke[i][0];
            w(static_cast<pybind11::ssize_t>(i), 1) = stroke[i][1];
        }
        out.append(std::move(a));
    }
    return out;
}

}  // namespace inktex::ink
