/*
 * Draws the ink and, below it, the feature channels a request would build from it, and encodes the
 * picture as a greyscale PNG. The ink panel uses the normalised strokes, while the channels come
 * from the request path's own functions applied to the records. Everything is drawn once at single
 * size, then enlarged by a whole factor and handed to libpng, which appends to a string in memory.
 * If no feature map can be built, the picture is the ink panel alone.
 */
#include "tools/show.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

#include "api/request_driver.h"
#include "features/features.h"
#include "inference/inference.h"

namespace inktex::tool {

namespace {

constexpr int kInkRows = 2 * kMapHeight;  // ink panel height before zoom
constexpr int kInkMargin = 6;
constexpr int kGap = 3;                   // dark-grey rows between panels
constexpr uint8_t kGapGrey = 64;
constexpr int kZoomBelowColumns = 500;    // narrower maps are drawn at twice the size
constexpr int kMinColumns = 256;          // room for the ink of a very short expression

// One byte per pixel, row after row without padding, all black at first. at() checks no bounds, so
// callers must keep x and y inside the image.
struct Gray {
    int width;
    int height;
    std::vector<uint8_t> pixels;

    Gray(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 0) {}
    uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Samples the line once per pixel of its longer axis, so no gaps appear. From (0,0) to (4,2) there
// are 4 steps, and y runs 0, 1, 1, 2, 2 after rounding.
void draw_line(Gray& image, int top, double x0, double y0, double x1, double y1) {
    // The lower limit of 1 avoids a division by zero when both ends coincide; the single pixel is
    // then drawn twice.
    const double steps = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1.0});
    for (int i = 0; i <= static_cast<int>(steps); ++i) {
        const double t = static_cast<double>(i) / steps;
        const int x = static_cast<int>(std::lround(x0 + (x1 - x0) * t));
        const int y = top + static_cast<int>(std::lround(y0 + (y1 - y0) * t));
        if (x >= 0 && x < image.width && y >= 0 && y < image.height) image.at(x, y) = 255;
    }
}

// The normalised ink fitted into width x rows at the top of `image`, keeping its aspect.
void draw_ink(Gray& image, const ink::Ink& normalized, int rows) {
    double max_x = 0.0;
    double max_y = 0.0;
    for (const ink::InkStroke& stroke : normalized.strokes) {
        for (const auto& p : stroke) {
            max_x = std::max(max_x, p[0]);
            max_y = std::max(max_y, p[1]);
        }
    }
    const double box_w = image.width - 2.0 * kInkMargin;
    const double box_h = rows - 2.0 * kInkMargin;
    // The smaller scale keeps both axes inside the box. With a box of 500 x 240 and ink reaching
    // 1000 x 200, the scales are 0.5 and 1.2, so the ink is drawn 500 x 100. An axis with no
    // extent offers 1.0 instead of dividing by zero.
    const double fit = std::min(max_x > 0 ? box_w / max_x : 1.0, max_y > 0 ? box_h / max_y : 1.0);
    for (const ink::InkStroke& stroke : normalized.strokes) {
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            // The first point is joined to itself, so a stroke of a single point still leaves a
            // dot.
            const auto& a = stroke[i == 0 ? 0 : i - 1];
            const auto& b = stroke[i];
            draw_line(image, 0, kInkMargin + a[0] * fit, kInkMargin + a[1] * fit,
                      kInkMargin + b[0] * fit, kInkMargin + b[1] * fit);
        }
    }
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        failed = true;  // no exception may cross libpng's C frames
    }
    // png_error leaves by longjmp and doesn't return. It is called after the catch block has
    // ended, because jumping out of a handler would leave the caught exception unfinished.
    if (failed) png_error(png, "out of memory");
}

// The bytes are already in the string, so there is nothing to flush.
void flush_nothing(png_structp) {}

// `out` lives in the caller's frame: a local changed between setjmp and longjmp would have no
// defined value afterwards.
void encode_png(const Gray& image, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        // info is null on both ways into this branch, so at most png needs freeing.
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng could not start");
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width);
    }
    // libpng reports errors by longjmp; nothing with a destructor is created after this point.
    if (setjmp(png_jmpbuf(png))) {
        // Reached by the longjmp, when libpng's frames are already gone, so a C++ exception may be
        // thrown from here.
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to encode the picture");
    }
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

std::string show_png(const ink::Ink& ink, bool* usable_map) {
    const ink::Ink normalized = ink::normalize_resolution(ink);

    // The image exactly as the library would feed it to the network, built the way a request
    // builds it (a hostile width through the server never makes a map of millions of columns).
    const std::vector<InkPoint> records = ink::to_records(ink);
    std::vector<int32_t> coords;
    cv::Mat image;
    // The order of the tests matters: the size check makes the narrowing cast valid, and coords is
    // filled before it is moved into the image builder.
    const bool usable =
        records.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) &&
        truncate_coordinates(records.data(), static_cast<int32_t>(records.size()), coords) &&
        build_request_image(std::move(coords), image) == RequestImage::kReady;
    // A usable map of 180 columns gives a canvas of 256, drawn at double size as 512. The columns
    // right of the map stay black in the channel bands.
    const int columns = std::max(usable ? image.cols : 0, kMinColumns);
    const int zoom = columns < kZoomBelowColumns ? 2 : 1;
    const int channel_rows = usable ? image.rows : 0;
    // With seven channels of 126 rows this is 252 + 7 * (3 + 126) = 1155 rows, or 252 when there
    // is no map.
    const int total_rows =
        kInkRows + (usable ? kChannels * (kGap + channel_rows) : 0);

    Gray small(columns, total_rows);
    draw_ink(small, normalized, kInkRows);
    if (usable) {
        for (int k = 0; k < kChannels; ++k) {
            const int top = kInkRows + k * (kGap + channel_rows);
            for (int g = 0; g < kGap; ++g) {
                for (int x = 0; x < columns; ++x) small.at(x, top + g) = kGapGrey;
            }
            for (int y = 0; y < channel_rows; ++y) {
                const uint8_t* row = image.ptr<uint8_t>(y);
                for (int x = 0; x < image.cols; ++x) {
                    // Channels are interleaved, so channel k of column x lies at x * kChannels +
                    // k. The loop stops at image.cols, which may be less than the canvas width.
                    small.at(x, top + kGap + y) = row[x * kChannels + k];
                }
            }
        }
    }

    Gray picture(columns * zoom, total_rows * zoom);
    for (int y = 0; y < picture.height; ++y) {
        // Integer division repeats each source pixel zoom times in both directions, which keeps
        // edges sharp.
        for (int x = 0; x < picture.width; ++x) picture.at(x, y) = small.at(x / zoom, y / zoom);
    }
    if (usable_map != nullptr) *usable_map = usable;
    std::string png;
    encode_png(picture, png);
    return png;
}

bool write_show_png(const ink::Ink& ink, const std::string& png_path) {
    bool usable = false;
    // The picture is complete before the file is opened, so a failure to encode it leaves an
    // existing file untouched.
    const std::string png = show_png(ink, &usable);
    FILE* file = std::fopen(png_path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot open for writing");
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose is tested first so that the file is closed even after a short write. Its result
    // counts too, because buffered bytes may only fail to reach the disk at that moment.
    if (std::fclose(file) != 0 || !written) throw std::runtime_error("write error");
    return usable;
}

}  // namespace inktex::tool
