#pragma once
// Scoring recognitions against truth the way handwritten-math results are reported:
// expression rate (all tokens right) and the rates within 1 and 2 token errors.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace inktex::tool {

// Levenshtein distance over tokens (insertions, deletions, substitutions, each 1).
std::size_t token_edit_distance(const std::vector<std::string>& a,
                                const std::vector<std::string>& b);

// The p-th percentile (0..100) by nearest rank: the smallest value with at least p % of the
// values at or below it. 0 for no values.
double percentile(std::vector<double> values, double p);

struct Tally {
    std::size_t expressions = 0;  // files with a truth that were scored
    std::size_t exact = 0;
    std::size_t within1 = 0;
    std::size_t within2 = 0;
    std::size_t not_recognised = 0;  // diagnostic answers and unreadable files; wrong at every level
    std::vector<double> milliseconds;  // time in the library, per recognised-or-diagnosed file

    // `distance` of a recognised expression; a diagnostic answer passes recognised = false.
    void add(bool recognised, std::size_t distance, double ms);
    double rate(std::size_t count) const;
    double mean_milliseconds() const;
};

// Totals and one tally per folder, in folder order.
struct EvalSummary {
    Tally all;
    std::map<std::string, Tally> folders;

    void add(const std::string& folder, bool recognised, std::size_t distance, double ms);
    // A fixed-width table, one line per folder and a last line for all.
    std::string table() const;
};

}  // namespace inktex::tool
