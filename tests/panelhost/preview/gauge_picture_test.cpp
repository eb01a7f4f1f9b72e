// The real gauges drawn through the preview layer, read back as pixels: needles point where the
// calibration tables say, their black shank leaves the dial untouched, and both needles lie over
// the dial whichever shape the element tree has.
#include "gauge_drive.h"
#include "gauge_pixels.h"
#include "module_builds.h"
#include "preview/live_gauge.h"
#include "render/frame.h"

#include <gtest/gtest.h>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

class GaugePicture : public ::testing::TestWithParam<ModuleBuild> {
protected:
    // The gauge with every needle settled at `values` (one per needle, in tree order), and the
    // same frame with the dial alone.
    struct Frames {
        render::RgbaImage gauge, dial;
    };
    Frames settledAt(preview::LiveGauge& live, const std::vector<double>& values) {
        const auto needles = fixtures::needlesOf(live.elementTree());
        for (size_t i = 0; i < needles.size(); ++i) {
            live.setVariables(
                fixtures::variablesShowing(fixtures::fieldsOf(needles[i]).variableId, values[i]));
        }
        live.update(0);
        live.settle();
        render::Scene scene = live.scene();
        Frames frames{render::renderScene(scene), {}};
        scene.elements.clear();
        frames.dial = render::renderScene(scene);
        return frames;
    }
};

// For each row of the tables (entry i of every needle's table at once), the value routine
// returns the entry's value exactly, and the needle drawn points from the pivot toward the
// entry's point: its axis passes within a pixel of the point's line at the tip's reach of 89
// pixels, and its farthest pixel lies there, no farther off the line than the tip's own half
// width (1 pixel) and half a pixel of rounding.
TEST_P(GaugePicture, NeedleTipPointsAtEachCalibrationPoint) {
    preview::LiveGauge live(fixtures::moduleImage(GetParam()));
    const auto needles = fixtures::needlesOf(live.elementTree());
    ASSERT_EQ(needles.size(), 2u);
    const size_t entries = fixtures::fieldsOf(needles[0]).calibration.size();
    for (size_t entry = 0; entry < entries; ++entry) {
        std::vector<double> values;
        for (const ElementRecord& needle : needles) {
            values.push_back(fixtures::fieldsOf(needle).calibration.at(entry).dialValue);
        }
        const Frames frames = settledAt(live, values);
        for (size_t n = 0; n < needles.size(); ++n) {
            const CalibrationPoint& target = fixtures::fieldsOf(needles[n]).calibration[entry];
            SCOPED_TRACE("needle " + std::to_string(n) + " (variable " +
                         std::to_string(fixtures::fieldsOf(needles[n]).variableId) + "), entry " +
                         std::to_string(entry + 1) + ", value " + std::to_string(target.dialValue));
            ASSERT_EQ(live.needles().at(n).value, target.dialValue);
            const PixelPoint pivot = needles[n].anchor;
            const double toward = fixtures::bearingToward(pivot, target.point);
            const auto pixels = fixtures::changedPixels(frames.gauge, frames.dial, pivot, toward);
            const auto turn = fixtures::pointerAxisTurn(pixels, pivot, toward);
            ASSERT_TRUE(turn.has_value()) << "no needle drawn toward the point";
            EXPECT_LE(std::abs(89 * std::sin(fixtures::radians(*turn))), 1.0)
                << "axis turned " << *turn << " degrees off the line";
            const auto tip = fixtures::farthest(pixels);
            EXPECT_LE(tip->across, 1.5) << "tip pixel (" << tip->x << ", " << tip->y << ")";
            EXPECT_GE(tip->along, 84.0) << "tip pixel (" << tip->x << ", " << tip->y << ")";
            EXPECT_LE(tip->along, 91.0) << "tip pixel (" << tip->x << ", " << tip->y << ")";
        }
    }
}

// The needle bitmap's left 62 columns are pure black: nothing of the dial under them changes,
// not even the hub, whose own black is not drawn either.
TEST_P(GaugePicture, BlackShankIsNotDrawn) {
    preview::LiveGauge live(fixtures::moduleImage(GetParam()));
    const auto needles = fixtures::needlesOf(live.elementTree());
    const Frames frames =
        settledAt(live, {fixtures::fieldsOf(needles[0]).calibration[2].dialValue,
                         fixtures::fieldsOf(needles[1]).calibration[2].dialValue});
    int shankPixels = 0;
    for (size_t n = 0; n < needles.size(); ++n) {
        const PixelPoint pivot = needles[n].anchor;
        const double shown = live.needles().at(n).shown;
        for (int y = 0; y < frames.gauge.height; ++y) {
            for (int x = 0; x < frames.gauge.width; ++x) {
                const auto offset = fixtures::offsetFrom(pivot, shown, x, y);
                // The shank's columns 0..61, less the filter's reach into column 62.
                if (offset.along >= -1 && offset.along <= 59 && offset.across <= 7) {
                    ++shankPixels;
                    ASSERT_EQ(frames.gauge.at(x, y), frames.dial.at(x, y))
                        << "needle " << n << ", pixel (" << x << ", " << y << ")";
                }
            }
        }
    }
    EXPECT_GT(shankPixels, 2 * 60 * 13);
}

// dualtach hangs both needles below the dial, dualpres chains one below the other; either way
// the scene has the dial and then both needles, and both are drawn over the dial.
TEST_P(GaugePicture, BothNeedlesLieOverTheDial) {
    preview::LiveGauge live(fixtures::moduleImage(GetParam()));
    const auto& tree = live.elementTree();
    const std::vector<int> depths =
        GetParam().gauge == "dualtach" ? std::vector{0, 1, 1} : std::vector{0, 1, 2};
    ASSERT_EQ(tree.size(), depths.size());
    for (size_t i = 0; i < tree.size(); ++i) {
        EXPECT_EQ(tree[i].depth, depths[i]) << "element " << i;
    }
    const auto needles = fixtures::needlesOf(tree);
    const Frames frames =
        settledAt(live, {fixtures::fieldsOf(needles[0]).calibration[3].dialValue,
                         fixtures::fieldsOf(needles[1]).calibration[3].dialValue});
    const render::Scene scene = live.scene();
    ASSERT_EQ(scene.elements.size(), 2u);
    for (size_t n = 0; n < needles.size(); ++n) {
        ASSERT_TRUE(std::holds_alternative<render::Needle>(scene.elements[n]));
        const PixelPoint pivot = needles[n].anchor;
        const double shown = live.needles().at(n).shown;
        int opaqueNeedlePixels = 0;
        for (const auto& p : fixtures::changedPixels(frames.gauge, frames.dial, pivot, shown, 5)) {
            opaqueNeedlePixels +=
                p.along > 65 && p.along < 85 && frames.gauge.at(p.x, p.y).a == 255;
        }
        EXPECT_GT(opaqueNeedlePixels, 40) << "needle " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, GaugePicture, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
