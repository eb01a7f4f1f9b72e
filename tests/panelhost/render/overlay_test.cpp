// Overlays over a rendered frame: marks, rays and mouse rectangles land where their data says,
// labels are drawn, and the same overlay always gives the same bytes.

#include "render/frame.h"
#include "render/overlay.h"
#include "render/render_error.h"
#include "synthetic_gauge.h"

#include <gtest/gtest.h>

#include <fstream>

namespace panelhost::render {
namespace {

using namespace synthetic;

bool isCyan(const Rgba& p) {
    return p.r < 80 && p.g > 150 && p.b > 150;
}
bool isAmber(const Rgba& p) {
    return p.r > 180 && p.g > 130 && p.b < 80;
}
bool isGreen(const Rgba& p) {
    return p.g > 150 && p.r < 120 && p.b < 120;
}

// Pixels inside [x0, x1) x [y0, y1) that the overlay changed to a colour that passes `test`.
template <class Test>
int countChanged(const RgbaImage& before, const RgbaImage& after, int x0, int y0, int x1, int y1,
                 Test test) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            count += !(after.at(x, y) == before.at(x, y)) && test(after.at(x, y));
        }
    }
    return count;
}

class OverlayOnGauge : public testing::Test {
protected:
    static void SetUpTestSuite() { font = new LabelFont(defaultLabelFontFile()); }
    static void TearDownTestSuite() { delete font; }
    static LabelFont* font;

    Dib dial = makeDial();
    Scene scene{StaticImage{&dial, {0, 0}, {0, 0}, true}, {}};
};
LabelFont* OverlayOnGauge::font = nullptr;

TEST_F(OverlayOnGauge, RayAndMarkLandOnTheirPixelsAtEveryScale) {
    const Overlay overlay{
        .marks = {{Pivot, {90, 223}, "500"}}, .rays = {{Pivot, 60.0, 100}}, .regions = {}};
    for (const int scale : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const RgbaImage base = renderScene(scene, scale);
        RgbaImage marked = base;
        drawOverlay(marked, scale, overlay, font);
        // Along the ray, 80 pixels out, and beyond its end.
        const Along onRay = along(60, 80), pastRay = along(60, 110);
        EXPECT_GT(countChanged(base, marked, int(onRay.x * scale) - 1, int(onRay.y * scale) - 1,
                               int(onRay.x * scale) + 2, int(onRay.y * scale) + 2, isCyan),
                  0);
        EXPECT_EQ(marked.at(int(pastRay.x * scale), int(pastRay.y * scale)),
                  base.at(int(pastRay.x * scale), int(pastRay.y * scale)));
        // The mark's centre, and its label beyond it, away from the pivot.
        EXPECT_TRUE(isAmber(marked.at(90 * scale + scale / 2, 223 * scale + scale / 2)));
        EXPECT_GT(
            countChanged(base, marked, 75 * scale, 225 * scale, 90 * scale, 240 * scale, isAmber),
            5 * scale * scale);
    }
}

TEST_F(OverlayOnGauge, MouseRectangleIsOutlinedAndLabelled) {
    const Overlay overlay{.regions = {{0, 0, 302, 302, ""}, {40, 50, 200, 120, "tooltip 0xA021"}}};
    const RgbaImage base = renderScene(scene);
    RgbaImage marked = base;
    drawOverlay(marked, 1, overlay, font);
    EXPECT_TRUE(isGreen(marked.at(40, 100)));  // left edge
    EXPECT_TRUE(isGreen(marked.at(239, 100))); // right edge, the last column inside
    EXPECT_TRUE(isGreen(marked.at(120, 169))); // bottom edge
    EXPECT_EQ(marked.at(241, 100), base.at(241, 100));
    EXPECT_EQ(marked.at(150, 150), base.at(150, 150)); // inside, clear of the label
    // The unlabelled rectangle leaves its line free: the label sits in the first line.
    EXPECT_GT(countChanged(base, marked, 42, 52, 140, 64, isGreen), 20);
}

TEST_F(OverlayOnGauge, SameOverlayGivesTheSameBytes) {
    const Overlay overlay{.marks = {{Pivot, {213, 83}, "3500"}},
                          .rays = {{Pivot, 41.0, 95}},
                          .regions = {{0, 0, 302, 302, "tooltip 0xA020"}}};
    RgbaImage first = renderScene(scene, 2);
    drawOverlay(first, 2, overlay, font);
    const LabelFont again(defaultLabelFontFile());
    RgbaImage second = renderScene(scene, 2);
    drawOverlay(second, 2, overlay, &again);
    EXPECT_EQ(first.pixels, second.pixels);
}

TEST_F(OverlayOnGauge, LabelWithoutFontAndUnreadableFontAreRefused) {
    RgbaImage image = renderScene(scene);
    // Outlines alone need no font.
    EXPECT_NO_THROW(drawOverlay(image, 1, Overlay{.regions = {{0, 0, 10, 10, ""}}}, nullptr));
    try {
        drawOverlay(image, 1, Overlay{.regions = {{0, 0, 10, 10, "tip"}}}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_STREQ(e.what(), "the overlay label 'tip' needs a font, and none was given");
    }
    const std::filesystem::path notAFont = std::filesystem::path(testing::TempDir()) / "nofont";
    std::ofstream(notAFont) << "not a font";
    try {
        LabelFont bad(notAFont);
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_EQ(e.what(), notAFont.string() + ": cannot be read as an outline font");
    }
}

} // namespace
} // namespace panelhost::render
