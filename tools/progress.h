#pragma once
// Progress of a run over many inputs, on standard error. On a terminal a one-line bar, cleared
// around every result line and message so that the results read cleanly; elsewhere (a log, a
// pipe) a short line every few seconds, and nothing for a run that ends within them.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace inktex::tool {

class Progress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Where and how it is shown; the defaults are the tool's.
    struct Output {
        std::FILE* results = stdout;
        std::FILE* messages = stderr;
        bool terminal = false;  // draw the bar; otherwise the periodic lines
        std::chrono::steady_clock::duration every = std::chrono::seconds(5);
        Clock now = std::chrono::steady_clock::now;
    };

    // Standard output and error, the bar when standard error is a terminal.
    explicit Progress(std::size_t total);
    Progress(std::size_t total, Output output);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void step();
    // A result line (the newline is added) on the results stream.
    void result(const std::string& line);
    // A diagnostic line on the messages stream.
    void message(const std::string& line);
    // Clears the bar for good, before output that follows the run.
    void finish();

private:
    void print(std::FILE* stream, const std::string& line);
    void draw();
    void clear();

    std::size_t total_;
    std::size_t done_ = 0;
    Output output_;
    bool bar_;
    bool periodic_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_report_;
};

}  // namespace inktex::tool
