// What panelhost expects of one gauge, read from its description (gauge.json beside the gauge's
// sources): the variables it reads, its needles and value steps, its tooltip, its calibration
// points and printed scale, and, for a dial in our house style, that style.
#pragma once

#include "geometry/geometry.h"
#include "image/dib.h"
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
    std::optional<double> redLine;
    Range distances{75, 136};      // where marks and numerals are sought, from the pivot
    Range bearings{200, 345};      // on the left, mirrored on the right
    double marksStartWithin = 100; // a piece starting further out is part of a numeral
    LineUpSide left, right;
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
};

struct GaugeDescription {
    std::filesystem::path file;
    std::string name;
    std::string dialUnit;
    PixelPoint dialSize;
    // The processors and systems the module is built for: the instructions it may run and the
    // newest system its headers may ask for.
    const Platform* platform = &defaultPlatform();
    std::vector<GaugeVariable> variables;
    GaugeNeedle left, right;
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

// Throws GaugeDataError naming `file` and the field.
GaugeDescription parseGaugeDescription(std::string_view json, const std::filesystem::path& file);
GaugeDescription readGaugeDescription(const std::filesystem::path& file);

// The descriptions of one folder: every *.json in it and every gauge.json one folder down, found
// by the gauge name each states.
class GaugeCatalogue {
public:
    // Throws GaugeDataError for a folder that cannot be read, a description that is wrong, or two
    // descriptions of one name.
    static GaugeCatalogue fromFolder(const std::filesystem::path& folder);
    // The descriptions built in: copies of the gauges' own, made by the build.
    static const GaugeCatalogue& builtIn();

    const GaugeDescription* find(std::string_view gaugeName) const;
    // Every description, by gauge name.
    std::vector<const GaugeDescription*> descriptions() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::map<std::string, GaugeDescription, std::less<>> gauges_;
};

} // namespace panelhost
