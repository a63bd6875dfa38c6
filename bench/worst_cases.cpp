// The most expensive requests we can construct within the contract (at most 1,000,000
// records), each run once through m_inference in a process of its own. Prints per case the
// answer, the time of the call and the extra peak memory it took (the process's peak RSS
// during the call above its RSS just before it), and exits 1 if any case takes 10 s or more or
// more than 512 MiB. Large blocks are served and returned by mmap in the measured process, so
// that its resident set follows what the request holds.
//
//   worst_cases                 all cases, with a tiny test network
//   worst_cases --case NAME     one case in this process
//   worst_cases --network FILE --dictionary FILE   with another network
//
// LibTorch runs on one thread here, as a host that calls from one thread would set it.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include "api/library.h"
#include "features/features.h"
#include "ink/ink.h"

namespace {

constexpr int64_t kMaxRecords = 1000000;
constexpr double kTimeBound = 10.0;  // seconds
constexpr double kMemoryBound = 512.0;  // MiB
constexpr float kEnd = inktex::kMarkerCoordinate;

InkPoint record(float x, float y) {
    InkPoint p{};
    p.x = x;
    p.y = y;
    return p;
}

// What extraction makes of the records: the map width (0 for none) and the resampled length.
struct Shape {
    int32_t width = 0;
    int64_t length = 0;
};

Shape shape_of(const std::vector<InkPoint>& ink) {
    Shape shape;
    std::vector<float> coords;
    coords.reserve(2 * ink.size());
    for (const InkPoint& p : ink) {
        const bool truncatable = std::fabs(p.x) < 2147483520.0f && std::fabs(p.y) < 2147483520.0f;
        if (!truncatable) return shape;
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.x)));
        coords.push_back(static_cast<float>(static_cast<int32_t>(p.y)));
    }
    const int64_t n = static_cast<int64_t>(ink.size());
    inktex::normalize_trajectory(coords.data(), n);
    std::vector<inktex::Stroke> strokes = inktex::segment_strokes(coords.data(), n);
    strokes.erase(std::remove_if(strokes.begin(), strokes.end(),
                                 [](const inktex::Stroke& s) { return s.empty(); }),
                  strokes.end());
    if (strokes.empty()) return shape;
    const int32_t width = inktex::scale_strokes(strokes);
    if (width < 1 || width > inktex::kMaxMapWidth) return shape;
    shape.width = width;
    shape.length = inktex::resampled_length(strokes);
    return shape;
}

// The largest whole number in [low, high] for which `fits` holds, by bisection; fits(low) is
// assumed.
int64_t largest_count(int64_t low, int64_t high, const std::function<bool(int64_t)>& fits) {
    while (low < high) {
        const int64_t middle = low + (high - low + 1) / 2;
        if (fits(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// The largest factor in [low, high] for which `fits` holds, by bisection on its logarithm.
double largest_factor(double low, double high, const std::function<bool(double)>& fits) {
    for (int i = 0; i < 60; ++i) {
        const double middle = std::sqrt(low * high);
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

using Builder = std::function<std::vector<InkPoint>(double)>;

// The records `build` makes with the largest x factor whose map is at most `width` wide.
std::vector<InkPoint> widest_fitting(const Builder& build, int32_t width) {
    const double factor = largest_factor(1.0e-6, 1.0e9, [&](double f) {
        const Shape s = shape_of(build(f));
        return s.width != 0 && s.width <= width;
    });
    return build(factor);
}

// Vertices alternating between x = 0 and x = reach, with y spread over the band so that the
// passes cross different cells; skip markers bring short ones to 30 records.
std::vector<InkPoint> zigzag(int64_t vertices, double reach) {
    std::vector<InkPoint> ink;
    ink.reserve(static_cast<std::size_t>(vertices) + 32);
    for (int64_t k = 0; k < vertices; ++k) {
        const float x = k % 2 == 0 ? 0.0f : static_cast<float>(std::trunc(reach));
        ink.push_back(record(x, static_cast<float>((k * 29) % 100)));
    }
    while (ink.size() < 29) ink.push_back(record(0.0f, kEnd));
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// The longest reach of a zigzag of `vertices` vertices whose map is at most `width` wide.
double reach_for(int64_t vertices, int32_t width) {
    return largest_factor(1.0, 2.0e9, [&](double r) {
        const Shape s = shape_of(zigzag(vertices, r));
        return s.width != 0 && s.width <= width;
    });
}

// A zigzag as wide as `width` allows with as many vertices as keep its resampled length
// within the limit; or with `vertices` vertices when given. The band, and with it the scale,
// changes with the vertex count, so each count gets its own reach.
std::vector<InkPoint> zigzag_filling(int32_t width, int64_t vertices = 0) {
    if (vertices > 0) return zigzag(vertices, reach_for(vertices, width));
    // Each segment spans about the map: the count is near the limit over the width.
    const int64_t estimate = inktex::kMaxResampledLength / width + 1;
    const int64_t most = largest_count(3, std::min(kMaxRecords - 1, 4 * estimate), [&](int64_t n) {
        const Shape s = shape_of(zigzag(n, reach_for(n, width)));
        return s.width != 0 && s.length <= inktex::kMaxResampledLength;
    });
    return zigzag(most, reach_for(most, width));
}

// A bundled sample, copied side by side `shift` units apart (or on top of each other), to a
// million records.
std::vector<InkPoint> repeated_sample(float shift) {
    const std::vector<InkPoint> sample = inktex::ink::to_records(inktex::ink::read_ink_file(
        std::string(INKTEX_SOURCE_DIR) + "/tests/data/crohme/RIT_2014_233.inkml"));
    std::vector<InkPoint> ink;
    ink.reserve(static_cast<std::size_t>(kMaxRecords));
    for (int64_t c = 0; static_cast<int64_t>(ink.size()) < kMaxRecords - 1; ++c) {
        for (const InkPoint& p : sample) {
            if (static_cast<int64_t>(ink.size()) == kMaxRecords - 1) break;
            const bool marker = p.x == kEnd || p.y == kEnd;
            ink.push_back(marker ? p : record(std::trunc(p.x) + shift * c, p.y));
        }
    }
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// `strokes` strokes of `points` points each, `step` units apart in x, placed at scattered x
// (`factor` times a number below 500,000).
std::vector<InkPoint> scattered_strokes(int64_t strokes, int points, double factor,
                                        double step) {
    std::vector<InkPoint> ink;
    ink.reserve(static_cast<std::size_t>(strokes) * (points + 1));
    for (int64_t k = 0; k < strokes; ++k) {
        const double x = static_cast<double>((k * 7919) % 500000) * factor;
        const float y = static_cast<float>((k * 31) % 100);
        for (int p = 0; p < points; ++p) {
            ink.push_back(record(static_cast<float>(std::trunc(x + p * step)), y + 3.0f * p));
        }
        ink.push_back(record(kEnd, 0.0f));
    }
    return ink;
}

// A wave of a million points, each a unit or so from the last.
std::vector<InkPoint> long_wave(double factor) {
    std::vector<InkPoint> ink;
    ink.reserve(static_cast<std::size_t>(kMaxRecords));
    for (int64_t k = 0; k < kMaxRecords - 1; ++k) {
        const double x = static_cast<double>(k) * factor;
        const double y = 50.0 + 40.0 * std::sin(static_cast<double>(k) / 7.0);
        ink.push_back(record(static_cast<float>(std::trunc(x)), static_cast<float>(std::trunc(y))));
    }
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

struct Case {
    const char* name;
    std::function<std::vector<InkPoint>()> records;
};

const int32_t kWidest = inktex::kMaxMapWidth;

std::vector<InkPoint> widest_short_zigzag() {
    return widest_fitting([](double f) { return zigzag(4, f); }, kWidest);
}

std::vector<Case> cases() {
    return {
        {"widest-map-zigzag-at-length-limit", [] { return zigzag_filling(kWidest); }},
        {"2100-column-zigzag-at-length-limit", [] { return zigzag_filling(2100); }},
        {"2000-column-zigzag-at-length-limit", [] { return zigzag_filling(2000); }},
        {"widest-map-zigzag-1M-records", [] { return zigzag_filling(kWidest, kMaxRecords - 1); }},
        {"2000-column-zigzag-1M-records", [] { return zigzag_filling(2000, kMaxRecords - 1); }},
        {"widest-map-short-zigzag", [] { return widest_short_zigzag(); }},
        {"map-just-beyond-the-widest",
         [] {
             std::vector<InkPoint> ink = widest_short_zigzag();
             for (InkPoint& p : ink) {
                 if (p.x != kEnd && p.y != kEnd) p.x = std::trunc(p.x * 1.001f);
             }
             return ink;
         }},
        {"1M-records-real-writing-side-by-side", [] { return repeated_sample(250.0f); }},
        {"1M-records-real-writing-overlaid", [] { return repeated_sample(0.0f); }},
        {"1M-records-wave-in-2000-columns",
         [] { return widest_fitting([](double f) { return long_wave(f); }, 2000); }},
        {"500k-one-point-strokes-across-widest-map",
         [] {
             return widest_fitting(
                 [](double f) { return scattered_strokes(kMaxRecords / 2, 1, f, 0.0); }, kWidest);
         }},
        {"333k-strokes-across-widest-map-at-length-limit",
         [] {
             const int64_t strokes = kMaxRecords / 3;
             // Strokes `d` units long spread over nearly the widest map: the width is about
             // proportional to the spreading factor.
             const auto spread = [&](double d) {
                 double f = 1.0;
                 for (int i = 0; i < 12; ++i) {
                     const Shape s = shape_of(scattered_strokes(strokes, 2, f, d));
                     if (s.width > kWidest - kWidest / 200 && s.width <= kWidest) break;
                     f = s.width == 0 ? f * 0.9 : f * (kWidest - 9.0) / (s.width - 9.0) * 0.999;
                 }
                 return f;
             };
             const int64_t step = largest_count(1, 1000000, [&](int64_t d) {
                 const double length = static_cast<double>(d);
                 const Shape s = shape_of(scattered_strokes(strokes, 2, spread(length), length));
                 return s.width != 0 && s.length <= inktex::kMaxResampledLength;
             });
             const double length = static_cast<double>(step);
             return scattered_strokes(strokes, 2, spread(length), length);
         }},
        {"1M-records-markers-only",
         [] {
             std::vector<InkPoint> ink;
             for (int64_t k = 0; k < kMaxRecords; ++k) {
                 ink.push_back(k % 3 == 0 ? record(0.0f, kEnd) : record(kEnd, 0.0f));
             }
             return ink;
         }},
        {"1M-records-outliers-far-above-and-below",
         [] {
             std::vector<InkPoint> ink;
             for (int64_t k = 0; k < kMaxRecords - 1; ++k) {
                 const bool outlier = k % 7 == 0;
                 const float y = outlier ? (k % 2 == 0 ? 2.1e9f : -2.1e9f)
                                         : static_cast<float>((k * 13) % 50);
                 ink.push_back(record(static_cast<float>(k % 4000), y));
             }
             ink.push_back(record(kEnd, 0.0f));
             return ink;
         }},
        {"first-point-far-above-the-band",
         [] {
             std::vector<InkPoint> ink = zigzag(40, 3000.0);
             ink[0].y = 2.0e9f;
             return ink;
         }},
        {"1M-records-last-not-a-number",
         [] {
             std::vector<InkPoint> ink = repeated_sample(250.0f);
             ink[ink.size() - 2].y = std::nanf("");
             return ink;
         }},
    };
}

// The process's resident set and its peak, in KiB.
int64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atoll(line.c_str() + length + 1);
    }
    return -1;
}

int run_case(const std::string& name, const std::string& network, const std::string& dictionary) {
    for (const Case& c : cases()) {
        if (name != c.name) continue;
        at::set_num_threads(1);
        // Large blocks straight from the system and back to it, so that the resident set
        // shows every block the request takes rather than heap the set-up left free.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        std::fclose(stdout);  // init's line; the result goes to stderr
        if (inktex::init(dictionary.c_str(), network.c_str()) != 1) return 2;
        const std::vector<InkPoint> ink = c.records();
        const Shape shape = shape_of(ink);
        // One call first loads what LibTorch loads lazily; it is the host's, not the request's.
        std::vector<InkPoint> warm(40);
        for (int i = 0; i < 40; ++i) warm[i] = record(10.0f * i, (i * 7) % 30);
        warm.back() = record(kEnd, 0.0f);
        inktex::m_inference(warm.data(), 40);

        malloc_trim(0);
        const int64_t before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
        const auto start = std::chrono::steady_clock::now();
        const int32_t count = static_cast<int32_t>(ink.size());
        const std::string answer = inktex::m_inference(ink.data(), count);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int64_t peak = status_kib("VmHWM:");
        std::fprintf(stderr, "%s\t%zu\t%d\t%lld\t%.3f\t%.1f\t%s\n", c.name, ink.size(),
                     shape.width, static_cast<long long>(shape.length), seconds,
                     static_cast<double>(peak - before) / 1024.0, answer.c_str());
        return 0;
    }
    std::fprintf(stderr, "no case %s\n", name.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    std::string network;
    std::string dictionary;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        (flag == "--case" ? only : flag == "--network" ? network : dictionary) = argv[i + 1];
    }
    std::string folder;
    if (network.empty()) {
        char pattern[] = "/tmp/inktex-worst-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 2;
        folder = pattern;
        network = folder + "/network.pt";
        dictionary = folder + "/dictionary.txt";
        torch::jit::Module module("TinyNetwork");
        module.define(
            "def forward(self, x):\n"
            "    return ([torch.tensor([5, 9, 0])], [x.sum(3)])\n");
        module.save(network);
        std::ofstream(dictionary) << "x\t5\n+\t9\n";
    }
    if (!only.empty()) return run_case(only, network, dictionary);

    std::printf("%-48s %8s %8s %10s %8s %9s %9s  %s\n", "case", "records", "width", "length",
                "seconds", "extra MiB", "proc MiB", "answer");
    int status = 0;
    for (const Case& c : cases()) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return 2;
        const pid_t child = fork();
        if (child == 0) {
            dup2(pipe_fds[1], STDERR_FILENO);
            execl("/proc/self/exe", argv[0], "--case", c.name, "--network", network.c_str(),
                  "--dictionary", dictionary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fds[1]);
        std::string line;
        char buffer[512];
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
        close(pipe_fds[0]);
        int child_status = 0;
        rusage usage{};
        wait4(child, &child_status, 0, &usage);
        char name[128] = {};
        std::size_t records = 0;
        int width = 0;
        long long length = 0;
        double seconds = 0.0;
        double peak = 0.0;
        char answer[128] = {};
        const bool parsed =
            std::sscanf(line.c_str(), "%127[^\t]\t%zu\t%d\t%lld\t%lf\t%lf\t%127[^\n]", name,
                        &records, &width, &length, &seconds, &peak, answer) == 7;
        if (!parsed || !WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
            std::printf("%-48s failed: %s\n", c.name, line.c_str());
            status = 1;
            continue;
        }
        const bool within = seconds < kTimeBound && peak <= kMemoryBound;
        // The whole child's peak, for reference: LibTorch, the records and the request.
        const double process = static_cast<double>(usage.ru_maxrss) / 1024.0;
        std::printf("%-48s %8zu %8d %10lld %8.3f %9.1f %9.1f  %s%s\n", c.name, records, width,
                    length, seconds, peak, process, answer, within ? "" : "  BEYOND THE BOUNDS");
        std::fflush(stdout);
        status = within ? status : 1;
    }
    if (!folder.empty()) {
        std::remove(network.c_str());
        std::remove(dictionary.c_str());
        rmdir(folder.c_str());
    }
    std::printf("bounds: %.0f s and %.0f MiB of extra peak memory per request: %s\n", kTimeBound,
                kMemoryBound, status == 0 ? "all within" : "NOT all within");
    return status;
}
