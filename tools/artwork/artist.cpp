// The library's face: dials, needles and previews from a gauge's description.
#include "artwork.h"

#include "dial_description.h"
#include "drawing.h"
#include "typeface.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace artwork {

namespace {

// The channels go through std::to_string as ints, so a colour prints as decimal numbers such as
// "(32, 41, 57)" and not as raw bytes.
std::string colourText(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}

// A style file: a JSON object whose keys change the house style of one dial. The face's mottle
// and the red line take entries of their own in the dial's colour table; every other colour
// must be one the table holds, or the style is refused: drawn, it would come out as the
// table's nearest colour.
void applyStyle(DialDescription& dial, const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error(file.string() + ": cannot be read");
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value rather than a
    // thrown parse error, so the message can name the style file.
    const nlohmann::json style = nlohmann::json::parse(in, nullptr, false);
    if (style.is_discarded()) {
        throw std::runtime_error(file.string() + ": not JSON");
    }
    if (!style.is_object()) {
        throw std::runtime_error(file.string() + ": not an object of style keys");
    }
    // A colour is either one integer grey, where 128 gives (128, 128, 128), or an array of exactly
    // three integers. Each number must be an integer from 0 to 255, so 12.5, -1 and 256 are all
    // refused.
    const auto colour = [&](const std::string& key, const nlohmann::json& v) {
        const auto channel = [&](const nlohmann::json& c) {
            if (!c.is_number_integer() || c.get<int>() < 0 || c.get<int>() > 255) {
                throw std::runtime_error(file.string() + ": " + key +
                                         ": not a grey 0 to 255 or [red, green, blue]");
            }
            return static_cast<uint8_t>(c.get<int>());
        };
        // An array of any other length falls through to channel(v), which refuses it because it is
        // not an integer.
        if (v.is_array() && v.size() == 3) {
            return Rgb{channel(v[0]), channel(v[1]), channel(v[2])};
        }
        const uint8_t g = channel(v);
        return Rgb{g, g, g};
    };
    // The colours the table must hold as they are, by key.
    std::vector<std::pair<std::string, Rgb>> kept;
    const auto keep = [&](const std::string& key, const nlohmann::json& value) {
        kept.emplace_back(key, colour(key, value));
        return kept.back().second;
    };
    // Keys are applied in the object's order, straight into the caller's dial. A bad key or value
    // throws part way through and leaves the dial partly changed; Artist::dial discards that local
    // copy.
    for (const auto& [key, value] : style.items()) {
        if (key == "faceGrey") {
            dial.face.grey = keep(key, value);
        } else if (key == "faceMottle") {
            dial.face.mottle = colour(key, value);
        } else if (key == "bandCore") {
            dial.band.core = keep(key, value);
        } else if (key == "bandGrain") {
            dial.band.grain = keep(key, value);
        } else if (key == "markColour") {
            dial.scale.markColour = keep(key, value);
        } else if (key == "numeralColour") {
            dial.scale.labelColour = keep(key, value);
        } else if (key == "legendColour") {
            dial.legendColour = keep(key, value);
        } else if (key == "redLineColour") {
            // The red line has an entry of its own in the shared table, which takes the colour.
            // A dial without one ignores it, so one style can serve every dial.
            const Rgb red = colour(key, value);
            if (dial.scale.red) {
                dial.scale.red->colour = red;
            }
        } else if (key == "dialResolution" && value.is_number_integer() && value.get<int>() > 0) {
            dial.pixelsPerMetre = value.get<int32_t>();
        } else {
            throw std::runtime_error(file.string() + ": " + key +
                                     ": not a style key of this dial, or not a valid value");
        }
    }
    // The table is rebuilt only after every key has been applied, because a new mottle or red
    // changes the entries that the check below compares against.
    dial.colours = coloursOf(dial);
    for (const auto& [key, c] : kept) {
        // nearest gives an index, and its entry is compared with the request. For example, a
        // faceGrey of 200 in a table without (200, 200, 200) would map to some other grey and is
        // refused.
        const Rgb drawn = dial.colours.entries[dial.colours.nearest(c)];
        if (drawn != c) {
            throw std::runtime_error(
                file.string() + ": " + key + " " + colourText(c) + " is not in the " + dial.name +
                " dial's colour table (\"" +
                (dial.palette == panelhost::HouseStyle::Palette::Shared ? "shared" : "system") +
                "\": " + describeColours(dial.colours) + ") and would be drawn as " +
                colourText(drawn) +
                "; only faceMottle and redLineColour take entries of their own");
        }
    }
}

} // namespace

// The two paths are set by the build, not looked up at run time.
Fonts Fonts::installed() {
    return {ARTWORK_NUMERAL_FONT, ARTWORK_LEGEND_FONT};
}

// If either Typeface constructor throws, no Artist exists and the unique_ptr that was already
// built releases its typeface.
Artist::Artist(const Fonts& fonts)
    : numerals_(std::make_unique<Typeface>(fonts.numerals.string())),
      legend_(std::make_unique<Typeface>(fonts.legend.string())) {}

Artist::~Artist() = default;

// Every character of the legend must be in the typeface: refused naming the line, before any is
// drawn.
void Artist::checkType(const panelhost::GaugeDescription& gauge) const {
    // With no house style there is no legend to check; dialFrom then refuses the gauge itself.
    if (!gauge.houseStyle) {
        return;
    }
    const auto& lines = gauge.houseStyle->legend;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string field =
            gauge.file.string() + ": houseStyle.legend.lines[" + std::to_string(i) + "].text: ";
        std::optional<char32_t> missing;
        try {
            // lacks yields the first missing character, or nothing. Any runtime_error it throws is
            // rethrown with the field's name in front.
            missing = legend_->lacks(lines[i].text);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(field + e.what());
        }
        if (missing) {
            throw std::runtime_error(field + "the legend's typeface (" + legend_->path() +
                                     ") has no " + characterName(*missing));
        }
    }
}

IndexedImage Artist::dial(const panelhost::GaugeDescription& gauge) const {
    // The check runs before dialFrom and drawDial, so a missing character is reported against its
    // legend line rather than as a failure deep inside the drawing.
    checkType(gauge);
    return drawDial(dialFrom(gauge), {*numerals_, *legend_});
}

IndexedImage Artist::dial(const panelhost::GaugeDescription& gauge,
                          const std::filesystem::path& styleFile) const {
    checkType(gauge);
    DialDescription dial = dialFrom(gauge);
    // The style is applied after dialFrom, so its values override the house style's. The legend
    // check does not depend on the style, so it can run first.
    applyStyle(dial, styleFile);
    return drawDial(dial, {*numerals_, *legend_});
}

IndexedImage Artist::needle(const panelhost::GaugeDescription& gauge) const {
    // dialFrom has already thrown when houseStyle is absent, so the needleResolution read below
    // comes after that check. The needle always uses the shared table, whatever the dial's own
    // palette.
    const DialDescription dial = dialFrom(gauge);
    try {
        return drawNeedle(sharedColoursOf(dial), gauge.needleSize.x, gauge.needleSize.y,
                          gauge.houseStyle->needleResolution);
    } catch (const std::runtime_error& e) {
        // Only drawNeedle's size errors are caught here, and they are labelled as needleSize
        // errors. Errors from dialFrom pass through unchanged.
        throw std::runtime_error(gauge.file.string() + ": needleSize: " + e.what());
    }
}

std::vector<double> previewValues(const panelhost::GaugeDescription& gauge) {
    const auto& left = gauge.leftTable;
    if (left.empty()) {
        return {};
    }
    // For 5 entries this picks indices 0, 2 and 4. For 2 entries it picks 0, 1 and 1, and for 1
    // entry the same value three times, so the values can repeat.
    return {left.front().dialValue, left[left.size() / 2].dialValue, left.back().dialValue};
}

void writeNeedlesPreview(const panelhost::GaugeDescription& gauge, const IndexedImage& dial,
                         const IndexedImage& needle, double value, int scale,
                         const std::filesystem::path& path) {
    const auto& left = gauge.leftTable;
    const auto& right = gauge.rightTable;
    // Doubles are compared exactly, so `value` has to be taken from the table itself, for example
    // from previewValues.
    const auto at =
        std::find_if(left.begin(), left.end(), [&](const auto& p) { return p.dialValue == value; });
    if (at == left.end() || right.size() != left.size()) {
        throw std::runtime_error(gauge.file.string() + ": calibration: " + std::to_string(value) +
                                 " is not a value of both tables, so no preview shows it");
    }
    const panelhost::CalibrationPoint& l = *at;
    // The right table is taken in reverse order. With 5 entries, the left entry at index 1 pairs
    // with right[3].
    const panelhost::CalibrationPoint& r = right[right.size() - 1 - (at - left.begin())];
    const auto px = static_cast<double>(gauge.pivot.x);
    const auto py = static_cast<double>(gauge.pivot.y);
    // Both needles turn about the same pivot, and each points at its table's calibration point.
    const std::vector<PlacedNeedle> needles = {
        {px, py, static_cast<double>(l.point.x), static_cast<double>(l.point.y)},
        {px, py, static_cast<double>(r.point.x), static_cast<double>(r.point.y)}};
    writeGaugePreview(dial, needle, needles, scale, path);
}

} // namespace artwork
