#pragma once
// `inktex show`: the ink and the seven feature channels the network receives, as one PNG.

#include <string>

#include "ink/ink.h"

namespace inktex::tool {

// From top to bottom: the ink after the resolution rule (white on black, fitted to the
// feature width), then channels 1, Sx, Sy, Sxx, Sxy, Syx, Syy of the feature image exactly as
// recognition builds it, cropped as recognition crops it, one grey band of 126 rows each.
// Pixels are doubled for narrow maps. Answers the PNG's bytes; `usable_map` (when given) is
// set false when the ink gives no usable feature map (the library would answer "Too Fast"),
// and the picture then shows the ink alone.
std::string show_png(const ink::Ink& ink, bool* usable_map = nullptr);

// show_png into a file; returns its usable_map. Throws std::runtime_error when the file
// cannot be written.
bool write_show_png(const ink::Ink& ink, const std::string& png_path);

}  // namespace inktex::tool
