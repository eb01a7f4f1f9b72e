#include "gaugebuild/module_sources.h"

#include "gaugebuild/module_templates.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

namespace panelhost::gaugebuild {

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// The template with each @NAME@ replaced by its value. A placeholder without a value is a fault
// of the templates, not of a description.
std::string fill(std::string_view text, const Values& values) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('@', at);
        if (open == std::string_view::npos) {
            break;
        }
        size_t close = open + 1;
        while (close < text.size() &&
               ((text[close] >= 'A' && text[close] <= 'Z') || text[close] == '_')) {
            ++close;
        }
        if (close == open + 1 || close == text.size() || text[close] != '@') {
            out.append(text.substr(at, open + 1 - at));
            at = open + 1;
            continue;
        }
        const auto found = values.find(text.substr(open + 1, close - open - 1));
        if (found == values.end()) {
            throw std::logic_error("module template: no value for " +
                                   std::string(text.substr(open, close + 1 - open)));
        }
        out.append(text.substr(at, open - at));
        out.append(found->second);
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

// A number as the description would write it: whole numbers in full, others in their shortest
// exact form.
std::string numberText(double value) {
    char text[40];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// A C++ literal of type double for `value`.
std::string doubleLiteral(double value) {
    std::string text = numberText(value);
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Text for a // comment: a control character would end the comment or the line early.
std::string commentText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

std::string points(const std::vector<CalibrationPoint>& table) {
    std::string text;
    for (const CalibrationPoint& p : table) {
        text += "    {" + std::to_string(p.point.x) + ", " + std::to_string(p.point.y) + ", " +
                doubleLiteral(p.dialValue) + "},\n";
    }
    return text;
}

// A whole power of 2, at least 1: a quotient by it is exact in a register.
bool powerOfTwo(double value) {
    if (!(value >= 1 && value < 0x1p62) || value != std::floor(value)) {
        return false;
    }
    const auto whole = static_cast<uint64_t>(value);
    return (whole & (whole - 1)) == 0;
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

const std::string& symbolOf(const GaugeDescription& gauge, uint32_t id) {
    const GaugeVariable* variable = gauge.variable(id);
    if (!variable) {
        // The gauge layer refuses a needle whose variables are not listed.
        throw std::logic_error("module sources: variable " + std::to_string(id) + " not listed");
    }
    return variable->symbol;
}

std::string gaugeData(const GaugeDescription& g, std::string_view shownAs) {
    std::string variables;
    for (const GaugeVariable& v : g.variables) {
        variables += "inline constexpr uint32_t " + v.symbol + " = " + std::to_string(v.id) +
                     "; // " + commentText(v.meaning) + "\n";
    }
    std::string needles;
    for (const auto& [prefix, needle] :
         {std::pair{"Left", &g.left}, std::pair{"Right", &g.right}}) {
        needles += std::string("inline constexpr uint32_t ") + prefix +
                   "NeedleVariable = " + std::to_string(needle->variable) + ";\n";
        if (needle->scaler) {
            needles += std::string("inline constexpr uint32_t ") + prefix +
                       "ScalerVariable = " + std::to_string(*needle->scaler) + ";\n";
        }
    }
    char tooltip[16];
    std::snprintf(tooltip, sizeof tooltip, "0x%X", static_cast<unsigned>(g.tooltip));
    return fill(templates::gaugeData,
                {{"GAUGE_JSON", std::string(shownAs)},
                 {"NAME", g.name},
                 {"NAME_MACRO", upperCase(g.name) + "_GAUGE_NAME"},
                 {"DIAL_UNIT", commentText(g.dialUnit)},
                 {"DIAL_WIDTH", std::to_string(g.dialSize.x)},
                 {"DIAL_HEIGHT", std::to_string(g.dialSize.y)},
                 {"VARIABLES", variables},
                 {"NEEDLES", needles},
                 {"RAW_DIVISOR", doubleLiteral(g.value.rawDivisor)},
                 {"SCALER_DIVISOR", g.value.scalerDivisor
                                        ? "inline constexpr double ScalerDivisor = " +
                                              doubleLiteral(*g.value.scalerDivisor) + ";\n"
                                        : ""},
                 {"LOWER_STOP_DOUBLE", doubleLiteral(g.value.lowerStop)},
                 {"UPPER_STOP_DOUBLE", doubleLiteral(g.value.upperStop)},
                 {"TOOLTIP", tooltip},
                 {"PIVOT_X", std::to_string(g.pivot.x)},
                 {"PIVOT_Y", std::to_string(g.pivot.y)},
                 {"LEFT_POINTS", points(g.leftTable)},
                 {"RIGHT_POINTS", points(g.rightTable)}});
}

std::string records(const GaugeDescription& g, std::string_view shownAs) {
    // Parents are defined before their children.
    struct Needle {
        const char* side;
        const GaugeNeedle* needle;
        const char* children;
    };
    std::string elementLists;
    std::vector<Needle> order;
    if (g.tree == NeedleTree::Siblings) {
        elementLists =
            "GAUGE_RECORD constinit ElementHeader* DialChildren[3] = {&LeftNeedle.header, "
            "&RightNeedle.header, nullptr};\n";
        order = {{"Left", &g.left, "nullptr"}, {"Right", &g.right, "nullptr"}};
    } else {
        elementLists = "GAUGE_RECORD constinit ElementHeader* DialChildren[2] = "
                       "{&RightNeedle.header, nullptr};\n\nGAUGE_RECORD constinit ElementHeader* "
                       "RightNeedleChildren[2] = {&LeftNeedle.header, nullptr};\n";
        order = {{"Right", &g.right, "RightNeedleChildren"}, {"Left", &g.left, "nullptr"}};
    }
    std::string needles;
    for (const Needle& n : order) {
        needles += fill(templates::needle, {{"SIDE", n.side},
                                            {"NAME", g.name},
                                            {"CHILDREN", n.children},
                                            {"ROUTINE", n.needle->routine}}) +
                   "\n";
    }
    const std::string mouseList =
        g.mouseList == MouseListForm::HostSized
            ? "GAUGE_RECORD constinit MouseRect GaugeMouseList[3] = {\n"
              "    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, 0, 0}, .cursorShape = "
              "NoCursor, .tooltipId = " +
                  g.name +
                  "::TooltipId},\n"
                  "    mouseRectClose(),\n"
                  "    mouseListEnd(),\n"
                  "};\n"
            : "GAUGE_RECORD constinit MouseRect GaugeMouseList[5] = {\n"
              "    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, 0, 0}, .cursorShape = "
              "NoCursor},\n"
              "    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, " +
                  g.name + "::DialWidth, " + g.name +
                  "::DialHeight}, .cursorShape = NoCursor, .tooltipId = " + g.name +
                  "::TooltipId},\n"
                  "    mouseRectClose(),\n"
                  "    mouseRectClose(),\n"
                  "    mouseListEnd(),\n"
                  "};\n";
    return fill(templates::records, {{"GAUGE_JSON", std::string(shownAs)},
                                     {"NAME", g.name},
                                     {"NAME_MACRO", upperCase(g.name) + "_GAUGE_NAME"},
                                     {"LEFT_ROUTINE", g.left.routine},
                                     {"RIGHT_ROUTINE", g.right.routine},
                                     {"ELEMENT_LISTS", elementLists},
                                     {"NEEDLES", needles},
                                     {"MOUSE_LIST", mouseList}});
}

std::string values(const GaugeDescription& g, std::string_view shownAs) {
    Values values{{"GAUGE_JSON", std::string(shownAs)},
                  {"NAME", g.name},
                  {"LEFT_ROUTINE", g.left.routine},
                  {"RIGHT_ROUTINE", g.right.routine},
                  {"LOWER_STOP", numberText(g.value.lowerStop)}};
    switch (valueForm(g)) {
    case ValueForm::Plain:
        return fill(templates::valuePlain, values);
    case ValueForm::PlainRounded:
        return fill(templates::valuePlainRounded, values);
    case ValueForm::Scaled:
    case ValueForm::ScaledRounded:
        // Each scaler's record is named by the variable's symbol.
        values["LEFT_SCALER"] = symbolOf(g, *g.left.scaler);
        values["RIGHT_SCALER"] = symbolOf(g, *g.right.scaler);
        return fill(valueForm(g) == ValueForm::Scaled ? templates::valueScaled
                                                      : templates::valueScaledRounded,
                    values);
    }
    throw std::logic_error("module sources: unknown value form");
}

} // namespace

// Between the stops a result must be exactly a double, as the host may read all 80 bits of ST0.
// The registers reach beyond a double's exponent range: a result that would be subnormal or 0 in
// 64 bits is a normal number there. Where the lower stop lies above every such value, the clamp
// takes them to the stop; otherwise the routine rounds each step once at a double's own place,
// through divisors scaled by 2^15360 (see frame/gauge_definition.h). With scalers a subnormal
// quotient can decide a result whatever the stops: a scaler can carry it between them. Rounded
// through memory, it is rounded once where its divisor is a power of 2 (the quotient is exact in
// a register); by another divisor it is rounded twice, so those routines round each step once.
ValueForm valueForm(const GaugeDescription& g) {
    bool rounded = !(g.value.lowerStop > std::numeric_limits<double>::min());
    // The gauge layer holds both needles to a scaler, or neither.
    if (!g.left.scaler || !g.right.scaler) {
        return rounded ? ValueForm::PlainRounded : ValueForm::Plain;
    }
    if (!powerOfTwo(g.value.rawDivisor) || !g.value.scalerDivisor ||
        !powerOfTwo(*g.value.scalerDivisor)) {
        rounded = true;
    }
    return rounded ? ValueForm::ScaledRounded : ValueForm::Scaled;
}

std::vector<std::string> ModuleSources::compiled() const {
    std::vector<std::string> names;
    for (const SourceFile& file : files) {
        if (file.name.ends_with(".cpp") || file.name.ends_with(".rc")) {
            names.push_back(file.name);
        }
    }
    return names;
}

std::string ModuleSources::exports() const {
    for (const SourceFile& file : files) {
        if (file.name.ends_with(".def")) {
            return file.name;
        }
    }
    throw std::logic_error("module sources: no export list");
}

ModuleSources moduleSources(const GaugeDescription& g, std::string_view shownAs) {
    const Values named{{"GAUGE_JSON", std::string(shownAs)}, {"NAME", g.name}};
    return {{{"gauge_data.h", gaugeData(g, shownAs)},
             {"records.cpp", records(g, shownAs)},
             {"values.cpp", values(g, shownAs)},
             {g.name + ".def", fill(templates::moduleDef, named)},
             {g.name + ".rc", fill(templates::moduleRc, named)}}};
}

std::string bitmapLines(const fs::path& dial, const fs::path& needle) {
    return "4096 BITMAP \"" + dial.string() + "\"\n8192 BITMAP \"" + needle.string() + "\"\n";
}

void writeIfChanged(const fs::path& file, std::string_view text) {
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            const std::string old{std::istreambuf_iterator<char>(in), {}};
            if (old == text) {
                return;
            }
        }
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        throw std::runtime_error(file.string() + ": cannot be written");
    }
}

void writeSources(const ModuleSources& sources, const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw std::runtime_error(folder.string() + ": cannot be made: " + error.message());
    }
    for (const SourceFile& file : sources.files) {
        writeIfChanged(folder / file.name, file.text);
    }
}

} // namespace panelhost::gaugebuild
