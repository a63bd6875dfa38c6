// The same ink in other units, through m_inference: each listed expression is scaled so that it
// is H units tall and sent as a C host would send it, once as it is ("raw", the library
// truncates it) and once after inktex_fit_units ("fit"). One line per file and height:
//
//   file  height  raw_exact  fit_exact  raw_answer  fit_answer
//
// With --factors, the ink goes through inktex_fit_units and is then scaled by each factor, as a
// host sends ink at that many times the tool's unit (the range a host may keep without the
// helper): one line per file and factor,
//
//   file  xFACTOR  exact  answer
//
// exact compares normalize_latex of the answer with that of the file's truth, as inktex eval
// does. bench/units_rate.py picks the files, runs shards in parallel and makes the table.
//
//   units_rate [--model F --dict F] [--heights 50,150,... | --factors 0.5,1,...] [--shard K/N] LIST
//
// LIST holds one ink file a line.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ink/ink.h"
#include "ink/latex_tokens.h"
#include "inktex.h"

namespace {

// Host records of the ink moved to the origin and scaled so that it is `height` units tall (as
// wide when it has no height), in float as a host holds them.
std::vector<InkPoint> host_records(const inktex::ink::Ink& ink, double height) {
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const auto& stroke : ink.strokes) {
        for (const auto& p : stroke) {
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
    }
    const double extent = max_y > min_y ? max_y - min_y : max_x - min_x;
    const double scale = extent > 0.0 ? height / extent : 1.0;
    std::vector<InkPoint> records;
    for (const auto& stroke : ink.strokes) {
        for (const auto& p : stroke) {
            InkPoint r{};
            r.x = static_cast<float>((p[0] - min_x) * scale);
            r.y = static_cast<float>((p[1] - min_y) * scale);
            records.push_back(r);
        }
        InkPoint end{};
        end.x = INKTEX_STROKE_END_X;
        end.y = INKTEX_STROKE_END_Y;
        records.push_back(end);
    }
    return records;
}

// The fitted records scaled by `factor`, markers (as the library reads them) untouched.
std::vector<InkPoint> scaled(std::vector<InkPoint> records, double factor) {
    for (int32_t i = 0; i < static_cast<int32_t>(records.size()); ++i) {
        double x = 0.0, y = 0.0;
        if (inktex_units_read_records_(records.data(), i, &x, &y) != INKTEX_UNITS_INK_) continue;
        records[i].x = static_cast<float>(x * factor);
        records[i].y = static_cast<float>(y * factor);
    }
    return records;
}

std::vector<double> numbers(const char* list) {
    std::vector<double> out;
    std::stringstream in(list);
    for (std::string v; std::getline(in, v, ',');) out.push_back(std::atof(v.c_str()));
    return out;
}

std::string recognize(const std::vector<InkPoint>& records) {
    return m_inference(records.data(), static_cast<int32_t>(records.size()));
}

// Tabs and line breaks would break the line format.
std::string flat(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return text;
}

int usage() {
    std::fputs("usage: units_rate [--model F --dict F] [--heights 50,150,... | --factors 0.5,1,...] "
               "[--shard K/N] LIST\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model = INKTEX_SOURCE_DIR "/models/inktex.pt";
    std::string dict = INKTEX_SOURCE_DIR "/models/inktex.dict";
    std::vector<double> heights = {50, 150, 600, 2400, 7500};
    std::vector<double> factors;
    long shard = 0, shards = 1;
    std::string list;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--model") {
            model = argv[++i];
        } else if (i + 1 < argc && arg == "--dict") {
            dict = argv[++i];
        } else if (i + 1 < argc && arg == "--heights") {
            heights = numbers(argv[++i]);
        } else if (i + 1 < argc && arg == "--factors") {
            factors = numbers(argv[++i]);
        } else if (i + 1 < argc && arg == "--shard") {
            if (std::sscanf(argv[++i], "%ld/%ld", &shard, &shards) != 2 || shards < 1) return usage();
        } else if (list.empty() && arg[0] != '-') {
            list = arg;
        } else {
            return usage();
        }
    }
    if (list.empty() || heights.empty()) return usage();
    if (init(dict.c_str(), model.c_str()) != 1) {
        std::fprintf(stderr, "units_rate: cannot load %s and %s\n", model.c_str(), dict.c_str());
        return 1;
    }
    std::ifstream files(list);
    long index = 0;
    for (std::string file; std::getline(files, file); ++index) {
        if (file.empty() || index % shards != shard) continue;
        const inktex::ink::Ink ink = inktex::ink::read_ink_file(file);
        const std::string truth = inktex::ink::normalize_latex(ink.truth.value_or(""));
        if (!factors.empty()) {
            std::vector<InkPoint> fitted = host_records(ink, 600.0);
            inktex_fit_units(fitted.data(), static_cast<int32_t>(fitted.size()));
            for (const double factor : factors) {
                const std::string answer = recognize(scaled(fitted, factor));
                std::printf("%s\tx%g\t%d\t%s\n", file.c_str(), factor,
                            inktex::ink::normalize_latex(answer) == truth, flat(answer).c_str());
                std::fflush(stdout);
            }
            continue;
        }
        for (const double height : heights) {
            std::vector<InkPoint> records = host_records(ink, height);
            const std::string raw = recognize(records);
            inktex_fit_units(records.data(), static_cast<int32_t>(records.size()));
            const std::string fit = recognize(records);
            std::printf("%s\t%g\t%d\t%d\t%s\t%s\n", file.c_str(), height,
                        inktex::ink::normalize_latex(raw) == truth, inktex::ink::normalize_latex(fit) == truth,
                        flat(raw).c_str(), flat(fit).c_str());
            std::fflush(stdout);
        }
    }
    release();
    return 0;
}
