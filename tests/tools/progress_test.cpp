// The progress display beside the results: a terminal must show clean result lines, a log a
// line every few seconds of a long run and nothing of a short one.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/progress.h"

namespace {

using inktex::tool::Progress;
using namespace std::chrono_literals;

// Everything written to a stream so far.
std::string contents(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, got);
    }
    return text;
}

// The lines a terminal shows for the bytes: \r returns to the start of the line, ESC [ K
// erases from there to its end, other bytes overwrite.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            column = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            i += 2;
        } else if (bytes[i] == '\n') {
            lines.push_back(line);
            line.clear();
            column = 0;
        } else {
            if (column < line.size()) line[column] = bytes[i];
            else line.push_back(bytes[i]);
            ++column;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    Progress::Clock clock() {
        return [this] { return now; };
    }
};

TEST(Progress, ATerminalShowsResultLinesWithoutTheBarAndTheBarGoneAtTheEnd) {
    // Results and bar on one stream, as on a terminal where both go to the same screen.
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    {
        Progress progress(3, {terminal, terminal, true});
        progress.result("a.inkml\tx");
        progress.step();
        progress.message("inktex: b.inkml: Too Little");
        progress.step();
        progress.result("c.inkml\ty");
        progress.step();
        EXPECT_EQ(screen(contents(terminal)).back().rfind("[", 0), 0u) << "the bar is drawn";
        progress.finish();
        std::fputs("table\n", terminal);
    }
    EXPECT_EQ(screen(contents(terminal)),
              (std::vector<std::string>{"a.inkml\tx", "inktex: b.inkml: Too Little",
                                        "c.inkml\ty", "table"}));
    std::fclose(terminal);
}

TEST(Progress, ALogGetsALineEveryFewSecondsOfALongRunOnly) {
    std::FILE* results = std::tmpfile();
    std::FILE* log = std::tmpfile();
    ASSERT_NE(results, nullptr);
    ASSERT_NE(log, nullptr);
    FakeClock time;
    {
        Progress progress(10, {results, log, false, 5s, time.clock()});
        for (int i = 0; i < 3; ++i) {
            time.now += 1s;
            progress.step();
        }
        EXPECT_EQ(contents(log), "") << "within the first seconds";
        time.now += 3s;
        progress.step();  // 4 done at 6 s
        time.now += 1s;
        progress.step();  // 5 at 7 s: the next is due 5 s after the last
        time.now += 30s;
        progress.step();  // one line after a long pause, not one per missed interval
        progress.result("r.inkml\tx");
    }
    EXPECT_EQ(contents(log), "inktex: 4/10 done, 6 s\ninktex: 6/10 done, 37 s\n");
    EXPECT_EQ(contents(results), "r.inkml\tx\n") << "no bar codes in a log";
    std::fclose(results);
    std::fclose(log);
}

TEST(Progress, OneInputShowsNoProgress) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    FakeClock time;
    for (const bool terminal : {true, false}) {
        Progress progress(1, {out, out, terminal, 5s, time.clock()});
        time.now += 60s;
        progress.step();
        progress.result("only.inkml\tx");
    }
    EXPECT_EQ(contents(out), "only.inkml\tx\nonly.inkml\tx\n");
    std::fclose(out);
}

}  // namespace
