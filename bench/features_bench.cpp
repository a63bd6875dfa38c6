// Feature extraction over a fixed set of real expressions: the first 50 files of the CROHME
// 2014 test set by name, read and truncated to integers the way the request driver does.
//
//   features_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// "per_expression" is the time for one expression and "per_1k_points" the time per 1000 input
// points (records, stroke-end markers included).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "features/features.h"
#include "ink/ink.h"

namespace {

constexpr std::size_t kExpressions = 50;

struct Expression {
    std::vector<float> coords;
};

// test2014 of $INKTEX_CROHME_DIR (default ../shared/data/crohme beside the source tree), or the
// bundled samples where the set is absent.
std::filesystem::path input_folder() {
    const char* configured = std::getenv("INKTEX_CROHME_DIR");
    const std::filesystem::path crohme = configured != nullptr && *configured != '\0'
                                             ? std::filesystem::path(configured)
                                             : std::filesystem::path(INKTEX_SOURCE_DIR) / ".." / "shared" / "data" / "crohme";
    if (std::filesystem::is_directory(crohme / "test2014")) return crohme / "test2014";
    return std::filesystem::path(INKTEX_SOURCE_DIR) / "tests" / "data" / "crohme";
}

std::vector<Expression> load_expressions() {
    const std::filesystem::path folder = input_folder();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".inkml") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    files.resize(std::min(files.size(), kExpressions));
    std::vector<Expression> expressions;
    expressions.reserve(files.size());
    for (const std::string& file : files) {
        const std::vector<InkPoint> records =
            inktex::ink::to_records(inktex::ink::read_ink_file(file));
        Expression e;
        e.coords.reserve(2 * records.size());
        for (const InkPoint& record : records) {
            e.coords.push_back(static_cast<float>(static_cast<int32_t>(record.x)));
            e.coords.push_back(static_cast<float>(static_cast<int32_t>(record.y)));
        }
        expressions.push_back(std::move(e));
    }
    return expressions;
}

void BM_ExtractTrajectoryFeatures(benchmark::State& state) {
    const std::vector<Expression> expressions = load_expressions();
    if (expressions.empty()) {
        state.SkipWithError("no expressions in the data folder");
        return;
    }
    int64_t points = 0;
    int64_t cells = 0;
    for (const Expression& e : expressions) {
        points += static_cast<int64_t>(e.coords.size() / 2);
    }
    std::vector<float> work;
    for (auto _ : state) {
        for (const Expression& e : expressions) {
            work = e.coords;  // extraction rewrites its input
            int32_t height = 0;
            int32_t width = 0;
            inktex::TrajectoryFeatureMap map = inktex::extract_trajectory_features(
                work, static_cast<int64_t>(work.size()), height, width);
            benchmark::DoNotOptimize(map.data());
            cells += static_cast<int64_t>(map.size());
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    const double n_expressions = static_cast<double>(expressions.size());
    const auto per = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["per_expression"] = benchmark::Counter(n_expressions * iterations, per);
    state.counters["per_1k_points"] =
        benchmark::Counter(static_cast<double>(points) / 1000.0 * iterations, per);
    state.counters["points_per_expression"] = static_cast<double>(points) / n_expressions;
    state.counters["map_values_per_expression"] =
        static_cast<double>(cells) / (n_expressions * iterations);
}
BENCHMARK(BM_ExtractTrajectoryFeatures)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
