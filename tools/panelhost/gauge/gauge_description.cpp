#include "gauge/gauge_description.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace panelhost {

namespace fs = std::filesystem;

double ValueSteps::apply(double raw, double scaler) const {
    const double x =
        scalerDivisor ? (raw / rawDivisor) * (scaler / *scalerDivisor) : raw / rawDivisor;
    if (x > upperStop) {
        return upperStop;
    }
    if (!(x >= lowerStop)) {
        return lowerStop;
    }
    return x;
}

const GaugeNeedle* GaugeDescription::needleFor(uint32_t variableId) const {
    if (left.variable == variableId) {
        return &left;
    }
    if (right.variable == variableId) {
        return &right;
    }
    return nullptr;
}

const GaugeVariable* GaugeDescription::variable(uint32_t id) const {
    const auto found = std::find_if(variables.begin(), variables.end(),
                                    [&](const GaugeVariable& v) { return v.id == id; });
    return found == variables.end() ? nullptr : &*found;
}

namespace {

using nlohmann::json;

// One value of the description with the path that leads to it, so every fault names its field.
class Field {
public:
    Field(const json& value, std::string path, const fs::path& file)
        : value_(value), path_(std::move(path)), file_(file) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw GaugeDataError(file_.string() + ": " + (path_.empty() ? "" : path_ + ": ") + what);
    }

    bool has(const char* name) const { return value_.is_object() && value_.contains(name); }

    Field operator[](const char* name) const {
        if (!value_.is_object()) {
            fail("is not an object");
        }
        const auto found = value_.find(name);
        if (found == value_.end()) {
            Field(value_, join(name), file_).fail("is missing");
        }
        return Field(*found, join(name), file_);
    }

    std::optional<Field> optional(const char* name) const {
        if (!has(name)) {
            return std::nullopt;
        }
        return (*this)[name];
    }

    size_t size() const {
        if (!value_.is_array()) {
            fail("is not a list");
        }
        return value_.size();
    }

    Field at(size_t i) const {
        return Field(value_.at(i), path_ + "[" + std::to_string(i) + "]", file_);
    }

    double number() const {
        if (!value_.is_number()) {
            fail("is not a number");
        }
        return value_.get<double>();
    }

    double positive() const {
        const double v = number();
        if (!(v > 0)) {
            fail("must be greater than 0");
        }
        return v;
    }

    int64_t integer(int64_t lowest, int64_t highest) const {
        int64_t v = 0;
        if (value_.is_number_integer()) {
            v = value_.get<int64_t>();
        } else if (value_.is_string()) {
            // Identifiers the host publishes in hex may be written so: "0xA020".
            const std::string text = value_.get<std::string>();
            size_t used = 0;
            try {
                v = std::stoll(text, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != text.size()) {
                fail("\"" + text + "\" is not a whole number");
            }
        } else {
            fail("is not a whole number");
        }
        if (v < lowest || v > highest) {
            fail(std::to_string(v) + " lies outside " + std::to_string(lowest) + " to " +
                 std::to_string(highest));
        }
        return v;
    }

    uint32_t word() const {
        return static_cast<uint32_t>(integer(0, std::numeric_limits<uint32_t>::max()));
    }

    int32_t pixel() const { return static_cast<int32_t>(integer(-100000, 100000)); }

    std::string text() const {
        if (!value_.is_string() || value_.get<std::string>().empty()) {
            fail("is not a non-empty text");
        }
        return value_.get<std::string>();
    }

    bool boolean() const {
        if (!value_.is_boolean()) {
            fail("is not true or false");
        }
        return value_.get<bool>();
    }

    Range range() const {
        if (size() != 2) {
            fail("is not a pair [lowest, highest]");
        }
        const Range r{at(0).number(), at(1).number()};
        if (r.min > r.max) {
            fail("its lowest is above its highest");
        }
        return r;
    }

    std::pair<int, int> intPair() const {
        if (size() != 2) {
            fail("is not a pair");
        }
        return {at(0).pixel(), at(1).pixel()};
    }

    PixelPoint point() const {
        const auto [x, y] = intPair();
        return {x, y};
    }

    // A grey as one number, or [r, g, b].
    Rgb colour() const {
        if (value_.is_number()) {
            const auto v = static_cast<uint8_t>(integer(0, 255));
            return {v, v, v};
        }
        if (size() != 3) {
            fail("is not a grey 0 to 255 or [red, green, blue]");
        }
        return {static_cast<uint8_t>(at(0).integer(0, 255)),
                static_cast<uint8_t>(at(1).integer(0, 255)),
                static_cast<uint8_t>(at(2).integer(0, 255))};
    }

    std::vector<double> numbers() const {
        std::vector<double> all;
        for (size_t i = 0; i < size(); ++i) {
            all.push_back(at(i).number());
        }
        return all;
    }

private:
    std::string join(const char* name) const { return path_.empty() ? name : path_ + "." + name; }

    const json& value_;
    std::string path_;
    const fs::path& file_;
};

std::vector<CalibrationPoint> table(const Field& field) {
    std::vector<CalibrationPoint> points;
    if (field.size() < 2) {
        field.fail("a calibration table needs at least 2 points");
    }
    for (size_t i = 0; i < field.size(); ++i) {
        const Field p = field.at(i);
        if (p.size() != 3) {
            p.fail("is not a point [x, y, value]");
        }
        points.push_back({{p.at(0).pixel(), p.at(1).pixel()}, p.at(2).number()});
    }
    return points;
}

GaugeNeedle needle(const Field& field, const GaugeDescription& gauge) {
    GaugeNeedle n;
    n.variable = field["variable"].word();
    if (!gauge.variable(n.variable)) {
        field["variable"].fail(std::to_string(n.variable) + " is not among the variables");
    }
    if (const auto scaler = field.optional("scaler")) {
        n.scaler = scaler->word();
        if (!gauge.variable(*n.scaler)) {
            scaler->fail(std::to_string(*n.scaler) + " is not among the variables");
        }
    }
    n.routine = field["routine"].text();
    return n;
}

LineUpSide lineUpSide(const Field& field) {
    LineUpSide side;
    side.counterClockwise = field["counterClockwise"].range();
    if (const auto onMark = field.optional("onMark")) {
        side.onMark = onMark->boolean();
    }
    if (const auto marks = field.optional("marks")) {
        side.marks = marks->positive();
    }
    return side;
}

HouseStyle houseStyle(const Field& s) {
    HouseStyle h;
    h.dialResolution = static_cast<int32_t>(s["resolution"]["dial"].integer(1, 1000000));
    h.needleResolution = static_cast<int32_t>(s["resolution"]["needle"].integer(1, 1000000));
    const std::string palette = s["palette"].text();
    if (palette != "shared" && palette != "system") {
        s["palette"].fail("\"" + palette + "\" is neither \"shared\" nor \"system\"");
    }
    h.palette = palette == "shared" ? HouseStyle::Palette::Shared : HouseStyle::Palette::System;
    h.darkest = s["darkest"].number();
    const Field surround = s["surround"];
    h.drawnWithin = surround["drawnWithin"].positive();
    h.clearBeyond = surround["clearBeyond"].positive();
    if (const auto rows = surround.optional("lastColumnRows")) {
        h.lastColumnRows = rows->intPair();
    }
    const Field bezel = s["bezel"];
    h.bezelInner = bezel["inner"].positive();
    h.bezelOuter = bezel["outer"].positive();
    h.bezelTopBottom = bezel["topBottom"].range();
    h.bezelDiagonals = bezel["diagonals"].range();
    h.bezelSides = bezel["sides"].range();
    h.bezelSlack = bezel["slack"].number();
    const Field face = s["face"];
    h.faceGrey = face["grey"].colour();
    h.faceMottle = face["mottle"].colour();
    h.mottleShare = face["mottleShare"].range();
    const Field band = s["band"];
    std::tie(h.bandFirst, h.bandLast) = band["columns"].intPair();
    h.bandEdge = static_cast<int>(band["edge"].integer(0, 100));
    h.bandCore = band["core"].colour();
    h.bandGrain = band["grain"].colour();
    h.grainShare = band["grainShare"].range();
    h.bandEdgeGreys = band["edgeGreys"].range();
    h.hubRadius = band["hubRadius"].range();
    if (const auto toward = band.optional("hubWiderToward")) {
        h.hubWiderToward = static_cast<int>(toward->integer(0, 359));
    }
    const Field marks = s["marks"];
    h.markColour = marks["colour"].colour();
    h.outerEnd = marks["outerEnd"].range();
    const Field kinds = marks["kinds"];
    for (size_t i = 0; i < kinds.size(); ++i) {
        const Field k = kinds.at(i);
        h.markKinds.push_back(
            {k["name"].text(), k["values"].numbers(), k["inner"].range(), k["length"].range()});
    }
    if (h.markKinds.empty() || !h.markKinds.back().values.empty()) {
        kinds.fail("must end with a kind of empty values, which takes every other value");
    }
    if (const auto red = s.optional("redMark")) {
        HouseStyle::RedMark r;
        r.colour = (*red)["colour"].colour();
        r.pixels = static_cast<int>((*red)["pixels"].integer(1, 100000));
        const Field box = (*red)["leftBox"];
        if (box.size() != 4) {
            box.fail("is not [left, top, right, bottom]");
        }
        r.left = box.at(0).pixel();
        r.top = box.at(1).pixel();
        r.right = box.at(2).pixel();
        r.bottom = box.at(3).pixel();
        r.distances = (*red)["distances"].range();
        h.redMark = r;
    }
    const Field numerals = s["numerals"];
    h.numeralColour = numerals["colour"].colour();
    h.numeralRadius = numerals["radius"].range();
    h.numeralBearingTolerance = numerals["bearingTolerance"].positive();
    h.numeralHeight = numerals["height"].range();
    const Field legend = s["legend"];
    h.legendColour = legend["colour"].colour();
    const Field lines = legend["lines"];
    for (size_t i = 0; i < lines.size(); ++i) {
        const Field l = lines.at(i);
        HouseStyle::LegendLine line;
        line.text = l["text"].text();
        std::tie(line.top, line.bottom) = l["rows"].intPair();
        if (const auto columns = l.optional("columns")) {
            line.columns = columns->intPair();
        }
        h.legend.push_back(line);
    }
    h.typeface = s["typography"]["typeface"].text();
    return h;
}

} // namespace

GaugeDescription parseGaugeDescription(std::string_view text, const fs::path& file) {
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& error) {
        throw GaugeDataError(file.string() + ": not JSON: " + error.what());
    }
    const Field root(document, "", file);
    GaugeDescription g;
    g.file = file;
    g.name = root["name"].text();
    if (g.name.size() > 15) {
        root["name"].fail("\"" + g.name + "\" is longer than the 15 characters a gauge name holds");
    }
    g.dialUnit = root["dialUnit"].text();
    g.dialSize = root["dialSize"].point();
    if (g.dialSize.x <= 0 || g.dialSize.y <= 0) {
        root["dialSize"].fail("must be positive");
    }
    if (const auto platform = root.optional("platform")) {
        const std::string name = platform->text();
        g.platform = findPlatform(name);
        if (!g.platform) {
            platform->fail("\"" + name + "\" is not a platform panelhost knows (" +
                           platformNames() + ")");
        }
    }
    const Field variables = root["variables"];
    for (size_t i = 0; i < variables.size(); ++i) {
        const Field v = variables.at(i);
        g.variables.push_back(
            {v["id"].word(), v["symbol"].text(), v["meaning"].text(), v["unit"].text()});
    }
    const Field value = root["value"];
    g.value.rawDivisor = value["rawDivisor"].positive();
    if (const auto scalerDivisor = value.optional("scalerDivisor")) {
        g.value.scalerDivisor = scalerDivisor->positive();
    }
    const Range stops = value["stops"].range();
    g.value.lowerStop = stops.min;
    g.value.upperStop = stops.max;
    g.value.instructionLimit = static_cast<uint64_t>(value["instructionLimit"].integer(1, 1000000));
    g.left = needle(root["needles"]["left"], g);
    g.right = needle(root["needles"]["right"], g);
    for (const GaugeNeedle* n : {&g.left, &g.right}) {
        if (n->scaler.has_value() != g.value.scalerDivisor.has_value()) {
            value.fail("a needle with a scaler needs scalerDivisor, and only then");
        }
    }
    g.tooltip = root["tooltip"].word();
    const Field calibration = root["calibration"];
    g.pivot = calibration["pivot"].point();
    g.leftTable = table(calibration["left"]);
    g.rightTable = table(calibration["right"]);
    // The stops are where each table ends: the left rises from the lower, the right falls to it.
    if (g.leftTable.front().dialValue != stops.min || g.leftTable.back().dialValue != stops.max ||
        g.rightTable.front().dialValue != stops.max || g.rightTable.back().dialValue != stops.min) {
        value["stops"].fail("are not where the tables begin and end (left rising, right falling)");
    }
    const Field scale = root["scale"];
    g.scale.first = scale["first"].number();
    g.scale.last = scale["last"].number();
    g.scale.step = scale["step"].positive();
    if (!(g.scale.first < g.scale.last)) {
        scale["last"].fail("must be above first");
    }
    g.scale.labelStep = scale["labelStep"].positive();
    if (const auto red = scale.optional("redLine")) {
        g.scale.redLine = red->number();
    }
    if (const auto sought = scale.optional("sought")) {
        g.scale.distances = (*sought)["distances"].range();
        g.scale.bearings = (*sought)["bearings"].range();
        g.scale.marksStartWithin = (*sought)["marksStartWithin"].positive();
    }
    g.scale.left = lineUpSide(scale["lineUp"]["left"]);
    g.scale.right = lineUpSide(scale["lineUp"]["right"]);
    if (const auto style = root.optional("houseStyle")) {
        g.houseStyle = houseStyle(*style);
    }
    return g;
}

GaugeDescription readGaugeDescription(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw GaugeDataError(file.string() + ": cannot be read");
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw GaugeDataError(file.string() + ": cannot be read");
    }
    return parseGaugeDescription(text, file);
}

GaugeCatalogue GaugeCatalogue::fromFolder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw GaugeDataError(folder.string() + ": not a folder of gauge descriptions");
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files.push_back(entry.path());
        } else if (entry.is_directory() && fs::is_regular_file(entry.path() / "gauge.json")) {
            files.push_back(entry.path() / "gauge.json");
        }
    }
    if (error) {
        throw GaugeDataError(folder.string() + ": cannot be read: " + error.message());
    }
    std::sort(files.begin(), files.end());
    GaugeCatalogue catalogue;
    catalogue.folder_ = folder;
    for (const fs::path& file : files) {
        GaugeDescription description = readGaugeDescription(file);
        const auto [at, added] = catalogue.gauges_.emplace(description.name, description);
        if (!added) {
            throw GaugeDataError(file.string() + ": name: \"" + description.name +
                                 "\" is described already, by " + at->second.file.string());
        }
    }
    return catalogue;
}

const GaugeCatalogue& GaugeCatalogue::builtIn() {
    static const GaugeCatalogue catalogue = fromFolder(PANELHOST_GAUGE_DATA_DIR);
    return catalogue;
}

const GaugeDescription* GaugeCatalogue::find(std::string_view gaugeName) const {
    const auto found = gauges_.find(gaugeName);
    return found == gauges_.end() ? nullptr : &found->second;
}

std::vector<const GaugeDescription*> GaugeCatalogue::descriptions() const {
    std::vector<const GaugeDescription*> all;
    for (const auto& [name, description] : gauges_) {
        all.push_back(&description);
    }
    return all;
}

} // namespace panelhost
