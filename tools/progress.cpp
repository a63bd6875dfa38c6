/*
 * Reports how far a run has come, as a bar redrawn in place or as timed lines, and keeps printed
 * lines from colliding with the bar. The constructor picks at most one of the two modes, and a
 * total of 0 or 1 picks neither. Each printed line clears the bar, writes, and draws it again,
 * until finish() switches both modes off.
 */
#include "tools/progress.h"

#include <utility>

#include <unistd.h>

namespace inktex::tool {

namespace {
constexpr int kBarWidth = 40;

Progress::Output tool_output() {
    Progress::Output output;
    output.terminal = isatty(STDERR_FILENO) == 1;
    return output;
}
}  // namespace

Progress::Progress(std::size_t total) : Progress(total, tool_output()) {}

Progress::Progress(std::size_t total, Output output)
    : total_(total),
      output_(std::move(output)),
      bar_(total > 1 && output_.terminal),
      periodic_(total > 1 && !output_.terminal),
      start_(output_.now()),
      next_report_(start_ + output_.every) {
    if (bar_) draw();
}

// Harmless after an explicit finish(): with bar_ already false nothing is written.
Progress::~Progress() { finish(); }

void Progress::step() {
    ++done_;
    if (bar_) draw();
    if (!periodic_) return;
    const auto now = output_.now();
    if (now < next_report_) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    std::fprintf(output_.messages, "inktex: %zu/%zu done, %lld s\n", done_, total_,
                 static_cast<long long>(seconds));
    std::fflush(output_.messages);
    // From now, not from the missed deadline: a slow input gives one line, not a burst.
    next_report_ = now + output_.every;
}

void Progress::result(const std::string& line) { print(output_.results, line); }

void Progress::message(const std::string& line) { print(output_.messages, line); }

void Progress::finish() {
    // Must come before bar_ is reset, since clear() does nothing without a bar.
    clear();
    bar_ = false;
    periodic_ = false;
}

void Progress::print(std::FILE* stream, const std::string& line) {
    // Both streams may be the same terminal: the bar's line must be empty before the text.
    clear();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    if (bar_) draw();
}

void Progress::draw() {
    // Multiplying first keeps the integer division useful: 3 of 8 gives 40 * 3 / 8 = 15 marks,
    // whereas 3 / 8 would be 0.
    const int filled = total_ == 0 ? kBarWidth : static_cast<int>(kBarWidth * done_ / total_);
    std::fprintf(output_.messages, "\r[%-*s] %zu/%zu", kBarWidth,
                 std::string(filled, '#').c_str(), done_, total_);
    std::fflush(output_.messages);
}

void Progress::clear() {
    if (!bar_) return;
    std::fprintf(output_.messages, "\r\033[K");
    std::fflush(output_.messages);
}

}  // namespace inktex::tool
