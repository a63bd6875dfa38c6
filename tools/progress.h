#pragma once
// A one-line progress bar on standard error, drawn only when it is a terminal and there is
// more than one input, so that logs and pipes stay clean.

#include <cstddef>
#include <string>

namespace inktex::tool {

class Progress {
public:
    explicit Progress(std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void step();
    // A diagnostic line on standard error that does not tear the bar.
    void message(const std::string& line);

private:
    void draw();
    void clear();

    std::size_t total_;
    std::size_t done_ = 0;
    bool enabled_;
};

}  // namespace inktex::tool
