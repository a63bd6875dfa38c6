#include "tools/progress.h"

#include <cstdio>

#include <unistd.h>

namespace inktex::tool {

namespace {
constexpr int kBarWidth = 40;
}

Progress::Progress(std::size_t total) : total_(total), enabled_(total > 1 && isatty(STDERR_FILENO)) {
    if (enabled_) draw();
}

Progress::~Progress() { clear(); }

void Progress::step() {
    ++done_;
    if (enabled_) draw();
}

void Progress::message(const std::string& line) {
    clear();
    std::fprintf(stderr, "%s\n", line.c_str());
    if (enabled_) draw();
}

void Progress::draw() {
    const int filled = total_ == 0 ? kBarWidth
                                   : static_cast<int>(kBarWidth * done_ / total_);
    std::fprintf(stderr, "\r[%-*s] %zu/%zu", kBarWidth, std::string(filled, '#').c_str(), done_,
                 total_);
    std::fflush(stderr);
}

void Progress::clear() {
    if (!enabled_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

}  // namespace inktex::tool
