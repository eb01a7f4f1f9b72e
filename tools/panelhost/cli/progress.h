// Progress of a long run, for a person at a terminal: "frame 1200 of 18000, 6%, about 3 min 20 s
// left", rewritten in place. Nothing is written when the stream is not a terminal, so logs and
// pipes get only the command's result.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace panelhost::cli {

// The line for `done` of `total` frames after `elapsedSeconds`; the time left is estimated from
// the pace so far, once there is one.
std::string progressText(int done, int total, double elapsedSeconds);

class ProgressDisplay {
public:
    // Shows progress on `stream` if it is a terminal, at most four times a second.
    explicit ProgressDisplay(int total, std::FILE* stream = stderr);
    ~ProgressDisplay(); // clears the line, so that what follows starts on a clean one
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void framesDone(int done);
    // Blanks the line shown, so that what is printed next starts on a clean one.
    void clear();

private:
    using Clock = std::chrono::steady_clock;

    std::FILE* stream_;
    bool terminal_;
    int total_;
    Clock::time_point start_;
    Clock::time_point lastShown_{};
    bool shown_ = false;
    size_t width_ = 0; // of the line on screen, to blank what a shorter one leaves
};

} // namespace panelhost::cli
