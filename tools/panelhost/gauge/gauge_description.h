// What panelhost expects of one gauge, read from its description (gauge.json beside the gauge's
// sources): the variables it reads, its needles and value steps, its tooltip, its calibration
// points and printed scale, and, for a dial in our house style, that style.
#pragma once

#include "geometry/geometry.h"
#include "platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

// A description that cannot be read: what() reads "<file>: <field>: <what is wrong>".
class GaugeDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GaugeVariable {
    uint32_t id = 0;
    std::string symbol;  // short name
    std::string meaning; // "engine 1 tachometer"
    std::string unit;
};

struct GaugeNeedle {
    uint32_t variable = 0;
    std::optional<uint32_t> scaler; // a further variable its routine asks the host for
    std::string routine;
};

// raw / rawDivisor, times scaler / scalerDivisor when there is a scaler, held between the stops:
// above the upper stop gives the upper stop, anything not at or above the lower (a NaN
// included) the lower.
struct ValueSteps {
    double rawDivisor = 1;
    std::optional<double> scalerDivisor;
    double lowerStop = 0, upperStop = 0;
    uint64_t instructionLimit = 0; // per call, not counting the host's lookup_var
    double apply(double raw, double scaler) const;
};

// How one side's table lines up with its printed marks: each point's bearing within
// `counterClockwise` degrees counter-clockwise of its mark's centre line (negative: clockwise),
// on a white pixel of the mark when `onMark`, and every mark within `marks` degrees of the
// bearing the table gives its value.
struct LineUpSide {
    Range counterClockwise;
    bool onMark = false;
    std::optional<double> marks;
};

struct PrintedScale {
    double first = 0, last = 0, step = 1;
    double labelStep = 1;
    double labelDivisor = 1; // a numeral prints value / labelDivisor
    std::optional<double> redLine;
    Range distances{75, 136};      // where marks and numerals are sought, from the pivot
    Range bearings{200, 345};      // on the left, mirrored on the right
    double marksStartWithin = 100; // a piece starting further out is part of a numeral
    LineUpSide left, right;
};

// How the artwork generator draws a dial in the house style: the exact numbers within the ranges
// the house style allows. Only the generator uses them; panelhost reads them with the rest.
struct DialDrawing {
    struct Ellipse {
        double centreX = 0, centreY = 0, radiusX = 0, radiusY = 0; // pixel-index coordinates
    };
    struct MarkShape {
        Range inner, length; // at the scale's first value and at its last, linear between
    };
    std::vector<Ellipse> disc; // the drawn disc is their union
    double bezelOuter = 0;
    double bezelTopBottom = 0, bezelDiagonals = 0, bezelSides = 0; // base greys
    double bezelEvenWithin = 0;                                    // degrees
    uint64_t bezelSeed = 0;
    double mottleShare = 0;
    uint64_t faceSeed = 0;
    double hubRadius = 0;                    // to the outside of the band's grey edge
    double hubCentreDx = 0, hubCentreDy = 0; // from the pivot
    std::vector<double> bandEdgeProfile;     // greys across the edge, from the outside inwards
    double grainShare = 0;
    uint64_t bandSeed = 0;
    std::vector<MarkShape> markShapes;   // one for each kind of mark, in their order
    double markEdge = 0, markShadow = 0; // greys
    double markWidth = 0, markEdgeWidth = 0;
    double redInner = 0, redOuter = 0, redHalfWidth = 0;
    double numeralGap = 0;       // from a mark's outer end to the numeral's nearest ink
    double numeralCentreMin = 0; // a numeral's centre from the pivot, at least
};

// Our dials' look: greys and their bands, palette, resolution, typography.
struct HouseStyle {
    struct MarkKind {
        std::string name;
        std::vector<double> values; // empty: every value no earlier kind claims
        Range inner, length;
    };
    struct RedMark {
        Rgb colour;
        int pixels = 0;
        int left = 0, top = 0, right = 0, bottom = 0; // box of the left one
        Range distances;
    };
    struct LegendLine {
        std::string text;
        int top = 0, bottom = 0;
        std::optional<std::pair<int, int>> columns; // else centred on the pivot's column
    };
    int32_t dialResolution = 0, needleResolution = 0; // pixels per metre
    enum class Palette { Shared, System } palette = Palette::Shared;
    // Where the shared palette, greys (i, i, i) otherwise, keeps the face's mottle and the red
    // mark's colour (pure red where the style has no red mark); the system palette keeps the
    // mottle at mottleEntry too. The description states both (houseStyle's "mottleEntry",
    // "redEntry"), for the artwork generator and the rules alike.
    int mottleEntry = 0, redEntry = 0;
    double darkest = 0;
    double drawnWithin = 0, clearBeyond = 0;
    std::optional<std::pair<int, int>> lastColumnRows;
    double bezelInner = 0, bezelOuter = 0;
    Range bezelTopBottom, bezelDiagonals, bezelSides;
    double bezelSlack = 0;
    Rgb faceGrey, faceMottle;
    Range mottleShare;
    int bandFirst = 0, bandLast = 0, bandEdge = 0;
    Rgb bandCore, bandGrain;
    Range grainShare, bandEdgeGreys, hubRadius;
    std::optional<int> hubWiderToward; // bearing toward which the hub reaches furthest
    Rgb markColour;
    Range outerEnd;
    std::vector<MarkKind> markKinds;
    std::optional<RedMark> redMark;
    Rgb numeralColour;
    Range numeralRadius;
    double numeralBearingTolerance = 0;
    Range numeralHeight;
    Rgb legendColour;
    std::vector<LegendLine> legend;
    std::string typeface;
    double numeralPixels = 0; // ink height the generator sets the numerals to
    std::optional<DialDrawing> drawing;
};

// How the needles hang in the element tree: both children of the dial, or the right needle the
// dial's child and the left needle the right one's.
enum class NeedleTree { Siblings, Chain };

// The module's mouse list: one rectangle the host sizes from the dial, or one the host sizes
// around one that states the dial's size.
enum class MouseListForm { HostSized, StatedWithinHostSized };

struct GaugeDescription {
    std::filesystem::path file;
    std::string name;
    std::string dialUnit;
    PixelPoint dialSize;
    PixelPoint needleSize; // the needle bitmap's, which both needles draw (required)
    // The processors and systems the module is built for: the instructions it may run and the
    // newest system its headers may ask for.
    const Platform* platform = &defaultPlatform();
    std::vector<GaugeVariable> variables;
    NeedleTree tree = NeedleTree::Siblings;
    GaugeNeedle left, right;
    MouseListForm mouseList = MouseListForm::HostSized;
    ValueSteps value;
    uint32_t tooltip = 0;
    PixelPoint pivot;
    std::vector<CalibrationPoint> leftTable, rightTable;
    PrintedScale scale;
    std::optional<HouseStyle> houseStyle;

    // The needle driven by `variable`, or null.
    const GaugeNeedle* needleFor(uint32_t variable) const;
    const GaugeVariable* variable(uint32_t id) const;
};

// Reads and validates a description: every rule a description keeps is checked here, before
// anything is drawn or built, so panelhost, the artwork generator and the module build refuse the
// same descriptions in the same words. Throws GaugeDataError "<file>: <field's path>: <what is
// wrong>": a key nobody reads is refused with the known key it most likely means, text that is
// not JSON with its line and column.
GaugeDescription parseGaugeDescription(std::string_view json, const std::filesystem::path& file);
GaugeDescription readGaugeDescription(const std::filesystem::path& file);

// A refusal of a description, in the words of parseGaugeDescription's: for a rule a user of this
// layer knows and this layer cannot (a gauge name a build has taken for something else, say).
GaugeDataError descriptionError(const GaugeDescription& gauge, std::string_view field,
                                std::string_view what);

// The descriptions of one folder: every *.json in it and every gauge.json one folder down, found
// by the gauge name each states.
class GaugeCatalogue {
public:
    // Throws GaugeDataError for a folder that cannot be read, a description that is wrong, or two
    // descriptions of one name.
    static GaugeCatalogue fromFolder(const std::filesystem::path& folder);
    // The descriptions built in: those installed with the program (PREFIX/share/panelhost/gauges
    // beside PREFIX/bin/panelhost, wherever the package was installed or unpacked), else the
    // build's copies of the gauges' own.
    static const GaugeCatalogue& builtIn();
    // The descriptions the commands go by: the folder chosen (a command's --gauge-data), read at
    // once, else the built-in ones. One command runs per process, so the choice is the process's.
    static void choose(const std::filesystem::path& folder);
    static const GaugeCatalogue& chosen();

    const GaugeDescription* find(std::string_view gaugeName) const;
    // Every description, by gauge name.
    std::vector<const GaugeDescription*> descriptions() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::map<std::string, GaugeDescription, std::less<>> gauges_;
};

} // namespace panelhost
