/*
 * Formats a progress line and writes it to a terminal in place. progressText gives the percentage
 * and an estimate of the time left. ProgressDisplay writes only when its stream is a terminal, at
 * most every 250 ms, returning to the line start with "\r" each time. It remembers the widest line
 * shown so that shorter lines and clear() blank out what is left over; the destructor calls
 * clear().
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace panelhost::cli {

namespace {

std::string duration(double seconds) {
    // Rounds up, and past an hour rounds up to whole minutes: 3601 s gives 61 minutes, "1 h 1
    // min".
    const long whole = std::lround(std::ceil(seconds));
    if (whole < 60) {
        return std::to_string(whole) + " s";
    }
    if (whole < 3600) {
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    }
    const long minutes = (whole + 59) / 60;
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

} // namespace

std::string progressText(int done, int total, double elapsedSeconds) {
    // 100LL keeps 100 * done from overflowing int; a total of zero counts as 100%.
    const int percent = total > 0 ? static_cast<int>(100LL * done / total) : 100;
    std::string text = "frame " + std::to_string(done) + " of " + std::to_string(total) + ", " +
                       std::to_string(percent) + "%";
    if (done > 0 && done < total && elapsedSeconds > 0) {
        // Pace so far times frames left: 60 s for 1200 frames with 16800 left gives 840 s, "14 min
        // 0 s".
        text += ", about " + duration(elapsedSeconds / done * (total - done)) + " left";
    }
    return text;
}

ProgressDisplay::ProgressDisplay(int total, std::FILE* stream)
    : stream_(stream), terminal_(isatty(fileno(stream)) == 1), total_(total), start_(Clock::now()) {
}

ProgressDisplay::~ProgressDisplay() {
    clear();
}

void ProgressDisplay::clear() {
    if (width_ > 0) {
        std::fprintf(stream_, "\r%*s\r", static_cast<int>(width_), "");
        std::fflush(stream_);
        width_ = 0;
    }
}

void ProgressDisplay::framesDone(int done) {
    if (!terminal_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // The first call always shows.
    if (shown_ && now - lastShown_ < std::chrono::milliseconds(250)) {
        return;
    }
    shown_ = true;
    lastShown_ = now;
    const std::string text =
        progressText(done, total_, std::chrono::duration<double>(now - start_).count());
    const size_t blank = width_ > text.size() ? width_ - text.size() : 0;
    std::fprintf(stream_, "\r%s%*s", text.c_str(), static_cast<int>(blank), "");
    std::fflush(stream_);
    width_ = std::max(width_, text.size());
}

} // namespace panelhost::cli
