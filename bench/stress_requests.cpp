// One process, a million m_inference calls in a row on valid, diagnostic and hostile input
// with a tiny test network, and init again halfway with another network and dictionary.
// Every answer must be one its input allows, and the same for the same input under the same
// network; the resident set is printed every 50,000 calls and must stay flat.
//
//   stress_requests [--calls N]
//
// Exits 1 on an unexpected answer or when the resident set grows by more than 16 MiB between
// the first report and the last.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/script.h>

#include "api/library.h"
#include "features/features.h"
#include "ink/ink.h"

namespace {

// Marks a record as a marker rather than a point; the generators below put it in x or in y.
constexpr float kEnd = inktex::kMarkerCoordinate;
constexpr int64_t kReportEvery = 50000;
constexpr double kAllowedGrowthMiB = 16.0;

InkPoint record(float x, float y) {
    InkPoint p{};
    p.x = x;
    p.y = y;
    return p;
}

// The answers an input allows. kRecognised takes the texts of the dictionary in force; kAnyText
// also takes "Too Fast" and "data error", but not "Too Little", because the raw inputs hold more
// than 30 records.
enum class Kind { kRecognised, kTooLittle, kTooFast, kDataError, kAnyText };

struct Input {
    std::string name;
    std::vector<InkPoint> records;
    int32_t count;  // may be below the records held, or negative
    Kind kind;
    // Makes main pass a null pointer instead of the records.
    bool null_points = false;
};

Input whole(std::string name, std::vector<InkPoint> records, Kind kind) {
    // Read before the move, which leaves the parameter without a reliable size.
    const int32_t count = static_cast<int32_t>(records.size());
    return Input{std::move(name), std::move(records), count, kind};
}

// Reads a bundled expression and widens it by `stretch`. x is truncated before and after scaling,
// so 10.7 stretched by 12 becomes 120. Marker records are left alone, since scaling would destroy
// the marker value.
std::vector<InkPoint> sample(const std::string& file, double stretch = 1.0) {
    std::vector<InkPoint> ink = inktex::ink::to_records(inktex::ink::read_ink_file(
        std::string(INKTEX_SOURCE_DIR) + "/tests/data/crohme/" + file));
    for (InkPoint& p : ink) {
        if (p.x != kEnd && p.y != kEnd) p.x = std::trunc(std::trunc(p.x) * stretch);
    }
    return ink;
}

// A sine wave with one period in about 25 points and a stroke end after each 37 points. 40 points
// give 42 records: the points, one marker inside and one at the end, enough to pass the minimum of
// 30.
std::vector<InkPoint> wave(int points, float step, float amplitude) {
    std::vector<InkPoint> ink;
    for (int i = 0; i < points; ++i) {
        ink.push_back(record(100.0f + step * i, 300.0f + amplitude * std::sin(i / 4.0f)));
        if (i % 37 == 36) ink.push_back(record(kEnd, 0.0f));
    }
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// x jumps between 0 and `reach` while y runs through 0, 29, 58, 87, 16 and so on. Short zigzags
// are filled with marker records up to 29, and the last marker makes 30, the fewest m_inference
// accepts, so even three vertices get past the count check.
std::vector<InkPoint> zigzag(int vertices, float reach) {
    std::vector<InkPoint> ink;
    for (int k = 0; k < vertices; ++k) {
        ink.push_back(record(k % 2 == 0 ? 0.0f : reach, static_cast<float>((k * 29) % 100)));
    }
    while (ink.size() < 29) ink.push_back(record(0.0f, kEnd));
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

// Deterministic raw records: any float bits, markers among them.
std::vector<InkPoint> raw_records(uint32_t seed, int count) {
    std::vector<InkPoint> ink;
    // Unsigned arithmetic wraps by definition, so a seed gives the same records each time and the
    // answers to them can be compared between calls.
    uint32_t state = seed;
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top four bits choose the record: 0 gives a stroke end, 1 to 7 small whole numbers, 8
        // to 15 arbitrary bits.
        const uint32_t pick = state >> 28;
        if (pick == 0) {
            ink.push_back(record(kEnd, 0.0f));
            continue;
        }
        float x;
        float y;
        const uint32_t bits_x = state * 2654435761u;
        const uint32_t bits_y = (state ^ 0x9e3779b9u) * 2246822519u;
        if (pick < 8) {  // small whole numbers
            x = static_cast<float>(bits_x % 4000);
            y = static_cast<float>(bits_y % 300);
        } else {  // anything: not numbers, infinities, huge values
            std::memcpy(&x, &bits_x, sizeof x);
            std::memcpy(&y, &bits_y, sizeof y);
        }
        ink.push_back(record(x, y));
    }
    ink.push_back(record(kEnd, 0.0f));
    return ink;
}

std::vector<Input> light_inputs() {
    std::vector<Input> inputs;
    for (const char* file : {"504_em_46.inkml", "512_em_281.inkml", "MfrDB0131.inkml",
                             "RIT_2014_233.inkml", "formulaire008-equation067.inkml"}) {
        inputs.push_back(whole(file, sample(file), Kind::kRecognised));
    }
    inputs.push_back(whole("wave 40", wave(40, 3.0f, 20.0f), Kind::kRecognised));
    inputs.push_back(whole("wave 400", wave(400, 4.0f, 25.0f), Kind::kRecognised));
    inputs.push_back(whole("wave 2000", wave(2000, 2.0f, 40.0f), Kind::kRecognised));
    inputs.push_back(whole("stretched to a few thousand columns",
                           sample("MfrDB0131.inkml", 12.0), Kind::kRecognised));

    // Holds 42 records, so these inputs are refused for their count alone, before the points are
    // looked at.
    std::vector<InkPoint> short_ink = wave(40, 3.0f, 20.0f);
    for (const int32_t count : {0, 5, 29, -1, std::numeric_limits<int32_t>::min()}) {
        inputs.push_back(Input{"count " + std::to_string(count), short_ink, count,
                               Kind::kTooLittle});
    }
    // 30 is the smallest count that passes the "Too Little" check, which comes before the null
    // check.
    inputs.push_back(Input{"null points", {}, 30, Kind::kDataError, true});
    // 41 records pass the count and coordinate checks, so "Too Fast" has to come from the feature
    // stage; the same holds for the single x below.
    std::vector<InkPoint> straight;
    for (int i = 0; i < 40; ++i) straight.push_back(record(10.0f * i, 50.0f));
    straight.push_back(record(kEnd, 0.0f));
    inputs.push_back(whole("straight line", straight, Kind::kTooFast));
    std::vector<InkPoint> same_x;
    for (int i = 0; i < 40; ++i) same_x.push_back(record(7.0f, 3.0f * i));
    same_x.push_back(record(kEnd, 0.0f));
    inputs.push_back(whole("one x", same_x, Kind::kTooFast));
    std::vector<InkPoint> not_a_number = wave(40, 3.0f, 20.0f);
    // Comparisons with a value that is not a number are false, so the range check in
    // truncate_coordinates refuses it.
    not_a_number[17].x = std::nanf("");
    inputs.push_back(whole("not a number", not_a_number, Kind::kDataError));
    std::vector<InkPoint> beyond = wave(40, 3.0f, 20.0f);
    beyond[3].y = 1.0e10f;
    inputs.push_back(whole("beyond 32 bits", beyond, Kind::kDataError));

    std::vector<InkPoint> far_above = zigzag(40, 3000.0f);
    // Still below 2147483648, so it passes the coordinate check and must be turned down later, by
    // the feature stage.
    far_above[0].y = 2.0e9f;
    inputs.push_back(whole("first point far above the band", far_above, Kind::kTooFast));
    std::vector<InkPoint> markers;
    for (int i = 0; i < 40; ++i) markers.push_back(i % 3 ? record(kEnd, 0.0f) : record(0, kEnd));
    inputs.push_back(whole("markers only", markers, Kind::kTooFast));
    // 399 sweeps of 800,000 units make a path far longer than the 29 sweeps of a million in
    // heavy_inputs, which is expected to be recognised.
    inputs.push_back(whole("zigzag beyond the resampling limit", zigzag(400, 8.0e5f),
                           Kind::kTooFast));
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        inputs.push_back(whole("raw records " + std::to_string(seed), raw_records(seed, 60),
                               Kind::kAnyText));
    }
    return inputs;
}

// Rarer: each costs tens of milliseconds up to about a second.
std::vector<Input> heavy_inputs() {
    std::vector<Input> inputs;
    // Keep this one first: main runs heavy[0] far more often than the rest of the list.
    inputs.push_back(whole("stretched to 100,000 columns", sample("RIT_2014_233.inkml", 400.0),
                           Kind::kRecognised));
    inputs.push_back(whole("zigzag over a wide map", zigzag(30, 1.0e6f), Kind::kRecognised));
    inputs.push_back(whole("map beyond the widest", zigzag(3, 2.0e9f), Kind::kTooFast));
    // The widest map: a short zigzag (three segments; two points would be a straight line) as
    // wide as the element count allows.
    float low = 1000.0f;
    // Bisection over the reach: `low` moves up to reaches whose map width is allowed, `high` down
    // to those whose width is not. 60 halvings are more than a float interval needs; once the two
    // are neighbours, further rounds change nothing.
    float high = 2.0e9f;
    for (int i = 0; i < 60; ++i) {
        const float middle = std::trunc((low + high) / 2.0f);
        std::vector<InkPoint> probe = zigzag(4, middle);
        std::vector<float> coords;
        for (const InkPoint& p : probe) {
            coords.push_back(static_cast<float>(static_cast<int32_t>(p.x)));
            coords.push_back(static_cast<float>(static_cast<int32_t>(p.y)));
        }
        const int64_t n = static_cast<int64_t>(probe.size());
        // Only the steps that yield the width are run, in this order, so no probe has to build a
        // map of that size.
        inktex::normalize_trajectory(coords.data(), n);
        std::vector<inktex::Stroke> strokes = inktex::segment_strokes(coords.data(), n);
        // A width below 1 counts as a failure, like one that is too wide, and lowers `high`.
        const int32_t width = inktex::scale_strokes(strokes);
        (width >= 1 && width <= inktex::kMaxMapWidth ? low : high) = middle;
    }
    inputs.push_back(whole("widest map", zigzag(4, low), Kind::kRecognised));
    return inputs;
}

// The second field of statm is the resident set in pages; 25600 pages of 4096 bytes make 100 MiB.
double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// The network answers three steps: 5, 9 and 1, 2 or 3 by the width of its input, so the text
// follows the ink and the dictionary.
std::string write_network(const std::string& path) {
    // An input 300 columns wide gives 5, 9, 1, 0, which is "x + a" under the first dictionary; 301
    // columns give "x + b". The closing 0 adds nothing to the expected texts.
    torch::jit::Module module("StressNetwork");
    module.define(
        "def forward(self, x):\n"
        "    return ([torch.tensor([5, 9, 1 + x.size(3) % 3, 0])], [x.sum(3)])\n");
    module.save(path);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t calls = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--calls") calls = std::atoll(argv[i + 1]);
    }
    at::set_num_threads(1);
    char pattern[] = "/tmp/inktex-stress-XXXXXX";
    // Failures of the setup or of init exit with 2, apart from the 1 of a failed run.
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string folder = pattern;
    const std::string network = write_network(folder + "/network.pt");
    const std::string first_dictionary = folder + "/first.txt";
    const std::string second_dictionary = folder + "/second.txt";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before init reads it.
    std::ofstream(first_dictionary) << "x\t5\n+\t9\na\t1\nb\t2\nc\t3\n";
    std::ofstream(second_dictionary) << "y\t5\n-\t9\n";  // merged: a, b, c stay
    const std::set<std::string> first_texts = {"x + a", "x + b", "x + c"};
    const std::set<std::string> second_texts = {"y - a", "y - b", "y - c"};

    if (inktex::init(first_dictionary.c_str(), network.c_str()) != 1) return 2;
    const std::vector<Input> light = light_inputs();
    const std::vector<Input> heavy = heavy_inputs();

    std::map<std::string, int64_t> tally;
    // The keys are addresses of elements of `light` and `heavy`, so neither vector may change
    // during the run.
    std::map<const Input*, std::string> first_answer;  // per input, under the current network
    const std::set<std::string>* texts = &first_texts;
    int64_t unexpected = 0;
    double first_report = 0.0;
    double last_report = 0.0;
    double highest = 0.0;
    std::printf("%10s %10s\n", "calls", "RSS MiB");
    for (int64_t i = 0; i < calls; ++i) {
        // The expected texts and the remembered answers must change together with the dictionary,
        // or the first repeated input would be reported. With --calls 1 the half is 0, so this
        // happens before the only call.
        if (i == calls / 2) {
            if (inktex::init(second_dictionary.c_str(), network.c_str()) != 1) return 2;
            texts = &second_texts;
            first_answer.clear();
        }
        // Call 10006 takes heavy[0], call 20013 heavy[1], and so on around the list; call 1008 and
        // each 1009th after it take heavy[0], unless the rarer rule applies. The others cycle
        // through the light inputs.
        const Input& input = i % 10007 == 10006 ? heavy[(i / 10007) % heavy.size()]
                             : i % 1009 == 1008 ? heavy[0]
                                                : light[i % light.size()];
        // Copied at once, because the returned pointer leads into a buffer that a later call may
        // rewrite.
        const std::string answer =
            inktex::m_inference(input.null_points ? nullptr : input.records.data(), input.count);
        ++tally[texts->count(answer) != 0 ? "recognised" : answer];
        bool allowed = false;
        switch (input.kind) {
            case Kind::kRecognised: allowed = texts->count(answer) != 0; break;
            case Kind::kTooLittle: allowed = answer == "Too Little"; break;
            case Kind::kTooFast: allowed = answer == "Too Fast"; break;
            case Kind::kDataError: allowed = answer == "data error"; break;
            case Kind::kAnyText:
                allowed = texts->count(answer) != 0 || answer == "Too Fast" ||
                          answer == "data error";
                break;
        }
        // emplace keeps an existing entry, so later answers are compared with the first one given
        // for that input.
        const auto [known, inserted] = first_answer.emplace(&input, answer);
        if (!allowed || (!inserted && known->second != answer)) {
            // Only the first ten are printed, but the count goes on and decides the exit code.
            if (++unexpected <= 10) {
                std::printf("call %lld, %s: unexpected answer '%s'\n", static_cast<long long>(i),
                            input.name.c_str(), answer.c_str());
            }
        }
        if ((i + 1) % kReportEvery == 0) {
            const double rss = rss_mib();
            // 0 stands for no report yet. The baseline is taken after 50,000 calls, so memory
            // taken up while warming up is not counted as growth.
            if (first_report == 0.0) first_report = rss;
            last_report = rss;
            highest = std::max(highest, rss);
            std::printf("%10lld %10.1f%s\n", static_cast<long long>(i + 1), rss,
                        i + 1 == calls / 2 ? "   (init again next)" : "");
            std::fflush(stdout);
        }
    }
    std::printf("answers:");
    for (const auto& [answer, n] : tally) {
        std::printf(" %s %lld,", answer.c_str(), static_cast<long long>(n));
    }
    // A run of fewer than 50,000 calls makes no report, so the growth is 0 and the answers alone
    // decide the result.
    const double growth = last_report - first_report;
    std::printf("\nunexpected answers: %lld; RSS first report %.1f MiB, highest %.1f, last %.1f "
                "(growth %.1f MiB)\n",
                static_cast<long long>(unexpected), first_report, highest, last_report, growth);
    // The files go first, since rmdir removes only an empty folder.
    std::remove(network.c_str());
    std::remove(first_dictionary.c_str());
    std::remove(second_dictionary.c_str());
    rmdir(folder.c_str());
    // A shrinking resident set passes, and the highest value is printed but not judged.
    return unexpected == 0 && growth <= kAllowedGrowthMiB ? 0 : 1;
}
