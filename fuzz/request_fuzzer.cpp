// Whole requests through m_inference on records built from the input, with a tiny network
// that checks the tensor it is given: every answer must be one of the library's texts, and the
// right one for what the records are.
//
// Input: byte 0 picks the count: below 200 all records built, else (byte 0 - 210) clipped to
// the records built, so negative and short counts come up too. Then operations, one byte each
// (value % 10) followed by their operands, that move a pen and append records:
//   0 raw: 8 bytes, the x and y float bits of one record (not numbers, infinities, anything)
//   1 stroke-end marker      2 skip marker        6 the previous record again
//   3 step: the pen moves by two signed bytes and writes
//   4 special: one byte picks x or y and a value from kSpecial; the pen writes
//   5 run: a count byte and two signed step bytes; that many pen points, wobbling
//   7 jump: one byte, the pen's x or y becomes +-2^(0..31); the pen writes
//   8 scale: one byte, the pen's x and y are multiplied by 2^(0..15); the pen writes
//   9 place: two 4-byte integers become the pen's x and y; the pen writes
//
// Requests that would resample more than kLongestDrawn units (but not so many that the length
// limit answers them at once) are passed over: drawing is the same code at any length, and at
// a few seconds an input they would slow the search a hundredfold. bench/worst_cases runs
// the longest ones. Costly requests, a map wider than kCostlyColumns or a drawing longer
// than kCostlyDrawn, run for one input in kCostlyShare (by a hash of its bytes, so a finding
// replays): the jump and place operations make them two thirds of the inputs that reach the
// map, and a map costs about 0.04 ms a column under the sanitizers, so the widest took most
// of the time while the median input takes under 1 ms. Every width still runs, only rarer.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include "api/library.h"
#include "api/request_driver.h"
#include "features/features.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "request fuzzer: %s\n", what.c_str());
    std::abort();
}

// Answers "a", "b" or "c" by the image width when its input keeps the network contract (shape
// [1, 7, 126, C] with C from 1 to 2000, values in [0, 1], an ink mask of 0 and 1 in channel 0),
// else the index of "broken". Ink left of column 9 is allowed: a stroke point with a
// coordinate of 65535 is not straightened, and beside a degenerate line it gives a valid width
// while the line's points, not numbers, are clamped into column 0.
constexpr const char* kNetwork = R"(
def forward(self, x):
    ok = x.dim() == 4
    if ok:
        ok = x.size(0) == 1 and x.size(1) == 7 and x.size(2) == 126
    if ok:
        ok = x.size(3) >= 1 and x.size(3) <= 2000
    if ok:
        ok = bool(x.min() >= 0.0) and bool(x.max() <= 1.0)
    if ok:
        mask = x[0, 0]
        ok = bool(((mask == 0.0) | (mask == 1.0)).all())
    index = 4
    if ok:
        index = 1 + x.size(3) % 3
    return ([torch.tensor([index, 0])], [torch.ones(1)])
)";

constexpr float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              2147483648.0f,
                              -2147483648.0f,
                              2147483520.0f,
                              -2147483520.0f,
                              3.0e38f,
                              -0.0f,
                              65535.0f,
                              65535.9f,
                              65534.0f,
                              1.0e9f,
                              16777217.0f,
                              0.0f,
                              -1.0f};
constexpr std::size_t kMaxRecords = 20000;
constexpr int64_t kLongestDrawn = int64_t{1} << 18;
constexpr int64_t kCostlyDrawn = int64_t{1} << 16;
constexpr int32_t kCostlyColumns = 256;
constexpr uint32_t kCostlyShare = 32;

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int8_t signed_byte() { return static_cast<int8_t>(byte()); }
    template <typename T>
    T value() {
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t& b : bytes) b = byte();
        T v;
        std::memcpy(&v, bytes, sizeof(T));
        return v;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

InkPoint record(float x, float y) {
    InkPoint p{};
    p.x = x;
    p.y = y;
    std::memset(p.reserved, 0xA5, sizeof p.reserved);
    return p;
}

std::vector<InkPoint> build_records(Reader& in) {
    std::vector<InkPoint> records;
    float pen_x = 100.0f;
    float pen_y = 100.0f;
    const auto write = [&] { records.push_back(record(pen_x, pen_y)); };
    while (!in.done() && records.size() < kMaxRecords) {
        switch (in.byte() % 10) {
            case 0: {
                const float x = in.value<float>();
                records.push_back(record(x, in.value<float>()));
                break;
            }
            case 1: records.push_back(record(65535.0f, 0.0f)); break;
            case 2: records.push_back(record(0.0f, 65535.0f)); break;
            case 3:
                pen_x += in.signed_byte();
                pen_y += in.signed_byte();
                write();
                break;
            case 4: {
                const uint8_t pick = in.byte();
                const float v = kSpecial[(pick >> 1) % (sizeof kSpecial / sizeof kSpecial[0])];
                ((pick & 1) != 0 ? pen_y : pen_x) = v;
                write();
                break;
            }
            case 5: {
                const int n = in.byte();
                const float dx = in.signed_byte();
                const float dy = in.signed_byte();
                for (int k = 0; k < n && records.size() < kMaxRecords; ++k) {
                    pen_x += dx;
                    pen_y += dy + static_cast<float>((k * 7) % 5 - 2);
                    write();
                }
                break;
            }
            case 6:
                if (!records.empty()) records.push_back(records.back());
                break;
            case 7: {
                const uint8_t pick = in.byte();
                const float v = std::ldexp((pick & 64) != 0 ? -1.0f : 1.0f, pick % 32);
                ((pick & 128) != 0 ? pen_y : pen_x) = v;
                write();
                break;
            }
            case 8: {
                const float factor = std::ldexp(1.0f, in.byte() % 16);
                pen_x *= factor;
                pen_y *= factor;
                write();
                break;
            }
            default: {
                pen_x = static_cast<float>(in.value<int32_t>());
                pen_y = static_cast<float>(in.value<int32_t>());
                write();
                break;
            }
        }
    }
    return records;
}

bool truncatable(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

std::vector<float> driver_coordinates(const InkPoint* points, int32_t count) {
    std::vector<float> coords;
    coords.reserve(2 * static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        coords.push_back(static_cast<float>(static_cast<int32_t>(points[i].x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(points[i].y)));
    }
    return coords;
}

uint32_t fnv1a(const uint8_t* data, std::size_t size) {
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// True when the request would be drawn at a length beyond kLongestDrawn, or is costly and not
// among the share of costly inputs that run.
bool passed_over(const InkPoint* points, int32_t count, const uint8_t* data, std::size_t size) {
    std::vector<float> coords = driver_coordinates(points, count);
    const int64_t n = count;
    inktex::normalize_trajectory(coords.data(), n);
    std::vector<inktex::Stroke> strokes = inktex::segment_strokes(coords.data(), n);
    const int32_t width = inktex::scale_strokes(strokes);
    if (width < 1 || width > inktex::kMaxMapWidth) return false;
    const int64_t length = inktex::resampled_length(strokes);
    if (length > inktex::kMaxResampledLength) return false;
    if (length > kLongestDrawn) return true;
    const bool costly = width > kCostlyColumns || length > kCostlyDrawn;
    return costly && fnv1a(data, size) % kCostlyShare != 0;
}

// True when the request's map has a value with no 32-bit encoding, the one way valid records
// come to "data error".
bool map_has_unencodable_value(const InkPoint* points, int32_t count) {
    std::vector<float> coords = driver_coordinates(points, count);
    int32_t height = 0;
    int32_t width = 0;
    inktex::ChannelMaxima maxima{};
    try {
        inktex::extract_trajectory_features(coords, static_cast<int64_t>(coords.size()), height,
                                            width, inktex::kMaxImageColumns, inktex::kCropColumns,
                                            maxima);
    } catch (const std::range_error&) {
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    at::set_num_threads(1);  // a fuzzing job is one core
    char folder[] = "/tmp/inktex-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) fail("mkdtemp");
    const std::string network = std::string(folder) + "/network.pt";
    const std::string dictionary = std::string(folder) + "/dictionary.txt";
    torch::jit::Module module("FuzzNetwork");
    module.define(kNetwork);
    module.save(network);
    std::ofstream(dictionary) << "a\t1\nb\t2\nc\t3\nbroken\t4\n";
    if (inktex::init(dictionary.c_str(), network.c_str()) != 1) fail("init");
    std::remove(network.c_str());
    std::remove(dictionary.c_str());
    rmdir(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Reader in(data, size);
    const uint8_t count_pick = in.byte();
    const std::vector<InkPoint> records = build_records(in);
    const int32_t built = static_cast<int32_t>(records.size());
    const int32_t count = count_pick < 200 ? built : std::min(count_pick - 210, built);

    bool representable = true;
    for (int32_t i = 0; i < count; ++i) {
        representable = representable && truncatable(records[i].x) && truncatable(records[i].y);
    }
    if (count >= inktex::kMinimumRecords && representable &&
        passed_over(records.data(), count, data, size)) {
        return 0;
    }

    const char* answer = inktex::m_inference(records.empty() ? nullptr : records.data(), count);
    const std::string text = answer;
    static const char* too_little = nullptr;
    if (count < inktex::kMinimumRecords) {
        if (text != "Too Little") fail("expected Too Little, got '" + text + "'");
        if (too_little != nullptr && answer != too_little) fail("Too Little moved");
        too_little = answer;
        return 0;
    }
    if (!representable) {
        if (text != "data error") fail("expected data error, got '" + text + "'");
        return 0;
    }
    if (text == "data error") {
        if (!map_has_unencodable_value(records.data(), count)) {
            fail("data error for valid records of " + std::to_string(count));
        }
        return 0;
    }
    if (text != "Too Fast" && text != "a" && text != "b" && text != "c") {
        fail("unexpected answer '" + text + "' for " + std::to_string(count) + " records");
    }
    return 0;
}
