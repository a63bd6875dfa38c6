/*
 * Scores recognition results and prints them as a text table. Each outcome goes into the tally of
 * its folder and into an overall one, as counters by edit distance plus a list of times. Rates,
 * means and percentiles are computed from these when the table is built, so results can be added
 * in any order.
 */
#include "tools/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace inktex::tool {

// Counts the fewest token insertions, deletions and substitutions that turn a into b. For x + y
// against x - y it is 1. After pass i, row[j] holds the distance between the first i tokens of a
// and the first j of b.
std::size_t token_edit_distance(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
    // One row of the dynamic programme at a time.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, because the next column needs it as its
            // diagonal.
            const std::size_t above = row[j];
            const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Nearest-rank percentile, so the result is a measured value, not an interpolated one. For ten
// values, p 50 gives rank 5, index 4, and p 95 rounds 9.5 up to rank 10, the largest. The by-value
// parameter keeps the caller's order intact.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    // At p 0 the rank is 0, and subtracting 1 from it unsigned would wrap around.
    const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

// A failed expression still counts towards the total and the times, but its distance is ignored.
// The thresholds are cumulative: distance 0 raises all three counters, distance 2 just the last.
void Tally::add(bool recognised, std::size_t distance, double ms) {
    ++expressions;
    milliseconds.push_back(ms);
    if (!recognised) {
        ++not_recognised;
        return;
    }
    if (distance == 0) ++exact;
    if (distance <= 1) ++within1;
    if (distance <= 2) ++within2;
}

double Tally::rate(std::size_t count) const {
    return expressions == 0 ? 0.0
                            : 100.0 * static_cast<double>(count) / static_cast<double>(expressions);
}

double Tally::mean_milliseconds() const {
    if (milliseconds.empty()) return 0.0;
    return std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0) /
           static_cast<double>(milliseconds.size());
}

void EvalSummary::add(const std::string& folder, bool recognised, std::size_t distance,
                      double ms) {
    all.add(recognised, distance, ms);
    folders[folder].add(recognised, distance, ms);
}

namespace {

std::string line(int width, const std::string& name, const Tally& t) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%-*s %7zu %7.2f %7.2f %7.2f %7zu %9.1f %9.1f %9.1f\n",
                  width, name.c_str(), t.expressions, t.rate(t.exact), t.rate(t.within1),
                  t.rate(t.within2), t.not_recognised, t.mean_milliseconds(),
                  percentile(t.milliseconds, 50.0), percentile(t.milliseconds, 95.0));
    return buffer;
}

}  // namespace

std::string EvalSummary::table() const {
    // Starts at the length of the heading "folder"; the cap leaves room for the figures in the
    // fixed line buffers.
    int width = 6;
    for (const auto& entry : folders) width = std::max(width, static_cast<int>(entry.first.size()));
    width = std::min(width, 200);
    char header[512];
    std::snprintf(header, sizeof header, "%-*s %7s %7s %7s %7s %7s %9s %9s %9s\n", width, "folder",
                  "exprs", "exact%", "<=1%", "<=2%", "failed", "mean_ms", "p50_ms", "p95_ms");
    std::string text = header;
    for (const auto& [name, tally] : folders) text += line(width, name, tally);
    text += line(width, "all", all);
    return text;
}

}  // namespace inktex::tool
