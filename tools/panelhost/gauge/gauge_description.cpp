/*
 * Turns a gauge description, a JSON document, into a GaugeDescription, and gathers a folder of
 * them into a catalogue keyed by gauge name. Every fault becomes a GaugeDataError naming the file,
 * the field's path and what is wrong. DocumentReader builds the document through the library's SAX
 * interface, so a syntax error becomes a place and token rather than an exception, and it keeps
 * the digits of whole numbers too large for 64 bits. Each value is then read through a Field,
 * which carries its path and records in the shared Reading every key it asked for;
 * refuseUnknownKeys must run after all reading, since it refuses exactly the keys never asked for.
 * readGaugeDescription bounds the file's size before parsing, and GaugeCatalogue reads every
 * description of a folder, either the built-in one or one chosen at run time.
 */
#include "gauge/gauge_description.h"

#include "gauge/dial_geometry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>

namespace panelhost {

namespace fs = std::filesystem;

// The value a needle shows: raw divided by rawDivisor, multiplied by scaler over scalerDivisor
// when scalerDivisor is set, then held within the stops. For raw 500, rawDivisor 10, scaler 3 and
// scalerDivisor 2, x is 50 × 1.5 = 75; with stops [0, 60] the result is 60.
double ValueSteps::apply(double raw, double scaler) const {
    const double x =
        scalerDivisor ? (raw / rawDivisor) * (scaler / *scalerDivisor) : raw / rawDivisor;
    if (x > upperStop) {
        return upperStop;
    }
    // Written as a negation so that a NaN, which fails every comparison, falls to the lower stop
    // rather than passing through.
    if (!(x >= lowerStop)) {
        return lowerStop;
    }
    return x;
}

// Returns the needle showing variableId, the left one first, or null when neither does;
// parseGaugeDescription refuses a description whose two needles share a variable, so for one it
// has read at most one matches.
const GaugeNeedle* GaugeDescription::needleFor(uint32_t variableId) const {
    if (left.variable == variableId) {
        return &left;
    }
    if (right.variable == variableId) {
        return &right;
    }
    return nullptr;
}

// A linear search in the variables' order; a description read by parseGaugeDescription holds no
// repeated id (refuseRepeat), so the first match is the only one.
const GaugeVariable* GaugeDescription::variable(uint32_t id) const {
    const auto found = std::find_if(variables.begin(), variables.end(),
                                    [&](const GaugeVariable& v) { return v.id == id; });
    return found == variables.end() ? nullptr : &*found;
}

namespace {

using nlohmann::json;

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn one word into the
// other, letters compared in any case.
size_t editDistance(std::string_view a, std::string_view b) {
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    };
    // d[i][j] holds the distance between the first i letters of a and the first j of b; row and
    // column 0 are the cost of inserting or deleting every letter.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // Cheapest of deleting a's letter, inserting b's, or keeping or substituting the pair,
            // which costs nothing when the two letters match in any case.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // Two neighbouring letters written the other way round count as one edit: "raidus"
            // against "radius" gives 1, not the 2 substitutions it would otherwise take.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known key a misspelt one most likely means: within a third of its letters (at least one
// edit), or one that differs only in case; none when two are equally near.
std::optional<std::string> nearestKey(std::string_view key, const std::set<std::string>& known) {
    std::optional<std::string> best;
    // bestDistance starts one past the limit, so only a known key at most max(1, size/3) edits
    // away can be kept: for "scaelr" (6 letters) the limit is 2 and the start 3. A key differing
    // only in case is 0 edits away.
    size_t bestDistance = std::max<size_t>(1, key.size() / 3) + 1;
    bool tie = false;
    for (const std::string& k : known) {
        const size_t d = editDistance(key, k);
        // A strictly nearer key clears any tie found at a larger distance, so only a tie at the
        // best distance found makes the answer none.
        if (d < bestDistance) {
            best = k;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

// What one reading of a description keeps beside the document: the file, every key the reader
// asked for in each object (present or not), so that a key nobody asked for is refused with the
// known key it most likely means, and the text of every whole number too large for 64 bits, so
// that a refusal quotes it as written.
struct Reading {
    // Held by reference: the path passed to parseGaugeDescription must outlive the reading.
    const fs::path& file;
    // Keyed by the path text Field builds, such as "houseStyle.bezel" or "variables[2]"; every
    // Field that reaches the same object adds to one set, however many times that object is read.
    std::map<std::string, std::set<std::string>, std::less<>> asked; // object path -> keys
    // Pairs of the parsed double and its text as written; integer() finds a value's text by
    // comparing the double.
    std::vector<std::pair<double, std::string>> largeWholeNumbers;
};

// One value of the description with the path that leads to it, so every fault names its field.
class Field {
public:
    // value_ refers into the parsed document, so a Field must live no longer than the json it was
    // made from.
    Field(const json& value, std::string path, Reading& reading)
        : value_(value), path_(std::move(path)), reading_(&reading) {}

    // The message reads "file: path: what", with the path left out at the document's root, where
    // path_ is empty.
    [[noreturn]] void fail(const std::string& what) const {
        throw GaugeDataError(reading_->file.string() + ": " + (path_.empty() ? "" : path_ + ": ") +
                             what);
    }

    const std::string& path() const { return path_; }

    // A fault of the key `name` of this object, present or not.
    [[noreturn]] void failKey(const char* name, const std::string& what) const {
        // Builds the child's path even when the key is absent, so a fault about a key that was not
        // given still names it, such as houseStyle.redMark.pixels, rather than its parent.
        Field(value_, join(name), *reading_).fail(what);
    }

    // Records name as asked even when this value is not an object, so refuseUnknownKeys never
    // refuses it later; on a non-object it answers absent rather than failing.
    bool has(const char* name) const {
        reading_->asked[path_].insert(name);
        if (!value_.is_object()) {
            return false;
        }
        // Before answering absent, a key of this object that misspells name is refused, since an
        // optional key written wrongly would otherwise count as simply not given.
        if (!value_.contains(name)) {
            refuseMisspelling(name);
            return false;
        }
        return true;
    }

    // A required key: a non-object fails as "is not an object", and an absent key fails as "is
    // missing" under the key's own path, unless a misspelling of it is found and refused first.
    Field operator[](const char* name) const {
        if (!value_.is_object()) {
            fail("is not an object");
        }
        reading_->asked[path_].insert(name);
        const auto found = value_.find(name);
        if (found == value_.end()) {
            refuseMisspelling(name);
            Field(value_, join(name), *reading_).fail("is missing");
        }
        return Field(*found, join(name), *reading_);
    }

    std::optional<Field> optional(const char* name) const {
        if (!has(name)) {
            return std::nullopt;
        }
        // Both has and operator[] record name; the set keeps it once.
        return (*this)[name];
    }

    size_t size() const {
        // Callers bound their indices by this before calling at(), which relies on the library's
        // own checks.
        if (!value_.is_array()) {
            fail("is not a list");
        }
        return value_.size();
    }

    Field at(size_t i) const {
        // List elements get the same "[i]" path that refuseUnknownKeys builds, so the keys asked
        // for inside an element are found again.
        return Field(value_.at(i), path_ + "[" + std::to_string(i) + "]", *reading_);
    }

    double number() const {
        // Any JSON number, integer or floating, read as a double.
        if (!value_.is_number()) {
            fail("is not a number");
        }
        return value_.get<double>();
    }

    double positive() const {
        const double v = number();
        // Written as a negation so that only a value strictly above 0 passes.
        if (!(v > 0)) {
            fail("must be greater than 0");
        }
        return v;
    }

    // Accepts a JSON integer, or a text holding one, within [lowest, highest]. A floating number
    // is refused even when whole, as 2.0 is, and a whole number too large for 64 bits is quoted in
    // the fault with every digit as the file has it.
    int64_t integer(int64_t lowest, int64_t highest) const {
        int64_t v = 0;
        const auto outside = [&](const std::string& number) {
            fail(number + " lies outside " + std::to_string(lowest) + " to " +
                 std::to_string(highest));
        };
        // Above int64's largest, get<int64_t> could not hold it, so it is refused here and quoted
        // through its unsigned value.
        if (value_.is_number_unsigned() &&
            value_.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
            outside(std::to_string(value_.get<uint64_t>()));
        } else if (value_.is_number_float() && std::isfinite(value_.get<double>()) &&
                   value_.get<double>() == std::floor(value_.get<double>())) {
            // Written as a whole number but beyond 64 bits: quoted as written, every digit.
            const double big = value_.get<double>();
            // The lexer makes a float of a whole number that fits neither 64-bit integer type, so
            // the value is looked up by its double among those DocumentReader kept:
            // 99999999999999999999 is reported as written, not as 1e+20. outside() throws, so a
            // match never reaches the next line.
            for (const auto& [number, text] : reading_->largeWholeNumbers) {
                if (number == big) {
                    outside(text);
                }
            }
            fail("is not a whole number");
        } else if (value_.is_number_integer()) {
            v = value_.get<int64_t>();
        } else if (value_.is_string()) {
            // Identifiers the host publishes in hex may be written so: "0xA020".
            const std::string text = value_.get<std::string>();
            size_t used = 0;
            try {
                // Base 0 reads "0x" as hex and a leading 0 as octal ("010" is 8); a value beyond
                // long long throws, which counts here as no digits read.
                v = std::stoll(text, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            // The digits read must cover the whole text, so "12 kg", or "0x" with nothing after
            // it, is refused.
            if (used == 0 || used != text.size()) {
                fail("\"" + text + "\" is not a whole number");
            }
        } else {
            fail("is not a whole number");
        }
        // The range check applies to every accepted form, texts included.
        if (v < lowest || v > highest) {
            fail(std::to_string(v) + " lies outside " + std::to_string(lowest) + " to " +
                 std::to_string(highest));
        }
        return v;
    }

    uint32_t word() const {
        // The cast loses nothing: integer has already bounded the value to 0 through UINT32_MAX.
        return static_cast<uint32_t>(integer(0, std::numeric_limits<uint32_t>::max()));
    }

    // Coordinates are bounded to ±100000, so the int32_t cast loses nothing.
    int32_t pixel() const { return static_cast<int32_t>(integer(-100000, 100000)); }

    std::string text() const {
        // An empty text is refused like a wrong type, which also lets callers read its first
        // character.
        if (!value_.is_string() || value_.get<std::string>().empty()) {
            fail("is not a non-empty text");
        }
        const std::string text = value_.get<std::string>();
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            // Bytes from 0x80 up pass, so UTF-8 letters stay; only C0 controls and DEL are
            // refused, a tab reported as U+0009.
            if (byte < 0x20 || byte == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "U+%04X", byte);
                fail("holds a control character (" + std::string(code) +
                     "); a text here is one line of printable characters");
            }
        }
        return text;
    }

    // A name the module's sources use as is: a C identifier.
    std::string identifier(const char* what) const {
        // text() has refused an empty name, so name[0] exists.
        const std::string name = text();
        const bool valid = !std::isdigit(static_cast<unsigned char>(name[0])) &&
                           std::all_of(name.begin(), name.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                           });
        if (!valid || name.size() > 63) {
            fail("\"" + name + "\" is not " + what +
                 ": up to 63 letters, digits and _, not starting with a digit");
        }
        return name;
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
        // Equal ends are allowed, giving a range of one value.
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
        // Each coordinate is read through pixel(), so each lies within ±100000.
        const auto [x, y] = intPair();
        return {x, y};
    }

    // A grey as one number, or [r, g, b].
    Rgb colour() const {
        // A single number is a grey, repeated into all three channels; anything else must be a
        // list of three integers 0 to 255, and a value that is neither fails in size() as "is not
        // a list".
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
        // Every element must be a number; an empty list gives an empty vector, which callers check
        // where one is needed.
        std::vector<double> all;
        for (size_t i = 0; i < size(); ++i) {
            all.push_back(at(i).number());
        }
        return all;
    }

private:
    // Child paths join with "."; at the root the key stands alone.
    std::string join(const char* name) const { return path_.empty() ? name : path_ + "." + name; }

    // `name` is absent: a key of this object that misspells it is the likelier fault, and said.
    void refuseMisspelling(const char* name) const {
        // Keys already asked for mean something else and are skipped; of the rest, the first one
        // whose nearest key, with name the only candidate, is name gets refused under its own
        // path, so "sclaer" is told "did you mean \"scaler\"?".
        for (const auto& [key, value] : value_.items()) {
            if (!reading_->asked[path_].contains(key) &&
                nearestKey(key, {std::string(name)}) == name) {
                Field(value, join(key.c_str()), *reading_)
                    .fail("is not a known key; did you mean \"" + std::string(name) + "\"?");
            }
        }
    }

    const json& value_;
    std::string path_;
    Reading* reading_;
};

// Every key of the document that the reader never asked for is refused: a misspelt optional key
// would otherwise be ignored without a word.
void refuseUnknownKeys(const json& value, const std::string& path, Reading& reading) {
    // Walks the whole document depth first, objects and lists alike; it runs after every field has
    // been read, so the asked sets are complete.
    if (value.is_object()) {
        const auto asked = reading.asked.find(path);
        // An object the reader never looked into has no set; it is compared with this empty one,
        // so every key of it is refused without a suggestion or a list.
        static const std::set<std::string> none;
        const std::set<std::string>& known = asked == reading.asked.end() ? none : asked->second;
        for (const auto& [key, child] : value.items()) {
            const std::string childPath = path.empty() ? key : path + "." + key;
            if (!known.contains(key)) {
                std::string what = "is not a known key";
                // A near key is suggested; failing that, every key asked for at this path is
                // listed in sorted order, as in "is not a known key of houseStyle.bezel
                // (diagonals, inner, outer, sides, slack, topBottom)".
                if (const auto near = nearestKey(key, known)) {
                    what += "; did you mean \"" + *near + "\"?";
                } else if (!known.empty()) {
                    what += (path.empty() ? " of a description" : " of " + path) + " (";
                    for (const std::string& k : known) {
                        // The first name in the set is written without a comma before it; the set
                        // holds each name once.
                        what += (k == *known.begin() ? "" : ", ") + k;
                    }
                    what += ")";
                }
                // A key is refused before its own children are walked, so the first unknown key
                // met in the walk is the one reported.
                Field(child, childPath, reading).fail(what);
            }
            // A known key's value is checked against the set of its own path.
            refuseUnknownKeys(child, childPath, reading);
        }
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) {
            refuseUnknownKeys(value[i], path + "[" + std::to_string(i) + "]", reading);
        }
    }
}

// A calibration table: at least 2 points, each [x, y, value] with x and y read as pixels; whether
// they lie on the dial and run in order is left to checkTable, once dialSize and the pivot are
// known.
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

// Relies on gauge.variables being read already: variable and scaler must name ids among them. The
// routine must be a C identifier; that the two needles' routines differ is checked by the caller.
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
    n.routine = field["routine"].identifier("a routine name");
    return n;
}

// counterClockwise is required; onMark and marks are set only when given, otherwise LineUpSide
// keeps its own defaults.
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

// A seed of the generator's noise: a whole number or a hex text.
uint64_t seed(const Field& f) {
    // Bounded to int64's range because integer reads into int64_t, so a seed is 0 to 2^63 − 1,
    // written as a whole number or as hex text.
    return static_cast<uint64_t>(f.integer(0, std::numeric_limits<int64_t>::max()));
}

// Each ellipse is four numbers with both radii strictly above 0, so drawnRedMark divides by
// positive radii; the list must hold at least one.
std::vector<DialDrawing::Ellipse> discOf(const Field& disc) {
    std::vector<DialDrawing::Ellipse> ellipses;
    for (size_t i = 0; i < disc.size(); ++i) {
        const std::vector<double> e = disc.at(i).numbers();
        if (e.size() != 4 || !(e[2] > 0) || !(e[3] > 0)) {
            disc.at(i).fail("is not an ellipse [centreX, centreY, radiusX, radiusY]");
        }
        ellipses.push_back({e[0], e[1], e[2], e[3]});
    }
    // Checked after the loop, so a value that is not a list fails first, as "is not a list".
    if (ellipses.empty()) {
        disc.fail("needs at least one ellipse");
    }
    return ellipses;
}

// The disc and the red mark of a dial's drawing: what the red mark's expectations derive from.
DialDrawing redMarkDrawing(const Field& d) {
    // Reads only what drawnRedMark needs, so the red mark's expectations can be derived before
    // dialDrawing reads the rest; both record into the same asked sets, so reading these keys
    // twice is harmless.
    DialDrawing w;
    w.disc = discOf(d["disc"]);
    const Field red = d["redMark"];
    w.redInner = red["inner"].positive();
    w.redOuter = red["outer"].positive();
    w.redHalfWidth = red["halfWidth"].positive();
    return w;
}

// markKinds and redMark come from the house style read before, so the drawing gives one shape for
// each kind of mark and a red mark exactly when the house style describes one.
DialDrawing dialDrawing(const Field& d, size_t markKinds, bool redMark) {
    DialDrawing w;
    w.disc = discOf(d["disc"]);
    const Field bezel = d["bezel"];
    w.bezelOuter = bezel["outer"].positive();
    const std::vector<double> greys = bezel["greys"].numbers();
    if (greys.size() != 3) {
        bezel["greys"].fail("is not [top and bottom, diagonals, sides]");
    }
    // The bezel's three greys, in the fixed order the fault message gives: top and bottom,
    // diagonals, sides.
    w.bezelTopBottom = greys[0];
    w.bezelDiagonals = greys[1];
    w.bezelSides = greys[2];
    w.bezelEvenWithin = bezel["evenWithin"].number();
    w.bezelSeed = seed(bezel["seed"]);
    const Field face = d["face"];
    w.mottleShare = face["mottleShare"].number();
    w.faceSeed = seed(face["seed"]);
    const Field band = d["band"];
    w.hubRadius = band["hubRadius"].positive();
    const std::vector<double> hubCentre = band["hubCentre"].numbers();
    if (hubCentre.size() != 2) {
        band["hubCentre"].fail("is not [dx, dy] from the pivot");
    }
    w.hubCentreDx = hubCentre[0];
    w.hubCentreDy = hubCentre[1];
    w.bandEdgeProfile = band["edgeProfile"].numbers();
    if (w.bandEdgeProfile.empty()) {
        band["edgeProfile"].fail("needs at least one grey");
    }
    w.grainShare = band["grainShare"].number();
    w.bandSeed = seed(band["seed"]);
    const Field marks = d["marks"];
    w.markEdge = marks["edge"].number();
    w.markShadow = marks["shadow"].number();
    w.markWidth = marks["width"].positive();
    w.markEdgeWidth = marks["edgeWidth"].positive();
    const Field shapes = marks["shapes"];
    // One shape per kind of mark, in the order of houseStyle.marks.kinds.
    if (shapes.size() != markKinds) {
        shapes.fail("needs one shape for each of the " + std::to_string(markKinds) +
                    " kinds of mark");
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Field inner = shapes.at(i)["inner"];
        const Field length = shapes.at(i)["length"];
        // Each shape's inner and length are pairs: the value at the first mark and at the last.
        if (inner.size() != 2 || length.size() != 2) {
            shapes.at(i).fail("inner and length are each [at the first value, at the last]");
        }
        w.markShapes.push_back({{inner.at(0).number(), inner.at(1).number()},
                                {length.at(0).number(), length.at(1).number()}});
    }
    // has records "redMark" as asked, so an unwanted red mark is refused with this message rather
    // than as an unknown key.
    if (!redMark && d.has("redMark")) {
        d["redMark"].fail("is drawn only where houseStyle.redMark describes a red mark");
    }
    if (redMark) {
        const Field red = d["redMark"];
        w.redInner = red["inner"].positive();
        w.redOuter = red["outer"].positive();
        w.redHalfWidth = red["halfWidth"].positive();
    }
    const Field numerals = d["numerals"];
    w.numeralGap = numerals["gap"].number();
    w.numeralCentreMin = numerals["centreMin"].positive();
    return w;
}

// What the red mark of a drawn dial shows, from the geometry the generator draws it with: its
// pixels on the left of the pivot (those inside the disc), their box and their distances from
// the pivot, rounded out to whole pixels.
HouseStyle::RedMark drawnRedMark(const GaugeDescription& g, const DialDrawing& drawing,
                                 double redLine) {
    // The box starts inverted, left and top at the largest int and right and bottom at the
    // smallest, so the first kept pixel sets every side; if no pixel is kept, the box and
    // distances keep these starting values.
    HouseStyle::RedMark red;
    // Where the left table puts the red line's value; bearingForValue throws std::invalid_argument
    // for a value outside that table.
    const double bearing = bearingForValue(g.leftTable, g.pivot, redLine);
    red.left = red.top = std::numeric_limits<int>::max();
    red.right = red.bottom = std::numeric_limits<int>::min();
    red.distances = {std::numeric_limits<double>::max(), 0};
    for (const PixelPoint p : redMarkPixels(g.pivot, bearing, drawing.redInner, drawing.redOuter,
                                            drawing.redHalfWidth, g.dialSize)) {
        // A pixel counts only inside at least one of the disc's ellipses, where ((x − cx)/rx)² +
        // ((y − cy)/ry)² ≤ 1, so a pixel on an ellipse's edge counts.
        const bool inDisc = std::any_of(drawing.disc.begin(), drawing.disc.end(), [&](auto& e) {
            const double dx = (p.x - e.centreX) / e.radiusX;
            const double dy = (p.y - e.centreY) / e.radiusY;
            return dx * dx + dy * dy <= 1.0;
        });
        // Only pixels strictly left of the pivot's column are kept, the side the expectations
        // describe.
        if (!inDisc || p.x >= g.pivot.x) {
            continue;
        }
        ++red.pixels;
        red.left = std::min(red.left, p.x);
        red.top = std::min(red.top, p.y);
        red.right = std::max(red.right, p.x);
        red.bottom = std::max(red.bottom, p.y);
        // Distances widen outward to whole pixels: a pixel 3 left of and 5 above the pivot lies
        // 5.83 away, widening the range to take in 5 and 6.
        const double distance = std::hypot(p.x - g.pivot.x, p.y - g.pivot.y);
        red.distances = {std::min(red.distances.min, std::floor(distance)),
                         std::max(red.distances.max, std::ceil(distance))};
    }
    return red;
}

HouseStyle houseStyle(const Field& s, const GaugeDescription& g) {
    HouseStyle h;
    h.dialResolution = static_cast<int32_t>(s["resolution"]["dial"].integer(1, 1000000));
    h.needleResolution = static_cast<int32_t>(s["resolution"]["needle"].integer(1, 1000000));
    const std::string palette = s["palette"].text();
    if (palette != "shared" && palette != "system") {
        s["palette"].fail("\"" + palette + "\" is neither \"shared\" nor \"system\"");
    }
    h.palette = palette == "shared" ? HouseStyle::Palette::Shared : HouseStyle::Palette::System;
    // The system palette's own colours lie between its system colours, from 11 to 238.
    const bool shared = h.palette == HouseStyle::Palette::Shared;
    // The mottle's entry range depends on the palette: 0 to 255 in the shared palette, 11 to 238
    // in the system one.
    h.mottleEntry = static_cast<int>(s["mottleEntry"].integer(shared ? 0 : 11, shared ? 255 : 238));
    h.redEntry = static_cast<int>(s["redEntry"].integer(0, 255));
    // The red entry may be any of 0 to 255, but not the mottle's.
    if (h.redEntry == h.mottleEntry) {
        s["redEntry"].fail("is the mottle's entry too; each colour takes an entry of its own");
    }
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
    // The last kind must have empty values, the kind that takes every other value; an empty list
    // of kinds is refused with the same message.
    if (h.markKinds.empty() || !h.markKinds.back().values.empty()) {
        kinds.fail("must end with a kind of empty values, which takes every other value");
    }
    if (const auto red = s.optional("redMark")) {
        HouseStyle::RedMark r;
        r.colour = (*red)["colour"].colour();
        // The red mark stands at scale.redLine, read before houseStyle is called; without it
        // nothing can be derived or checked.
        if (!g.scale.redLine) {
            red->fail("describes a red mark, but scale.redLine gives it no value");
        }
        // What the drawn mark shows is derived from its drawing where the description has one;
        // numbers given here win.
        const auto drawing = s.optional("drawing");
        std::optional<HouseStyle::RedMark> drawn;
        // Builds the drawing's expectations once, on the first key that needs them, and reuses
        // them for the rest; without houseStyle.drawing, the first key not given fails under its
        // own path, such as houseStyle.redMark.pixels.
        const auto derived = [&](const char* key) -> const HouseStyle::RedMark& {
            if (!drawing) {
                red->failKey(key, "is missing; it is derived only from houseStyle.drawing.redMark");
            }
            if (!drawn) {
                drawn = drawnRedMark(g, redMarkDrawing(*drawing), *g.scale.redLine);
            }
            return *drawn;
        };
        // Each of pixels, leftBox and distances is taken as written when given and derived
        // otherwise, independently of the other two.
        if (const auto pixels = red->optional("pixels")) {
            r.pixels = static_cast<int>(pixels->integer(1, 100000));
        } else {
            r.pixels = derived("pixels").pixels;
        }
        if (const auto box = red->optional("leftBox")) {
            if (box->size() != 4) {
                box->fail("is not [left, top, right, bottom]");
            }
            r.left = box->at(0).pixel();
            r.top = box->at(1).pixel();
            r.right = box->at(2).pixel();
            r.bottom = box->at(3).pixel();
        } else {
            const HouseStyle::RedMark& d = derived("leftBox");
            // Copies the four sides of the derived box at once.
            std::tie(r.left, r.top, r.right, r.bottom) = std::tie(d.left, d.top, d.right, d.bottom);
        }
        if (const auto distances = red->optional("distances")) {
            r.distances = distances->range();
        } else {
            r.distances = derived("distances").distances;
        }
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
    h.numeralPixels = s["typography"]["numeralHeight"].positive();
    // Read last because it needs the count of mark kinds and whether a red mark was described,
    // both set above.
    if (const auto drawing = s.optional("drawing")) {
        h.drawing = dialDrawing(*drawing, h.markKinds.size(), h.redMark.has_value());
    }
    return h;
}

// Far beyond any printed dial (ours have 31 and 36 marks), and small enough that measuring
// every mark stays within bounded memory.
constexpr int MaxScaleMarks = 10000;

// The shortest text that reads back as the same double: 2.0 gives "2", 0.1 gives "0.1"; 32 bytes
// hold any such text.
std::string shortNumber(double value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string lowercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The last variable read repeats no earlier one's id or symbol (symbols go in any case).
void refuseRepeat(const std::vector<GaugeVariable>& variables, const Field& field) {
    // Only the variable just added is compared with the earlier ones; since parseGaugeDescription
    // calls this after every push, every pair is compared once.
    const GaugeVariable& last = variables.back();
    for (size_t i = 0; i + 1 < variables.size(); ++i) {
        if (variables[i].id == last.id) {
            field["id"].fail(std::to_string(last.id) + " is given already, by variables[" +
                             std::to_string(i) + "]");
        }
        // Symbols compare without case, so "Rpm" after "rpm" is refused.
        if (lowercase(variables[i].symbol) == lowercase(last.symbol)) {
            field["symbol"].fail("\"" + last.symbol + "\" is given already, by variables[" +
                                 std::to_string(i) + "] (symbols are matched in any case)");
        }
    }
}

// Text safe to print: bytes outside printable ASCII (an ill-formed UTF-8 byte among them) as
// \xNN.
std::string printable(std::string_view text) {
    // A tab becomes \x09 and a byte 0xC3 becomes \xC3, so a fault message holds only printable
    // ASCII.
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// Line and column (from 1) of the byte at `offset`.
std::string position(std::string_view text, size_t offset) {
    // An offset past the text is taken as its end.
    offset = std::min(offset, text.size());
    const size_t line =
        1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
    // Searches back from the byte before offset for the newline that starts its line; at offset 0
    // the column is 1.
    const size_t lineStart = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const size_t column =
        offset - (lineStart == std::string_view::npos || offset == 0 ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Degrees clockwise from straight up, seen from the pivot on the screen (y grows downward).
double bearingFrom(PixelPoint pivot, PixelPoint p) {
    // atan2(dx, −dy) because y grows downward: a point right of the pivot gives 90, one below it
    // 180, one left of it −90, turned into 270.
    const double degrees = std::atan2(p.x - pivot.x, pivot.y - p.y) * 180 / std::numbers::pi;
    return degrees < 0 ? degrees + 360 : degrees;
}

// A table's points lie on the dial, apart from the pivot, and run clockwise (each less than half
// a turn on from the one before), their values rising (`direction` +1, the left table) or
// falling (-1, the right).
void checkTable(const Field& field, const std::vector<CalibrationPoint>& table,
                const GaugeDescription& g, int direction) {
    for (size_t i = 0; i < table.size(); ++i) {
        const PixelPoint p = table[i].point;
        const std::string where = "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
        // Points must lie in [0, dialSize) on each axis, and not on the pivot, which gives no
        // bearing.
        if (p.x < 0 || p.y < 0 || p.x >= g.dialSize.x || p.y >= g.dialSize.y) {
            field.at(i).fail(where + " lies off the " + std::to_string(g.dialSize.x) + " x " +
                             std::to_string(g.dialSize.y) + " dial (dialSize)");
        }
        if (p == g.pivot) {
            field.at(i).fail(where + " is the pivot, which gives no direction");
        }
        if (i == 0) {
            continue;
        }
        const double before = table[i - 1].dialValue;
        // Strict: equal neighbouring values are refused as well as values running the wrong way.
        if (!(direction * (table[i].dialValue - before) > 0)) {
            field.at(i).fail(
                shortNumber(table[i].dialValue) + " does not " +
                (direction > 0 ? "rise above" : "fall below") + " " + field.path() + "[" +
                std::to_string(i - 1) + "]'s " + shortNumber(before) + "; the " +
                (direction > 0 ? "left table's values rise" : "right table's values fall") +
                " point by point");
        }
        // The clockwise turn from the previous point, in [0, 360): from bearing 350 to 10 it is 20
        // and passes; from 10 to 350 it is 340, refused as 20 degrees counter-clockwise. Two
        // points on one bearing turn 0 and are refused too.
        const double turn = std::fmod(
            bearingFrom(g.pivot, p) - bearingFrom(g.pivot, table[i - 1].point) + 360, 360);
        if (!(turn > 0 && turn < 180)) {
            field.at(i).fail(where + " turns " + shortNumber(std::round((360 - turn) * 10) / 10) +
                             " degrees counter-clockwise from " + field.path() + "[" +
                             std::to_string(i - 1) +
                             "]; a table's points run clockwise about the pivot");
        }
    }
}

// Which brackets and quote are open at `offset`: "{[" and a '"' last when inside a text.
std::string openAt(std::string_view text, size_t offset) {
    std::string open;
    bool inText = false;
    // Keeps a stack of open '{' and '['; a closer pops whatever is on top, and one with nothing
    // open is ignored.
    for (size_t i = 0; i < std::min(offset, text.size()); ++i) {
        const char c = text[i];
        if (inText) {
            // Inside a text a backslash skips the byte after it, so an escaped quote does not end
            // the text.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inText = false;
            }
        } else if (c == '"') {
            inText = true;
        } else if (c == '{' || c == '[') {
            open += c;
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        }
    }
    return inText ? open + '"' : open;
}

// Builds the document as the library's own reader does, keeps the text of every whole number
// too large for 64 bits, and keeps a syntax error's place and token rather than throwing it.
class DocumentReader {
public:
    // The second argument turns off the DOM builder's exceptions, so a syntax error reaches
    // parse_error here instead.
    explicit DocumentReader(json& root) : dom_(root, false) {}

    // Every event but number_float and parse_error is passed on to the DOM builder unchanged.
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string& text) {
        // A number written with only digits and '-' but delivered as a float is a whole number too
        // large for either 64-bit integer type; its text is kept for integer() to quote.
        if (text.find_first_not_of("-0123456789") == std::string::npos) {
            largeWholeNumbers.emplace_back(v, text);
        }
        return dom_.number_float(v, text);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(std::string& v) { return dom_.key(v); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t place, const std::string& token,
                     const nlohmann::detail::exception& error) {
        // Records where parsing stopped and the library's message; returning false ends the parse.
        errorPlace = place;
        errorToken = token;
        errorKind = error.what();
        return false;
    }

    std::vector<std::pair<double, std::string>> largeWholeNumbers;
    std::optional<std::size_t> errorPlace; // byte after the last one read
    std::string errorToken, errorKind;

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
};

// What is wrong with text that is not JSON, in a sentence of ours with its place in the file.
// The reader's own message only tells which kind of fault it is.
std::string syntaxFault(const DocumentReader& reader, std::string_view text) {
    // errorPlace counts the bytes read, so the faulty byte is the one before it; a place of 0
    // stays 0.
    const size_t at = *reader.errorPlace == 0 ? 0 : *reader.errorPlace - 1;
    const std::string& kind = reader.errorKind;
    const std::string token = printable(reader.errorToken);
    std::string what;
    // The branches tell faults apart by words in the library's message, so they follow its
    // wording.
    if (kind.find("number overflow") != std::string::npos) {
        what = "the number " + token + " is beyond the largest a double holds";
    } else if (kind.find("unexpected end of input") != std::string::npos ||
               kind.find("missing closing quote") != std::string::npos) {
        // At the end of the text, whatever is still open names what is missing: an unclosed text
        // first, otherwise the innermost bracket.
        const std::string open = openAt(text, text.size());
        what = "the text ends before the description does: ";
        what += open.empty()         ? std::string("a value is missing")
                : open.back() == '"' ? std::string("a text's closing '\"' is missing")
                : open.back() == '{' ? std::string("an object's closing '}' is missing")
                                     : std::string("a list's closing ']' is missing");
    } else if (kind.find("UTF-8") != std::string::npos) {
        what = "a byte that is not UTF-8 in the text " + token;
    } else if (kind.find("control character") != std::string::npos) {
        what = "a control character in the text " + token +
               "; write it as an escape (\\n, \\t, \\u0001)";
    } else if (kind.find("invalid literal") != std::string::npos ||
               kind.find("invalid number") != std::string::npos) {
        what = token + " is not a value: a value is a number (no NaN or Infinity), a \"text\", " +
               "true, false, null, a [list] or an {object}";
    } else {
        // The reader names what it expected in its grammar's words; ours are a gauge maker's.
        const auto expected = kind.find("; expected ");
        // wanted holds the message from "; expected " on; substr(11) drops those 11 characters,
        // leaving the library's own words for what it expected.
        const std::string wanted = expected == std::string::npos ? "" : kind.substr(expected);
        // A stray '}' after a comma in an object reads "unexpected '}' where a \"key\" in quotes
        // should be".
        what = "unexpected " + (at < text.size() ? printable("'" + std::string(1, text[at]) + "'")
                                                 : std::string("end of the text"));
        // "string literal" is looked for before the broader "literal", which the library also uses
        // when a value is expected.
        if (wanted.find("string literal") != std::string::npos) {
            what += " where a \"key\" in quotes should be";
        } else if (wanted.find("literal") != std::string::npos) {
            what += " where a value should be";
        } else if (wanted.find("end of input") != std::string::npos) {
            what += " after the description's end";
        } else if (!wanted.empty()) {
            what += " where " + printable(wanted.substr(11)) + " should be";
        }
    }
    return "at " + position(text, at) + ": " + what;
}

} // namespace

// Fields are read in an order with dependencies: variables before needles, which name them;
// value.stops, dialSize and the pivot before the tables are checked; scale before houseStyle,
// whose red mark needs scale.redLine; and refuseUnknownKeys after everything.
GaugeDescription parseGaugeDescription(std::string_view text, const fs::path& file) {
    json document;
    DocumentReader reader(document);
    // sax_parse reports a syntax error through reader.parse_error and stops rather than throwing.
    json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.errorPlace) {
        throw GaugeDataError(file.string() + ": not JSON: " + syntaxFault(reader, text));
    }
    // The reader is not needed after this, so the kept numbers move into the reading.
    Reading reading{file, {}, std::move(reader.largeWholeNumbers)};
    const Field root(document, "", reading);
    GaugeDescription g;
    g.file = file;
    g.name = root["name"].text();
    // Length first, then the character set; text() has refused an empty name, so g.name[0] exists.
    if (g.name.size() > 15) {
        root["name"].fail("\"" + g.name + "\" is longer than the 15 characters a gauge name holds");
    }
    if (!std::islower(static_cast<unsigned char>(g.name[0])) ||
        !std::all_of(g.name.begin(), g.name.end(), [](char c) {
            return std::islower(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c)) || c == '_';
        })) {
        root["name"].fail("\"" + g.name +
                          "\" is not a gauge name: lower-case letters, digits and _, starting "
                          "with a letter (it names the module's file and its constants)");
    }
    g.dialUnit = root["dialUnit"].text();
    g.dialSize = root["dialSize"].point();
    // point() allows negative pixels; the sizes must have both sides above 0.
    if (g.dialSize.x <= 0 || g.dialSize.y <= 0) {
        root["dialSize"].fail("must be positive");
    }
    g.needleSize = root["needleSize"].point();
    if (g.needleSize.x <= 0 || g.needleSize.y <= 0) {
        root["needleSize"].fail("must be positive");
    }
    if (const auto platform = root.optional("platform")) {
        const std::string name = platform->text();
        // Optional; when given, the platform must be one findPlatform knows.
        g.platform = findPlatform(name);
        if (!g.platform) {
            platform->fail("\"" + name + "\" is not a platform panelhost knows (" +
                           platformNames() + ")");
        }
    }
    const Field variables = root["variables"];
    for (size_t i = 0; i < variables.size(); ++i) {
        const Field v = variables.at(i);
        g.variables.push_back({v["id"].word(), v["symbol"].identifier("a symbol"),
                               v["meaning"].text(), v["unit"].text()});
        // Checked right after each push, so the fault names the later of two repeated variables.
        refuseRepeat(g.variables, v);
    }
    const Field value = root["value"];
    g.value.rawDivisor = value["rawDivisor"].positive();
    if (const auto scalerDivisor = value.optional("scalerDivisor")) {
        g.value.scalerDivisor = scalerDivisor->positive();
    }
    // range() keeps min ≤ max; the shown value is clamped between the stops, and the tables must
    // end on them.
    const Range stops = value["stops"].range();
    g.value.lowerStop = stops.min;
    g.value.upperStop = stops.max;
    g.value.instructionLimit = static_cast<uint64_t>(value["instructionLimit"].integer(1, 1000000));
    const Field needles = root["needles"];
    const std::string tree = needles["tree"].text();
    if (tree != "siblings" && tree != "chain") {
        needles["tree"].fail("\"" + tree +
                             "\" is neither \"siblings\" (both needles children of the dial) "
                             "nor \"chain\" (the left needle the right's child)");
    }
    g.tree = tree == "siblings" ? NeedleTree::Siblings : NeedleTree::Chain;
    g.left = needle(needles["left"], g);
    g.right = needle(needles["right"], g);
    // The two needles must show different variables and call different routines.
    if (g.right.variable == g.left.variable) {
        needles["right"]["variable"].fail(
            std::to_string(g.right.variable) +
            " is the left needle's variable too; each needle shows a variable of its own");
    }
    if (g.right.routine == g.left.routine) {
        needles["right"]["routine"].fail("\"" + g.right.routine +
                                         "\" is the left needle's routine too; each needle's "
                                         "routine takes a name of its own");
    }
    const std::string mouse = root["mouseList"].text();
    if (mouse != "hostSized" && mouse != "statedWithinHostSized") {
        root["mouseList"].fail("\"" + mouse +
                               "\" is neither \"hostSized\" nor \"statedWithinHostSized\"");
    }
    g.mouseList =
        mouse == "hostSized" ? MouseListForm::HostSized : MouseListForm::StatedWithinHostSized;
    // A scaler on either needle requires scalerDivisor, and scalerDivisor requires a scaler on
    // both: with a divisor and a scaler only on the left, the right needle fails.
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
    // After the end check; it needs dialSize and the pivot, both read above.
    checkTable(calibration["left"], g.leftTable, g, +1);
    checkTable(calibration["right"], g.rightTable, g, -1);
    const Field scale = root["scale"];
    g.scale.first = scale["first"].number();
    g.scale.last = scale["last"].number();
    g.scale.step = scale["step"].positive();
    if (!(g.scale.first < g.scale.last)) {
        scale["last"].fail("must be above first");
    }
    g.scale.labelStep = scale["labelStep"].positive();
    for (const char* step : {"step", "labelStep"}) {
        // Counts marks as (last − first)/step + 1: first 0, last 100 and step 0.01 make 10001,
        // over MaxScaleMarks, and are refused; labelStep is bounded the same way.
        const double marks = (g.scale.last - g.scale.first) / scale[step].number() + 1;
        if (!(marks <= MaxScaleMarks)) {
            scale[step].fail(shortNumber(scale[step].number()) + " makes " +
                             shortNumber(std::floor(marks)) + " marks from " +
                             shortNumber(g.scale.first) + " to " + shortNumber(g.scale.last) +
                             "; a scale has at most " + std::to_string(MaxScaleMarks));
        }
    }
    if (const auto divisor = scale.optional("labelDivisor")) {
        g.scale.labelDivisor = divisor->positive();
    }
    // Marks stand where the needles can point: within the stops, give or take a hundredth of a
    // step (a stop just inside a round mark, as a table read through a scaler may have).
    const double reach = g.scale.step / 100;
    if (g.scale.first < stops.min - reach) {
        scale["first"].fail(shortNumber(g.scale.first) + " lies below the lower stop " +
                            shortNumber(stops.min) +
                            " (value.stops); a mark stands where a needle can point");
    }
    if (g.scale.last > stops.max + reach) {
        scale["last"].fail(shortNumber(g.scale.last) + " lies beyond the upper stop " +
                           shortNumber(stops.max) +
                           " (value.stops); a mark stands where a needle can point");
    }
    if (const auto red = scale.optional("redLine")) {
        g.scale.redLine = red->number();
        // The red line must fall within 1e-9 of a whole number of steps from first: with first 0
        // and step 2.5, 7.5 is 3 steps and passes, while 8 is 3.2 steps and is refused.
        const double steps = (*g.scale.redLine - g.scale.first) / g.scale.step;
        if (*g.scale.redLine < g.scale.first || *g.scale.redLine > g.scale.last) {
            red->fail(shortNumber(*g.scale.redLine) + " lies outside the scale, " +
                      shortNumber(g.scale.first) + " to " + shortNumber(g.scale.last));
        }
        if (std::abs(steps - std::round(steps)) > 1e-9) {
            red->fail(shortNumber(*g.scale.redLine) + " is not on a mark (every " +
                      shortNumber(g.scale.step) + " from " + shortNumber(g.scale.first) +
                      "); the red line is drawn on one");
        }
    }
    if (const auto sought = scale.optional("sought")) {
        // sought is optional as a whole, but when given it needs all three keys.
        g.scale.distances = (*sought)["distances"].range();
        g.scale.bearings = (*sought)["bearings"].range();
        g.scale.marksStartWithin = (*sought)["marksStartWithin"].positive();
    }
    g.scale.left = lineUpSide(scale["lineUp"]["left"]);
    g.scale.right = lineUpSide(scale["lineUp"]["right"]);
    // houseStyle reads g.pivot, g.leftTable, g.dialSize and g.scale.redLine, all set above.
    if (const auto style = root.optional("houseStyle")) {
        g.houseStyle = houseStyle(*style, g);
    }
    // Last, once every key read above has been recorded as asked.
    refuseUnknownKeys(document, "", reading);
    return g;
}

namespace {

// Ours take 5 KB; a description is read whole, so its size is bounded.
constexpr std::uintmax_t MaxDescriptionBytes = 1 << 20;

// Why `file` cannot be a description, or nothing: it must be a regular file (after symbolic
// links) of at most MaxDescriptionBytes.
std::optional<std::string> unreadable(const fs::path& file) {
    std::error_code error;
    // fs::status follows symbolic links, so a link is judged by what it leads to.
    const fs::file_status status = fs::status(file, error);
    if (error) {
        // A loop of links is said in words; any other error quotes the system's message.
        return error == std::errc::too_many_symbolic_link_levels
                   ? "cannot be read: its symbolic links form a loop"
                   : "cannot be read: " + error.message();
    }
    if (fs::is_directory(status)) {
        return std::string("is a folder, not a description");
    }
    if (!fs::is_regular_file(status)) {
        return std::string("is not a regular file (a device, FIFO or socket), not a description");
    }
    // If the size cannot be read, the file is let through here; readGaugeDescription still bounds
    // what it reads.
    const std::uintmax_t size = fs::file_size(file, error);
    if (!error && size > MaxDescriptionBytes) {
        return "is " + std::to_string(size) + " bytes; a description has at most " +
               std::to_string(MaxDescriptionBytes);
    }
    return std::nullopt;
}

} // namespace

GaugeDescription readGaugeDescription(const fs::path& file) {
    if (const auto why = unreadable(file)) {
        throw GaugeDataError(file.string() + ": " + *why);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw GaugeDataError(file.string() + ": cannot be read");
    }
    // At most one byte more than the limit: a file that grew since it was measured is refused
    // too, and memory stays bounded.
    std::string text(MaxDescriptionBytes + 1, '\0');
    // A short read sets eof and fail but not bad, so only bad means the read itself went wrong.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        throw GaugeDataError(file.string() + ": cannot be read");
    }
    // gcount is the number of bytes that came in: a file of exactly MaxDescriptionBytes passes,
    // one byte more is refused.
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > MaxDescriptionBytes) {
        throw GaugeDataError(file.string() + ": is larger than " +
                             std::to_string(MaxDescriptionBytes) +
                             " bytes; a description is not that large");
    }
    return parseGaugeDescription(text, file);
}

// Any entry that cannot be read or parsed throws, so a folder yields a whole catalogue or none.
GaugeCatalogue GaugeCatalogue::fromFolder(const fs::path& folder) {
    std::error_code error;
    // A folder that is missing or cannot be examined fails the same way as a path that is not a
    // folder.
    if (!fs::is_directory(folder, error)) {
        throw GaugeDataError(folder.string() + ": not a folder of gauge descriptions");
    }
    // Every *.json is meant as a description, and so is every gauge.json one folder down: one
    // that cannot be (a folder, a device, a loop of links) is said, never skipped.
    std::vector<fs::path> files;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path path = entries->path();
        std::error_code kind;
        // The status is read only for its error: a loop of symbolic links cannot be classed as a
        // file or a folder, so it is listed and refused when read.
        static_cast<void>(fs::status(path, kind));
        if (path.extension() == ".json" || kind == std::errc::too_many_symbolic_link_levels) {
            files.push_back(path); // a loop of links could be meant as either: said when read
        } else if (fs::is_directory(path, kind) &&
                   fs::symlink_status(path / "gauge.json", kind).type() !=
                       fs::file_type::not_found) {
            // symlink_status does not follow a link, so a gauge.json that is a broken or looping
            // link is still listed and refused by readGaugeDescription rather than skipped.
            files.push_back(path / "gauge.json");
        }
    }
    // error is set either when the iterator is made or by an increment, which ends the loop either
    // way.
    if (error) {
        throw GaugeDataError(folder.string() + ": cannot be read: " + error.message());
    }
    // Sorted so the files are read in one order on every system: of two descriptions with one
    // name, the later path is refused, naming the earlier.
    std::sort(files.begin(), files.end());
    GaugeCatalogue catalogue;
    catalogue.folder_ = folder;
    for (const fs::path& file : files) {
        GaugeDescription description = readGaugeDescription(file);
        // Keyed by gauge name; a name given twice is refused.
        const auto [at, added] = catalogue.gauges_.emplace(description.name, description);
        if (!added) {
            throw GaugeDataError(file.string() + ": name: \"" + description.name +
                                 "\" is described already, by " + at->second.file.string());
        }
    }
    return catalogue;
}

namespace {

// An installed or unpacked package keeps its descriptions at ../share/panelhost/gauges from the
// program; a program run from the build has none there and reads the build's copies.
fs::path builtInFolder() {
    std::error_code error;
    // /proc/self/exe is Linux's link to the running program; if it cannot be read, the build's
    // folder is used.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two parents up from the program: a program at a/bin/p looks in a/share/panelhost/gauges.
        const fs::path installed = program.parent_path().parent_path() / "share/panelhost/gauges";
        if (fs::is_directory(installed, error)) {
            return installed;
        }
    }
    // The folder set by the build, used when no installed folder is found.
    return PANELHOST_GAUGE_DATA_DIR;
}

std::optional<GaugeCatalogue>& chosenCatalogue() {
    // Empty until choose succeeds; a function-local static, made on first use.
    static std::optional<GaugeCatalogue> catalogue;
    return catalogue;
}

} // namespace

const GaugeCatalogue& GaugeCatalogue::builtIn() {
    // Built once, on the first call; if fromFolder throws, the static stays uninitialized and the
    // next call tries again, as the language does for local statics.
    static const GaugeCatalogue catalogue = fromFolder(builtInFolder());
    return catalogue;
}

void GaugeCatalogue::choose(const fs::path& folder) {
    // fromFolder runs before the assignment, so if it throws, any catalogue chosen earlier stays.
    chosenCatalogue() = fromFolder(folder);
}

const GaugeCatalogue& GaugeCatalogue::chosen() {
    // Falls back to the built-in catalogue, reading it on first use.
    return chosenCatalogue() ? *chosenCatalogue() : builtIn();
}

const GaugeDescription* GaugeCatalogue::find(std::string_view gaugeName) const {
    // Null for an unknown name; otherwise the pointer is to the catalogue's own description.
    const auto found = gauges_.find(gaugeName);
    return found == gauges_.end() ? nullptr : &found->second;
}

std::vector<const GaugeDescription*> GaugeCatalogue::descriptions() const {
    std::vector<const GaugeDescription*> all;
    // One pointer per gauge, in the order gauges_ iterates.
    for (const auto& [name, description] : gauges_) {
        all.push_back(&description);
    }
    return all;
}

GaugeDataError descriptionError(const GaugeDescription& gauge, std::string_view field,
                                std::string_view what) {
    // Builds the same "file: field: what" form Field::fail uses, for faults found after reading,
    // whose field the caller names.
    return GaugeDataError(gauge.file.string() + ": " + std::string(field) + ": " +
                          std::string(what));
}

} // namespace panelhost
