// The progress line of long runs: what it says at each stage of a run.
#include "cli/progress.h"

#include <gtest/gtest.h>

namespace panelhost::cli {
namespace {

TEST(Progress, SaysFramesPercentAndTimeLeft) {
    const struct {
        int done, total;
        double elapsed;
        const char* text;
    } cases[] = {
        // No pace yet, so no estimate.
        {0, 18000, 0.0, "frame 0 of 18000, 0%"},
        {0, 18000, 3.0, "frame 0 of 18000, 0%"},
        // Percent is rounded down: 100% only once every frame is drawn.
        {1, 3, 1.0, "frame 1 of 3, 33%, about 2 s left"},
        {179, 180, 17.9, "frame 179 of 180, 99%, about 1 s left"},
        {180, 180, 18.0, "frame 180 of 180, 100%"},
        // Time left is rounded up, in seconds, minutes and seconds, or hours and minutes.
        {10, 100, 4.05, "frame 10 of 100, 10%, about 37 s left"},
        {1200, 18000, 14.3, "frame 1200 of 18000, 6%, about 3 min 21 s left"},
        {100, 18000, 20.0, "frame 100 of 18000, 0%, about 59 min 40 s left"},
        {1000, 144000, 25.0, "frame 1000 of 144000, 0%, about 59 min 35 s left"},
        {10, 144000, 1.0, "frame 10 of 144000, 0%, about 4 h 0 min left"},
        {1, 18000, 0.9, "frame 1 of 18000, 0%, about 4 h 30 min left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressText(c.done, c.total, c.elapsed), c.text)
            << c.done << " of " << c.total << " after " << c.elapsed << " s";
    }
}

} // namespace
} // namespace panelhost::cli
