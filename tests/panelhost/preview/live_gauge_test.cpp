// A gauge kept running for pictures: needles turn from rest at their rate limit, the mouse
// overlay shows what the host's tooltips are, and a gauge that cannot be drawn says why.
#include "gauge_drive.h"
#include "gauge_pixels.h"
#include "module_builds.h"
#include "preview/gauge_picture.h"
#include "preview/live_gauge.h"
#include "preview/preview_error.h"
#include "preview/scenario_animation.h"
#include "render/frame.h"
#include "render/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

class LiveGaugeTest : public ::testing::TestWithParam<ModuleBuild> {};

// Lower stop to upper stop at once: 0.1 s later each needle has turned 36 degrees (360 per
// second) from its rest at the lower stop's point toward the upper stop, and is drawn there.
TEST_P(LiveGaugeTest, LargeJumpTurnsAtMostThirtySixDegreesInATenthOfASecond) {
    preview::LiveGauge live(fixtures::moduleImage(GetParam()));
    const auto needles = fixtures::needlesOf(live.elementTree());
    std::vector<double> expected;
    for (const ElementRecord& needle : needles) {
        const auto& table = fixtures::fieldsOf(needle).calibration;
        const bool rising = table.back().dialValue > table.front().dialValue;
        const CalibrationPoint& lower = rising ? table.front() : table.back();
        const CalibrationPoint& upper = rising ? table.back() : table.front();
        live.setVariables(
            fixtures::variablesShowing(fixtures::fieldsOf(needle).variableId, upper.dialValue));
        const double rest = fixtures::bearingToward(needle.anchor, lower.point);
        const double stop = fixtures::bearingToward(needle.anchor, upper.point);
        // Toward the stop the short way: tables span well under 180 degrees.
        const double way = std::remainder(stop - rest, 360.0) > 0 ? 1 : -1;
        expected.push_back(std::fmod(rest + way * 36 + 360, 360));
    }
    const render::RgbaImage dial = [&] {
        render::Scene scene = live.scene();
        scene.elements.clear();
        return render::renderScene(scene);
    }();
    live.update(0.1);
    const render::RgbaImage gauge = render::renderScene(live.scene());

    for (size_t n = 0; n < needles.size(); ++n) {
        SCOPED_TRACE("needle " + std::to_string(n));
        EXPECT_NEAR(live.needles().at(n).shown, expected[n], 1e-9);
        EXPECT_NE(live.needles().at(n).shown, live.needles().at(n).direction);
        // The drawn pointer's axis lies on the expected bearing.
        const auto turn = fixtures::pointerAxisTurn(
            fixtures::changedPixels(gauge, dial, needles[n].anchor, expected[n], 10),
            needles[n].anchor, expected[n]);
        ASSERT_TRUE(turn.has_value()) << "no pointer drawn near the expected bearing";
        EXPECT_NEAR(*turn, 0, 1.0) << "degrees between the drawn needle and the expected bearing";
    }
}

// A gauge whose emulator is renewed every few updates runs on exactly as one never renewed: the
// module's memory, its registers and the needles carry over.
TEST_P(LiveGaugeTest, RenewedEmulatorCarriesTheGaugeOnUnchanged) {
    const PeImage image = fixtures::moduleImage(GetParam());
    preview::LiveGauge kept(image), renewed(image);
    const auto needles = fixtures::needlesOf(kept.elementTree());
    for (int update = 0; update < 120; ++update) {
        // Each needle swings between its stops every 20 updates.
        std::map<uint32_t, double> variables;
        for (const ElementRecord& needle : needles) {
            const auto& table = fixtures::fieldsOf(needle).calibration;
            const double value =
                (update / 20) % 2 ? table.back().dialValue : table.front().dialValue;
            for (const auto& [id, raw] :
                 fixtures::variablesShowing(fixtures::fieldsOf(needle).variableId, value)) {
                variables[id] = raw;
            }
        }
        kept.setVariables(variables);
        renewed.setVariables(variables);
        if (update % 7 == 3) {
            renewed.host().cpu().renew();
        }
        kept.update(1.0 / 18);
        renewed.update(1.0 / 18);
        ASSERT_EQ(kept.needles().size(), renewed.needles().size());
        for (size_t n = 0; n < kept.needles().size(); ++n) {
            SCOPED_TRACE("update " + std::to_string(update) + ", needle " + std::to_string(n));
            EXPECT_EQ(kept.needles()[n].value, renewed.needles()[n].value);
            EXPECT_EQ(kept.needles()[n].direction, renewed.needles()[n].direction);
            EXPECT_EQ(kept.needles()[n].shown, renewed.needles()[n].shown);
        }
    }
    // The module's memory, every byte of its image and of the host's data, is the same.
    const uint32_t base = kept.host().base();
    ASSERT_EQ(base, renewed.host().base());
    const uint32_t size = image.imageSize();
    EXPECT_EQ(kept.host().cpu().read(base, size), renewed.host().cpu().read(base, size));
    EXPECT_EQ(kept.host().cpu().read(hostmemory::Data, hostmemory::DataSize),
              renewed.host().cpu().read(hostmemory::Data, hostmemory::DataSize));
}

// The preview draws each needle where the host shows it: after any sequence of updates, and
// after settling, the bearings the preview reports are the host's, the ones `values` prints.
TEST_P(LiveGaugeTest, ShowsTheNeedlesWhereTheHostShowsThem) {
    const std::vector<double> sequences[] = {
        {1.0 / 18, 1.0 / 18, 1.0 / 18},
        {0.0},
        {0.5},
        {0.01, 0.3, 0.02},
    };
    for (const std::vector<double>& seconds : sequences) {
        preview::LiveGauge live(fixtures::moduleImage(GetParam()));
        for (const ElementRecord& needle : fixtures::needlesOf(live.elementTree())) {
            const auto& table = fixtures::fieldsOf(needle).calibration;
            live.setVariables(
                fixtures::variablesShowing(fixtures::fieldsOf(needle).variableId,
                                           (table.front().dialValue + table.back().dialValue) / 2));
        }
        const auto agree = [&](const std::string& when) {
            const std::vector<NeedleView>& views = live.host().needleViews();
            ASSERT_EQ(live.needles().size(), views.size()) << when;
            for (size_t n = 0; n < views.size(); ++n) {
                EXPECT_EQ(live.needles()[n].shown, views[n].shown) << when << ", needle " << n;
                EXPECT_EQ(live.needles()[n].direction, views[n].direction) << when;
            }
        };
        for (size_t i = 0; i < seconds.size(); ++i) {
            live.update(seconds[i]);
            agree("update " + std::to_string(i + 1) + " of " + std::to_string(seconds[i]) + " s");
        }
        live.settle();
        agree("settled");
    }
}

// Every point of the frame and a margin around it: the innermost rectangle of the mouse overlay
// that names a tooltip names the one the host shows there. The outermost rectangle is as large
// as the dial, 302 x 302.
TEST_P(LiveGaugeTest, MouseOverlayNamesTheTooltipTheHostShows) {
    preview::LiveGauge live(fixtures::moduleImage(GetParam()));
    const render::Overlay overlay = live.overlay({preview::OverlayKind::Mouse});
    ASSERT_FALSE(overlay.regions.empty());
    EXPECT_EQ(overlay.regions.front().width, 302);
    EXPECT_EQ(overlay.regions.front().height, 302);
    const auto overlayTooltip = [&](int x, int y) {
        uint32_t tooltip = 0;
        for (const render::MouseRegion& r : overlay.regions) { // outermost first
            unsigned id = 0;
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height &&
                std::sscanf(r.label.c_str(), "tooltip 0x%x", &id) == 1) {
                tooltip = id;
            }
        }
        return tooltip;
    };
    int shown = 0;
    for (int y = -20; y < 330; y += 7) {
        for (int x = -20; x < 330; x += 7) {
            const uint32_t host = live.host().tooltipAt(x, y);
            EXPECT_EQ(overlayTooltip(x, y), host) << "at (" << x << ", " << y << ")";
            shown += host != 0;
        }
    }
    EXPECT_GT(shown, 1000); // the dial is covered, not only its corner
    EXPECT_EQ(live.host().tooltipAt(150, 150), GetParam().gauge == "dualtach" ? 0xA020u : 0xA021u);
}

INSTANTIATE_TEST_SUITE_P(Modules, LiveGaugeTest, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

// Trees the panel cannot draw, and bitmaps the module does not have, are errors that say so.
TEST(GaugePictureFaults, NamedInTheError) {
    const ModuleBuild build = fixtures::moduleBuilds({"dualtach"}).at(0);
    const PeImage& image = fixtures::moduleImage(build);
    preview::ModuleBitmaps bitmaps(image);
    ElementRecord dial{.address = 0x1000, .kind = 0, .bitmapId = 4096};
    ElementRecord needle{.address = 0x2000, .depth = 1, .kind = 1, .bitmapId = 8192};
    needle.needle = NeedleFields{};
    ElementRecord strayBitmap = dial;
    strayBitmap.bitmapId = 4097;
    const struct {
        const char* name;
        std::vector<ElementRecord> tree;
        preview::NeedleBearings bearings;
        std::string message;
    } cases[] = {
        {"no elements", {}, {}, "no dial"},
        {"a needle at the root", {needle}, {{0x2000, 0}}, "no dial"},
        {"a needle without a bearing", {dial, needle}, {}, "needle at 0x00002000 has no bearing"},
        {"a missing bitmap", {strayBitmap}, {}, "no bitmap resource 4097"},
    };
    for (const auto& c : cases) {
        try {
            preview::sceneOf(c.tree, bitmaps, c.bearings);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const preview::PreviewError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

// An animation runs to the scenario's last line and a second more, but never past the longest
// scenario, so any scenario fits the frame limit at the highest frame rate.
TEST(AnimationLength, FollowsTheScenarioWithinTheLongestAllowed) {
    const std::vector<dialvalue::ScenarioEvent> shortOne = {{0, 154, 9600, 1},
                                                            {2.5, 135, 16384, 2}};
    const std::vector<dialvalue::ScenarioEvent> longest = {{0, 154, 9600, 1}, {600, 135, 16384, 2}};
    EXPECT_EQ(preview::defaultAnimationSeconds(shortOne), 3.5);
    EXPECT_EQ(preview::defaultAnimationSeconds(longest), 600);
    EXPECT_EQ(preview::frameCountFor(600, 50), 30000);
    EXPECT_EQ(preview::frameCountFor(0.01, 30), 1);
    EXPECT_EQ(preview::frameCountFor(std::nan(""), 30), 1);
}

} // namespace
} // namespace panelhost
