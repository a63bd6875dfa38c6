// Properties of the map over real handwriting from the shared CROHME data.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/features.h"
#include "ink/ink.h"
#include "map_checks.h"
#include "support/test_support.h"

namespace inktex {
namespace {

constexpr std::size_t kExpressions = 40;

// The first expressions of the test set, by file name.
std::vector<std::string> sample_files() {
    const std::filesystem::path folder = testing::crohme_path("test2014");
    std::vector<std::string> files;
    // Without the data the list stays empty, which the test turns into a skip rather than a
    // failure.
    if (!std::filesystem::is_directory(folder)) {
        return files;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".inkml") {
            files.push_back(entry.path().string());
        }
    }
    // Directory iteration has no specified order. Sorting before the cut keeps the sample, and the
    // order in which checksums are combined, the same from run to run.
    std::sort(files.begin(), files.end());
    // Taking the minimum keeps resize from padding a short list with empty names.
    files.resize(std::min(files.size(), kExpressions));
    return files;
}

// The coordinates as the request driver builds them: each record's x and y truncated toward
// zero to an integer, then converted back to single precision.
std::vector<float> driver_coordinates(const std::string& path) {
    const std::vector<InkPoint> records = ink::to_records(ink::read_ink_file(path));
    std::vector<float> coords;
    coords.reserve(2 * records.size());
    for (const InkPoint& record : records) {
        coords.push_back(static_cast<float>(static_cast<int32_t>(record.x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(record.y)));
    }
    return coords;
}

// The expected truncate-and-clamp rule, restated here so that the rasterizer is compared with
// something other than itself. The open interval holds exactly the doubles whose truncation fits
// int32_t; converting others would be undefined. The negated test also sends NaN to 0.
int32_t cell_of(double position, int32_t last) {
    if (!(position > -2147483649.0 && position < 2147483648.0)) {
        return 0;
    }
    return std::clamp(static_cast<int32_t>(position), 0, last);
}

// Cells that the dense resampling of the strokes reaches, one flag per (row, column).
std::vector<bool> reached_cells(std::vector<float> coords, int32_t width) {
    // coords is taken by value because normalize_trajectory rewrites it in place. The order of
    // steps matters: segmenting needs the normalized points, and empty strokes must go before
    // scaling and before resample_stroke, which throws on them.
    const int64_t n = static_cast<int64_t>(coords.size() / 2);
    normalize_trajectory(coords.data(), n);
    std::vector<Stroke> strokes = segment_strokes(coords.data(), n);
    strokes.erase(std::remove_if(strokes.begin(), strokes.end(),
                                 [](const Stroke& s) { return s.empty(); }),
                  strokes.end());
    // A differing width is reported but does not stop the function; the indices below stay in
    // range because columns are clamped to width - 1.
    EXPECT_EQ(scale_strokes(strokes), width);
    std::vector<bool> reached(static_cast<std::size_t>(kMapHeight) * width, false);
    for (const Stroke& stroke : strokes) {
        // Multiplier 2 puts samples about half a unit apart, the density at which cells count as
        // reached.
        for (const Point& p : resample_stroke(stroke, 1.0f, 2)) {
            const int32_t column = cell_of(p.x, width - 1);
            // Widening before the addition keeps a y just below 0 in row 62; a single-precision
            // sum could round up to 63.
            const int32_t row = cell_of(static_cast<double>(p.y) + 63.0, kMapHeight - 1);
            reached[static_cast<std::size_t>(row) * width + column] = true;
        }
    }
    return reached;
}

TEST(RealInk, InkCellsAreExactlyTheCellsThePenReached) {
    const std::vector<std::string> files = sample_files();
    if (files.empty()) {
        GTEST_SKIP() << "no CROHME test set at " << testing::crohme_path("test2014");
    }
    uint64_t combined = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<float> coords = driver_coordinates(file);
        // The extraction gets its own copy, since reached_cells must start again from the
        // untouched driver coordinates.
        std::vector<float> work = coords;
        int32_t height = 0;
        int32_t width = 0;
        const TrajectoryFeatureMap map =
            extract_trajectory_features(work, static_cast<int64_t>(work.size()), height, width);
        ASSERT_EQ(height, kMapHeight);
        ASSERT_GE(width, 9);
        // This must hold before the loops below index the map by row and column.
        ASSERT_EQ(map.size(), static_cast<std::size_t>(kChannels) * kMapHeight * width);

        // Columns 0-7 empty, masks 0 or 1000, untouched cells 0 in every channel.
        const int64_t touched = testing::expect_map_invariants(map, width);
        EXPECT_GT(touched, 0);

        const std::vector<bool> reached = reached_cells(coords, width);
        // Stops after five mismatches per expression, so one displaced stroke does not flood the
        // log.
        int64_t mismatches = 0;
        for (int32_t r = 0; r < kMapHeight && mismatches < 5; ++r) {
            for (int32_t c = 0; c < width && mismatches < 5; ++c) {
                const bool inked = map[feature_index(0, r, c, width)] == 1000;
                if (inked != reached[static_cast<std::size_t>(r) * width + c]) {
                    ADD_FAILURE() << "cell " << r << ", " << c << (inked ? " inked" : " empty")
                                  << " but " << (inked ? "not reached" : "reached");
                    ++mismatches;
                }
            }
        }
        // Multiplication binds tighter than ^, so the running value is multiplied first and the
        // new checksum mixed in after. The result therefore depends on file order.
        combined = combined * 1099511628211ull ^ testing::map_checksum(map);
    }
    // Compared by hand between the optimised and the unoptimised build.
    std::cout << files.size() << " expressions, combined checksum " << std::hex << combined
              << std::dec << "\n";
}

}  // namespace
}  // namespace inktex
