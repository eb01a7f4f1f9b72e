// The two dials. Everything that differs between them is here; the calibration points and the
// scale come from each gauge's description (gauge.json), as the modules take them.
#include "dial_description.h"
#include "dualpres/gauge_data.h"
#include "dualtach/gauge_data.h"

namespace artwork {

bool DiscOutline::contains(int x, int y) const {
    for (const DiscEllipse& e : ellipses) {
        const double dx = (x - e.centreX) / e.radiusX;
        const double dy = (y - e.centreY) / e.radiusY;
        if (dx * dx + dy * dy <= 1.0) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr Rgb grey(int v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)};
}

// A colour of a gauge's house style, as its description gives it.
constexpr Rgb rgb(const uint8_t (&c)[3]) {
    return {c[0], c[1], c[2]};
}

// Shading across a bezel ring, by pixels out from its inner edge. Between 2 and 16 pixels out,
// where the ring shows its own greys rather than blends with the face and the surround, it stays
// within a few percent of the base grey.
const std::vector<std::pair<double, double>> BezelProfile = {
    {0.0, 0.60},  {0.6, 0.85},  {1.2, 1.25},  {1.8, 1.03},  {3.0, 1.00},  {9.0, 0.97},
    {14.0, 1.03}, {15.5, 1.00}, {16.5, 0.94}, {18.0, 0.74}, {19.5, 0.62},
};

} // namespace

DialDescription tachometerDial() {
    return {
        .name = "dualtach",
        // Radius 150 about the bitmap centre: rows and columns 0 and 301 stay transparent.
        .disc = {{{150.5, 150.5, 150.0, 150.0}}},
        .bezel = {.innerRadius = 132.0,
                  .outerRadius = 151.5,
                  .greyTopBottom = 31.0,
                  .greyDiagonals = 74.0,
                  .greySides = 128.0,
                  .evenWithin = 7.0,
                  .profile = BezelProfile,
                  .grooveDepth = 0.09,
                  .groovePitch = 1.0,
                  .grooveSeed = 0x7461636862657a6c},
        .face = {.grey = rgb(dualtach::style::FaceGrey),
                 .mottle = rgb(dualtach::style::FaceMottle),
                 .mottleShare = 0.25,
                 .seed = 0x66616365},
        .band = {.firstColumn = 128,
                 .lastColumn = 172,
                 .edgeWidth = 4.0,
                 .hubRadius = 57.0,
                 .hubCentreDx = 0.0,
                 .hubCentreDy = 0.0,
                 .edgeProfile = {46, 70, 84, 62, 40},
                 .core = rgb(dualtach::style::BandCore),
                 .grain = rgb(dualtach::style::BandGrain),
                 .grainShare = 0.14,
                 .seed = 0x62616e64},
        .scale = {.pivot = dualtach::NeedlePivot,
                  .leftTable = dualtach::LeftScale,
                  .firstValue = dualtach::ScaleFirst,
                  .lastValue = dualtach::ScaleLast,
                  .step = dualtach::ScaleStep,
                  // Outer ends run from about 106 at the foot of the scale to 100 at its top.
                  .kinds = {{{500, 1500, 2500, 3500}, {84.3, 81.0, 21.7, 19.4, true}},
                            {{1000, 2000, 3000}, {88.2, 84.6, 18.0, 16.8, true}},
                            {{}, {96.0, 90.0, 10.8, 10.8, false}}},
                  .red = RedMark{.value = dualtach::RedLine,
                                 .innerRadius = 90.0,
                                 .outerRadius = 102.8,
                                 .halfWidth = 1.85,
                                 .colour = rgb(dualtach::style::RedLineColour)},
                  .markColour = rgb(dualtach::style::MarkColour),
                  .markEdge = grey(120),
                  .markShadow = grey(8),
                  .markWidth = 2.0,
                  .markEdgeWidth = 3.0,
                  .labelDivisor = dualtach::LabelDivisor,
                  .labelHeight = 15.0,
                  .labelGap = 2.0,
                  .labelCentreMin = 116.0,
                  .labelColour = rgb(dualtach::style::NumeralColour)},
        .legend = {{.text = "RPM x 100", .top = 143, .bottom = 156, .columns = {{105, 196}}}},
        .legendColour = rgb(dualtach::style::LegendColour),
        .colours = tachometerColours(),
        .pixelsPerMetre = dualtach::style::DialPixelsPerMetre,
    };
}

DialDescription manifoldDial() {
    return {
        .name = "dualpres",
        // A circle of radius 150 about the bitmap centre, widened a little to the right: column
        // 301 is drawn over rows 134 to 168, column 0 and rows 0 and 301 are not.
        .disc = {{{150.5, 150.5, 150.0, 150.0}, {151.0, 150.9, 150.99, 150.0}}},
        .bezel = {.innerRadius = 133.0,
                  .outerRadius = 152.5,
                  .greyTopBottom = 25.0,
                  .greyDiagonals = 61.0,
                  .greySides = 116.0,
                  .evenWithin = 7.0,
                  .profile = BezelProfile,
                  .grooveDepth = 0.09,
                  .groovePitch = 1.0,
                  .grooveSeed = 0x7072657362657a6c},
        .face = {.grey = rgb(dualpres::style::FaceGrey),
                 .mottle = rgb(dualpres::style::FaceMottle),
                 .mottleShare = 0.25,
                 .seed = 0x6d616e66},
        // The hub's centre sits a little to the lower left of the pivot, so the hub reaches
        // 58 to 62 pixels out, furthest toward the lower left.
        .band = {.firstColumn = 128,
                 .lastColumn = 173,
                 .edgeWidth = 5.0,
                 .hubRadius = 60.0,
                 .hubCentreDx = -1.2,
                 .hubCentreDy = 1.2,
                 .edgeProfile = {42, 64, 82, 74, 52, 36},
                 .core = rgb(dualpres::style::BandCore),
                 .grain = rgb(dualpres::style::BandGrain),
                 .grainShare = 0.14,
                 .seed = 0x6d617062},
        .scale = {.pivot = dualpres::NeedlePivot,
                  .leftTable = dualpres::LeftScale,
                  .firstValue = dualpres::ScaleFirst,
                  .lastValue = dualpres::ScaleLast,
                  .step = dualpres::ScaleStep,
                  // Outer ends run from about 108 at 5 to 100 at 40.
                  .kinds = {{{5, 15, 25}, {86.3, 80.5, 22.3, 22.3, true}},
                            {{10, 20, 30}, {91.3, 84.3, 17.2, 17.2, true}},
                            {{35, 40}, {88.3, 81.3, 26.6, 19.6, true}},
                            {{}, {97.6, 89.4, 11.5, 11.5, false}}},
                  .red = std::nullopt,
                  .markColour = rgb(dualpres::style::MarkColour),
                  .markEdge = grey(120),
                  .markShadow = grey(7),
                  .markWidth = 2.0,
                  .markEdgeWidth = 3.0,
                  .labelDivisor = dualpres::LabelDivisor,
                  .labelHeight = 15.0,
                  .labelGap = 2.0,
                  .labelCentreMin = 115.0,
                  .labelColour = rgb(dualpres::style::NumeralColour)},
        .legend = {{.text = "Manifold", .top = 129, .bottom = 145, .columns = {{104, 196}}},
                   {.text = "Pressure", .top = 150, .bottom = 166, .columns = {{103, 199}}},
                   {.text = "IN.", .top = 206, .bottom = 219, .centreColumn = 151},
                   {.text = "HG", .top = 224, .bottom = 239, .centreColumn = 151}},
        .legendColour = rgb(dualpres::style::LegendColour),
        .colours = manifoldColours(),
        .pixelsPerMetre = dualpres::style::DialPixelsPerMetre,
    };
}

} // namespace artwork
