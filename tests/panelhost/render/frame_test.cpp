// Rendered pixels of synthetic scenes: where a turned needle lands, what of it is not drawn, the
// order of elements, enlargement, and scenes that cannot be drawn.

#include "render/frame.h"
#include "render/render_error.h"
#include "synthetic_gauge.h"

#include <gtest/gtest.h>

#include <cmath>

namespace panelhost::render {
namespace {

using namespace synthetic;

int luminance(const Rgba& p) {
    return (p.r + p.g + p.b) / 3;
}

const Rgba& pixelAt(const RgbaImage& image, Along point) {
    return image.at(static_cast<int>(std::floor(point.x)), static_cast<int>(std::floor(point.y)));
}

// The pixel the needle brightens most of the way to its white that lies farthest from the pivot:
// the drawn tip. The grey outline beside the tip, a pixel off the needle's axis, stays below it.
struct Tip {
    int x = -1, y = -1;
    double distance = -1;
};
Tip drawnTip(const RgbaImage& withNeedle, const RgbaImage& dialOnly, ScenePoint pivot = Pivot) {
    Tip tip;
    for (int y = 0; y < withNeedle.height; ++y) {
        for (int x = 0; x < withNeedle.width; ++x) {
            if (luminance(withNeedle.at(x, y)) - luminance(dialOnly.at(x, y)) < 100) {
                continue;
            }
            const double d = std::hypot(x - pivot.x, y - pivot.y);
            if (d > tip.distance) {
                tip = {x, y, d};
            }
        }
    }
    return tip;
}

// Distance of a pixel's centre from the ray that leaves the pivot's centre at `bearing`.
double offRay(Tip tip, double bearing, ScenePoint pivot = Pivot) {
    const double turn = bearing * std::numbers::pi / 180.0;
    const double dx = tip.x - pivot.x, dy = tip.y - pivot.y;
    const double alongRay = dx * std::sin(turn) - dy * std::cos(turn);
    return alongRay < 0 ? std::hypot(dx, dy) : std::abs(dx * std::cos(turn) + dy * std::sin(turn));
}

class RenderedGauge : public testing::Test {
protected:
    Dib dial = makeDial();
    Dib needle = makeNeedle();
    Scene dialOnly{StaticImage{&dial, {0, 0}, {0, 0}, true}, {}};
    RgbaImage bare = renderScene(dialOnly);

    Scene withNeedles(std::initializer_list<SceneElement> elements) const {
        Scene scene = dialOnly;
        scene.elements = elements;
        return scene;
    }
};

TEST_F(RenderedGauge, TipLiesOnTheRayAtTheBearing) {
    // Around the dial, close on both sides of 3 o'clock and 9 o'clock where angles wrap, and
    // bearings given beyond one turn.
    for (const double bearing : {0.0, 37.5, 89.0, 90.0, 91.0, 139.4, 180.0, 219.42, 269.0, 270.0,
                                 271.0, 333.15, 359.9, 450.0, -30.0}) {
        SCOPED_TRACE(testing::Message() << "bearing " << bearing);
        const RgbaImage frame = renderScene(withNeedles({needleAt(needle, bearing)}));
        const Tip tip = drawnTip(frame, bare);
        EXPECT_LE(offRay(tip, bearing), 1.0) << "tip at " << tip.x << ", " << tip.y;
        EXPECT_NEAR(tip.distance, TipColumn, 1.0) << "tip at " << tip.x << ", " << tip.y;
        // Well inside the pointer the needle shows its own white, not a blend.
        EXPECT_GE(luminance(pixelAt(frame, along(bearing, 70))), 240);
    }
}

TEST_F(RenderedGauge, QuarterTurnsCopyTheBitmapPixelForPixel) {
    // At the four axis bearings the pivot pixel's centre stays on the anchor pixel's centre, so
    // every needle pixel lands whole on one screen pixel: no blur, no half-pixel shift.
    struct Case {
        double bearing;
        int xu, xv, yu, yv; // screen offset = (xu * du + xv * dv, yu * du + yv * dv)
    };
    for (const Case& c : {Case{90, 1, 0, 0, 1}, Case{180, 0, -1, 1, 0}, Case{270, -1, 0, 0, -1},
                          Case{0, 0, 1, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << "bearing " << c.bearing);
        const RgbaImage frame = renderScene(withNeedles({needleAt(needle, c.bearing)}));
        for (int v = 0; v < needle.rows(); ++v) {
            for (int u = 0; u < needle.width; ++u) {
                const int du = u - NeedlePivot.x, dv = v - NeedlePivot.y;
                const int x = Pivot.x + c.xu * du + c.xv * dv, y = Pivot.y + c.yu * du + c.yv * dv;
                const Rgb colour = needle.colour(u, v);
                const Rgba expected = colour == Rgb{0, 0, 0}
                                          ? bare.at(x, y)
                                          : Rgba{colour.r, colour.g, colour.b, 255};
                ASSERT_EQ(frame.at(x, y), expected) << "needle pixel " << u << ", " << v;
            }
        }
    }
}

TEST_F(RenderedGauge, TipPointsAtCalibrationPoints) {
    // Points of a left and a right scale about the pivot (150, 149): the needle shown at the
    // bearing of a point reaches out along the line toward it.
    for (const ScenePoint point : {ScenePoint{90, 223}, ScenePoint{70, 203}, ScenePoint{213, 83},
                                   ScenePoint{240, 149}, ScenePoint{150, 59}}) {
        SCOPED_TRACE(testing::Message() << "point " << point.x << ", " << point.y);
        const double bearing =
            std::atan2(point.x - Pivot.x, Pivot.y - point.y) * 180 / std::numbers::pi;
        const Tip tip = drawnTip(renderScene(withNeedles({needleAt(needle, bearing)})), bare);
        const double toPoint = std::hypot(point.x - Pivot.x, point.y - Pivot.y);
        const double cross =
            (tip.x - Pivot.x) * (point.y - Pivot.y) - (tip.y - Pivot.y) * (point.x - Pivot.x);
        EXPECT_LE(std::abs(cross) / toPoint, 1.0) << "tip at " << tip.x << ", " << tip.y;
        EXPECT_GT((tip.x - Pivot.x) * (point.x - Pivot.x) + (tip.y - Pivot.y) * (point.y - Pivot.y),
                  0);
    }
}

TEST_F(RenderedGauge, BlackShankIsNotDrawnWhenTheFlagSaysSo) {
    for (const double bearing : {0.0, 90.0, 123.4, 219.42, 300.0}) {
        SCOPED_TRACE(testing::Message() << "bearing " << bearing);
        const RgbaImage transparent = renderScene(withNeedles({needleAt(needle, bearing, true)}));
        // Every dial pixel within reach of the shank (columns 0 to 61) stays as it was.
        for (int y = 0; y < bare.height; ++y) {
            for (int x = 0; x < bare.width; ++x) {
                if (std::hypot(x - Pivot.x, y - Pivot.y) < ShankColumns - 1.5) {
                    ASSERT_EQ(transparent.at(x, y), bare.at(x, y)) << x << ", " << y;
                }
            }
        }
        const RgbaImage opaque = renderScene(withNeedles({needleAt(needle, bearing, false)}));
        EXPECT_EQ(pixelAt(opaque, along(bearing, 30)), (Rgba{0, 0, 0, 255}));
    }
}

TEST_F(RenderedGauge, PureBlackOfTheDialIsTransparent) {
    Dib holed = dial;
    holed.indices[static_cast<size_t>(100 * holed.width + 100)] = 0; // black inside the face
    for (const bool blackTransparent : {true, false}) {
        SCOPED_TRACE(blackTransparent ? "black transparent" : "black drawn");
        const RgbaImage frame =
            renderScene(Scene{StaticImage{&holed, {0, 0}, {0, 0}, blackTransparent}, {}});
        const Rgba black = blackTransparent ? Rgba{0, 0, 0, 0} : Rgba{0, 0, 0, 255};
        EXPECT_EQ(frame.at(0, 0), black);     // corner, outside the bezel
        EXPECT_EQ(frame.at(301, 301), black); // the opposite corner
        EXPECT_EQ(frame.at(100, 100), black);
        EXPECT_EQ(frame.at(101, 100), (Rgba{FaceColour.r, FaceColour.g, FaceColour.b, 255}));
    }
}

TEST_F(RenderedGauge, LaterElementsAreDrawnOverEarlierOnes) {
    const Dib patch = makePatch(20, {200, 0, 0});
    // Centred (bitmapAnchor 10, 10) on the pointer of a needle at 3 o'clock.
    const StaticImage square{&patch, {Pivot.x + 75, Pivot.y}, {10, 10}, true};
    const Rgba red{200, 0, 0, 255};

    const RgbaImage needleOver = renderScene(withNeedles({square, needleAt(needle, 90)}));
    EXPECT_EQ(needleOver.at(Pivot.x + 75, Pivot.y), (Rgba{252, 252, 252, 255}));
    EXPECT_EQ(needleOver.at(Pivot.x + 65, Pivot.y - 10), red); // the square's top-left pixel
    EXPECT_EQ(needleOver.at(Pivot.x + 64, Pivot.y - 10), bare.at(Pivot.x + 64, Pivot.y - 10));

    const RgbaImage squareOver = renderScene(withNeedles({needleAt(needle, 90), square}));
    EXPECT_EQ(squareOver.at(Pivot.x + 75, Pivot.y), red);
}

TEST_F(RenderedGauge, BothNeedlesShowOverTheDialInEitherOrder) {
    // Two needles on one pivot, as hung all below the dial or one below the other: either way
    // both tips show, and since they never meet the order changes no pixel.
    const Needle left = needleAt(needle, 280), right = needleAt(needle, 80);
    const RgbaImage leftFirst = renderScene(withNeedles({left, right}));
    const RgbaImage rightFirst = renderScene(withNeedles({right, left}));
    EXPECT_EQ(leftFirst.pixels, rightFirst.pixels);
    for (const double bearing : {280.0, 80.0}) {
        EXPECT_GE(luminance(pixelAt(leftFirst, along(bearing, 70))), 240) << bearing;
        EXPECT_GE(luminance(pixelAt(leftFirst, along(bearing, 88.5))), 100) << bearing;
    }
}

TEST_F(RenderedGauge, ScaleRepeatsEachPixelAsABlock) {
    const Scene scene = withNeedles({needleAt(needle, 123.4)});
    const RgbaImage one = renderScene(scene, 1);
    const RgbaImage three = renderScene(scene, 3);
    ASSERT_EQ(three.width, 3 * one.width);
    ASSERT_EQ(three.height, 3 * one.height);
    for (int y = 0; y < three.height; ++y) {
        for (int x = 0; x < three.width; ++x) {
            ASSERT_EQ(three.at(x, y), one.at(x / 3, y / 3)) << x << ", " << y;
        }
    }
}

TEST_F(RenderedGauge, RefusesWhatItCannotDraw) {
    Dib shortPixels = needle;
    shortPixels.indices.pop_back();
    Dib smallTable = needle;
    smallTable.palette.resize(100); // the pointer uses 252
    const Dib hugeDial = makePatch(3000, {40, 40, 40});
    struct Case {
        const char* name;
        Scene scene;
        int scale;
        const char* message;
    };
    const Case cases[] = {
        {"no dial bitmap", Scene{}, 1, "the dial has no bitmap"},
        {"no needle bitmap", withNeedles({Needle{}}), 1, "element 1 has no bitmap"},
        {"bearing not a number", withNeedles({needleAt(needle, 0), needleAt(needle, NAN)}), 1,
         "element 2: the needle's bearing is not a finite number"},
        {"pixels short", withNeedles({needleAt(shortPixels, 0)}), 1,
         "element 1: 1169 pixels do not make a 90 x 13 bitmap"},
        {"colour beyond the table", withNeedles({needleAt(smallTable, 0)}), 1,
         "element 1: pixel (62, 0) uses colour 100 of a 100-colour table"},
        {"scale 0", dialOnly, 0, "scale 0 is not a whole number from 1 to 8"},
        {"scale 9", dialOnly, 9, "scale 9 is not a whole number from 1 to 8"},
        {"frame too large", Scene{StaticImage{&hugeDial, {0, 0}, {0, 0}, true}, {}}, 3,
         "a 3000 x 3000 dial at scale 3 is larger than the largest frame drawn, 8192 pixels a "
         "side"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            renderScene(c.scene, c.scale);
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace panelhost::render
