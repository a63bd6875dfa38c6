#pragma once
// Checks that hold for every normal-form feature map.

#include <cstdint>
#include <iostream>

#include <gtest/gtest.h>

#include "features/features.h"

namespace inktex::testing {

// Columns 0 to 8 are empty, channel 0 is 0 or 1000, and a cell with mask 0 is 0 everywhere.
// Returns the number of touched cells.
inline int64_t expect_map_invariants(const TrajectoryFeatureMap& map, int32_t width) {
    int64_t touched = 0;
    int64_t failures = 0;
    for (int32_t r = 0; r < kMapHeight; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const int32_t mask = map[feature_index(0, r, c, width)];
            if (mask == 1000) {
                ++touched;
                if (c < 8) {
                    ADD_FAILURE() << "ink in margin column " << c << ", row " << r;
                    ++failures;
                }
            } else {
                if (mask != 0) {
                    ADD_FAILURE() << "mask " << mask << " at row " << r << ", column " << c;
                    ++failures;
                }
                for (int32_t k = 1; k < kChannels; ++k) {
                    if (map[feature_index(k, r, c, width)] != 0) {
                        ADD_FAILURE() << "channel " << k << " set in untouched cell " << r << ", "
                                      << c;
                        ++failures;
                    }
                }
            }
            if (failures > 10) {
                return touched;
            }
        }
    }
    return touched;
}

// FNV-1a over the values' two's-complement bytes, least significant first.
inline uint64_t map_checksum(const TrajectoryFeatureMap& map) {
    uint64_t hash = 14695981039346656037ull;
    for (const int32_t value : map) {
        const uint32_t bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (bits >> shift) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace inktex::testing
