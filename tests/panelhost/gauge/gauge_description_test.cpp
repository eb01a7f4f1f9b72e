// Descriptions read as committed, and broken ones: each fault names the file and the field.
#include "gauge/gauge_description.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests how gauge descriptions in JSON are read and checked: the committed dualtach and dualpres
// descriptions must parse to known numbers, and each kind of broken description must fail with a
// GaugeDataError whose text starts with the file name given to the parser and then names the
// field. This helper loads a committed description from SOURCE_DIR/<gauge>/gauge.json as a JSON
// tree. Most tests edit that tree, serialise it with dump(), and feed the text to
// parseGaugeDescription, so each test changes one thing in an otherwise valid description. The
// catalogue tests write descriptions into a temporary folder and read them back with
// GaugeCatalogue::fromFolder.
json committed(const std::string& gauge) {
    std::ifstream in(fs::path(SOURCE_DIR) / gauge / "gauge.json");
    return json::parse(in);
}

// The committed descriptions give the numbers the modules are built from.
TEST(GaugeDescription, ReadsTheCommittedDescriptions) {
    // readGaugeDescription reads from a path, while the later tests use parseGaugeDescription on
    // text; both are expected to yield the same GaugeDescription.
    const GaugeDescription tach =
        readGaugeDescription(fs::path(SOURCE_DIR) / "dualtach" / "gauge.json");
    EXPECT_EQ(tach.name, "dualtach");
    EXPECT_EQ(tach.tooltip, 0xA020u);
    // needleFor is looked up by the variable a needle reads, and its scaler is the id of a second
    // variable: the left needle reads 135 with scaler 154, and the right reads 170 with scaler
    // 189.
    EXPECT_EQ(tach.needleFor(135)->scaler, 154u);
    EXPECT_EQ(tach.needleFor(170)->scaler, 189u);
    EXPECT_EQ(tach.needleFor(154), nullptr);
    EXPECT_EQ(tach.variable(154)->meaning, "engine 1 rpm scaler");
    EXPECT_EQ(tach.pivot, (PixelPoint{150, 149}));
    EXPECT_EQ(tach.leftTable[3].point, (PixelPoint{54, 149}));
    EXPECT_EQ(tach.value.apply(16384, 4 * 600), 600.0);
    EXPECT_EQ(tach.value.apply(2 * 16384, 4 * 3000), 3500.0);
    // With a NaN raw reading the result is still 500, the low end of the tach's scale, so NaN is
    // expected not to reach the needle.
    EXPECT_EQ(tach.value.apply(NAN, 4), 500.0);
    ASSERT_TRUE(tach.houseStyle);
    EXPECT_EQ(tach.houseStyle->dialResolution, 2834);
    EXPECT_EQ(tach.houseStyle->mottleEntry, 40);
    EXPECT_EQ(tach.houseStyle->redEntry, 254);
    EXPECT_EQ(tach.needleSize, (PixelPoint{90, 13}));
    ASSERT_TRUE(tach.houseStyle->drawing);
    // The seed is compared as a whole number read from hex text; see the DrawingSeedNotHex fault
    // for how text that is not hex is refused.
    EXPECT_EQ(tach.houseStyle->drawing->faceSeed, 0x66616365u);
    // The drawing must give one mark shape per kind of mark; DrawingShapesOneShort shows the count
    // is three for this gauge.
    EXPECT_EQ(tach.houseStyle->drawing->markShapes.size(), tach.houseStyle->markKinds.size());
    EXPECT_EQ(tach.platform->name, "p6");

    const GaugeDescription pres =
        readGaugeDescription(fs::path(SOURCE_DIR) / "dualpres" / "gauge.json");
    EXPECT_EQ(pres.tooltip, 0xA021u);
    // The pressure needle reading variable 152 has no scaler, so the optional scaler is empty.
    EXPECT_FALSE(pres.needleFor(152)->scaler);
    // The raw value is divided by the dualpres rawDivisor of 1040: 9.5 * 1040 = 9880, and 9880 /
    // 1040 = 9.5.
    EXPECT_EQ(pres.value.apply(9.5 * 1040, 0), 9.5);
    // A negative raw reading is expected to give 5.0 rather than a negative pressure.
    EXPECT_EQ(pres.value.apply(-1000, 0), 5.0);
}

// One broken description: a JSON edit applied to the committed dualtach tree, and the exact error
// text expected after the file name.
struct Fault {
    // Used as the generated test name, so each must be unique and made only of letters, digits and
    // _, as gtest requires of parameter names.
    const char* name;
    std::function<void(json&)> edit;
    // Compared whole, with EXPECT_EQ, so any change in wording fails the case.
    std::string message; // after "<file>: "
    // Then in the written text (for what a JSON value cannot hold): this replaced by that.
    std::pair<std::string, std::string> textEdit = {};
};

// Lets gtest print a Fault by its name; a struct holding a std::function otherwise prints as raw
// bytes.
void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.name;
}

// Each entry breaks one rule of the committed dualtach description and leaves the rest valid, so
// the error has to come from that rule alone.
const Fault faults[] = {
    {"NameMissing", [](json& j) { j.erase("name"); }, "name: is missing"},
    {"NameTooLong", [](json& j) { j["name"] = "a-gauge-name-too-long"; },
     "name: \"a-gauge-name-too-long\" is longer than the 15 characters a gauge name holds"},
    {"TooltipNotHex", [](json& j) { j["tooltip"] = "0xA0Z0"; },
     "tooltip: \"0xA0Z0\" is not a whole number"},
    {"VariableIdNegative", [](json& j) { j["variables"][1]["id"] = -1; },
     "variables[1].id: -1 lies outside 0 to 4294967295"},
    {"NeedleReadsAnUnlistedVariable", [](json& j) { j["needles"]["right"]["variable"] = 171; },
     "needles.right.variable: 171 is not among the variables"},
    {"PointWithoutValue",
     [](json& j) {
         // A point with only two numbers, with the calibrated value dropped.
         j["calibration"]["left"][2] = {58, 176};
     },
     "calibration.left[2]: is not a point [x, y, value]"},
    {"ValueIsText", [](json& j) { j["calibration"]["right"][0][2] = "3500"; },
     "calibration.right[0][2]: is not a number"},
    {"StopsBeyondTheTables",
     [](json& j) {
         // The committed tables run from 500 to 3500, so a lower stop of 400 no longer matches
         // where the left table starts.
         j["value"]["stops"] = {400, 3500};
     },
     "value.stops: are not where the tables begin and end (left rising, right falling)"},
    {"ScalerWithoutItsDivisor", [](json& j) { j["value"].erase("scalerDivisor"); },
     "value: a needle with a scaler needs scalerDivisor, and only then"},
    {"RangeUpsideDown",
     [](json& j) {
         // A range given as lowest then highest; swapping the two must be refused rather than read
         // in the other order.
         j["scale"]["lineUp"]["right"]["counterClockwise"] = {1.9, 1.0};
     },
     "scale.lineUp.right.counterClockwise: its lowest is above its highest"},
    {"UnknownPalette", [](json& j) { j["houseStyle"]["palette"] = "sepia"; },
     "houseStyle.palette: \"sepia\" is neither \"shared\" nor \"system\""},
    // The palette's entries are the description's to state: no layer assumes them.
    {"MottleEntryMissing", [](json& j) { j["houseStyle"].erase("mottleEntry"); },
     "houseStyle.mottleEntry: is missing"},
    {"RedEntryMissing", [](json& j) { j["houseStyle"].erase("redEntry"); },
     "houseStyle.redEntry: is missing"},
    {"RedEntryOutOfRange", [](json& j) { j["houseStyle"]["redEntry"] = 256; },
     "houseStyle.redEntry: 256 lies outside 0 to 255"},
    {"RedEntryTheMottles", [](json& j) { j["houseStyle"]["redEntry"] = 40; },
     "houseStyle.redEntry: is the mottle's entry too; each colour takes an entry of its own"},
    {"SystemMottleAmongTheSystemColours",
     [](json& j) {
         // The system palette narrows the allowed mottle entries to 11 to 238, so 5 is refused
         // here although the shared palette's range of 0 to 255 would take it.
         j["houseStyle"]["palette"] = "system";
         j["houseStyle"]["mottleEntry"] = 5;
     },
     "houseStyle.mottleEntry: 5 lies outside 11 to 238"},
    {"GreyOutOfRange", [](json& j) { j["houseStyle"]["face"]["grey"] = 300; },
     "houseStyle.face.grey: 300 lies outside 0 to 255"},
    {"NeedleSizeNotPositive",
     [](json& j) {
         // A zero height is refused along with negatives, under one message.
         j["needleSize"] = {90, 0};
     },
     "needleSize: must be positive"},
    {"NeedleSizeMissing", [](json& j) { j.erase("needleSize"); }, "needleSize: is missing"},
    {"DrawingShapesOneShort",
     [](json& j) { j["houseStyle"]["drawing"]["marks"]["shapes"].erase(2); },
     "houseStyle.drawing.marks.shapes: needs one shape for each of the 3 kinds of mark"},
    {"DrawingWithoutTheRedMark", [](json& j) { j["houseStyle"]["drawing"].erase("redMark"); },
     "houseStyle.drawing.redMark: is missing"},
    {"DrawingSeedNotHex", [](json& j) { j["houseStyle"]["drawing"]["face"]["seed"] = "0xface?"; },
     "houseStyle.drawing.face.seed: \"0xface?\" is not a whole number"},
    // A step that would make the artwork rules seek billions of marks: refused before any is.
    {"ScaleStepTooFine", [](json& j) { j["scale"]["step"] = 1e-9; },
     "scale.step: 1e-09 makes 3000000000001 marks from 500 to 3500; a scale has at most 10000"},
    {"VariableIdTwice", [](json& j) { j["variables"][2]["id"] = 135; },
     "variables[2].id: 135 is given already, by variables[0]"},
    {"SymbolTwiceInAnotherCase", [](json& j) { j["variables"][3]["symbol"] = "eng1rpmscaler"; },
     "variables[3].symbol: \"eng1rpmscaler\" is given already, by variables[1] (symbols are "
     "matched in any case)"},
    {"UnknownPlatform", [](json& j) { j["platform"] = "p7"; },
     "platform: \"p7\" is not a platform panelhost knows (p5, p6, p6-sse, p6-sse2)"},
    {"PlatformNotText", [](json& j) { j["platform"] = 6; }, "platform: is not a non-empty text"},
    // What a gauge maker gets wrong, refused before anything is drawn or built.
    {"TableValuesDoNotKeepRising", [](json& j) { j["calibration"]["left"][3][2] = 1500; },
     "calibration.left[3]: 1500 does not rise above calibration.left[2]'s 1500; the left table's "
     "values rise point by point"},
    {"RightTableValuesRise", [](json& j) { j["calibration"]["right"][1][2] = 3600; },
     "calibration.right[1]: 3600 does not fall below calibration.right[0]'s 3500; the right "
     "table's values fall point by point"},
    {"PointsTurnTheWrongWay",
     [](json& j) {
         // left[2] keeps its value 1500 and left[3] gets 2000, so the values still rise and only
         // the direction of the points is at fault.
         auto& left = j["calibration"]["left"];
         // The committed left[3] point, (54, 149), lies 96 pixels straight left of the pivot (150,
         // 149).
         left[2] = {54, 149, 1500};
         // (58, 176) lies at offset (-92, 27) from the pivot, and atan2(27, 92) is about 16.4
         // degrees, the turn named in the message.
         left[3] = {58, 176, 2000};
     },
     "calibration.left[3]: (58, 176) turns 16.4 degrees counter-clockwise from "
     "calibration.left[2]; a table's points run clockwise about the pivot"},
    {"PointOffTheDial",
     [](json& j) {
         // x = 320 is past the 302-pixel width of the dial.
         j["calibration"]["right"][2] = {320, 122, 2500};
     },
     "calibration.right[2]: (320, 122) lies off the 302 x 302 dial (dialSize)"},
    {"PointOnThePivot",
     [](json& j) {
         // The point equals the pivot at (150, 149), so the pivot-to-point direction has zero
         // length and gives no angle.
         j["calibration"]["left"][4] = {150, 149, 2500};
     },
     "calibration.left[4]: (150, 149) is the pivot, which gives no direction"},
    {"BothNeedlesOnOneVariable", [](json& j) { j["needles"]["right"]["variable"] = 135; },
     "needles.right.variable: 135 is the left needle's variable too; each needle shows a "
     "variable of its own"},
    {"OneRoutineNameForBothNeedles",
     [](json& j) { j["needles"]["right"]["routine"] = "Eng1RpmValue"; },
     "needles.right.routine: \"Eng1RpmValue\" is the left needle's routine too; each needle's "
     "routine takes a name of its own"},
    {"RoutineNameNotAnIdentifier", [](json& j) { j["needles"]["right"]["routine"] = "Eng2 Oil"; },
     "needles.right.routine: \"Eng2 Oil\" is not a routine name: up to 63 letters, digits and _, "
     "not starting with a digit"},
    {"ScaleBeyondTheStops", [](json& j) { j["scale"]["last"] = 4000; },
     "scale.last: 4000 lies beyond the upper stop 3500 (value.stops); a mark stands where a "
     "needle can point"},
    {"RedLineOutsideTheScale", [](json& j) { j["scale"]["redLine"] = 400; },
     "scale.redLine: 400 lies outside the scale, 500 to 3500"},
    {"RedLineBetweenMarks", [](json& j) { j["scale"]["redLine"] = 2850; },
     "scale.redLine: 2850 is not on a mark (every 100 from 500); the red line is drawn on one"},
    {"MisspeltKey",
     [](json& j) {
         // The value moves to the misspelt key so that only the key name is wrong and the
         // suggestion can name "dialUnit".
         j["dialUnits"] = j["dialUnit"];
         j.erase("dialUnit");
     },
     "dialUnits: is not a known key; did you mean \"dialUnit\"?"},
    {"MisspeltOptionalKey", [](json& j) { j["scale"]["redLines"] = 2800; },
     "scale.redLines: is not a known key; did you mean \"redLine\"?"},
    {"UnknownKey", [](json& j) { j["houseStyle"]["face"]["sparkle"] = 1; },
     "houseStyle.face.sparkle: is not a known key of houseStyle.face (grey, mottle, "
     "mottleShare)"},
    {"NameNotAGaugeName", [](json& j) { j["name"] = "Dual Tach"; },
     "name: \"Dual Tach\" is not a gauge name: lower-case letters, digits and _, starting with a "
     "letter (it names the module's file and its constants)"},
    {"UnknownNeedleTree", [](json& j) { j["needles"]["tree"] = "forest"; },
     "needles.tree: \"forest\" is neither \"siblings\" (both needles children of the dial) nor "
     "\"chain\" (the left needle the right's child)"},
    {"UnknownMouseList", [](json& j) { j["mouseList"] = "dialSized"; },
     "mouseList: \"dialSized\" is neither \"hostSized\" nor \"statedWithinHostSized\""},
    {"ControlCharacterInASymbol", [](json& j) { j["variables"][0]["symbol"] = "Eng1\x01Rpm"; },
     "variables[0].symbol: holds a control character (U+0001); a text here is one line of "
     "printable characters"},
    {"SymbolNotAnIdentifier", [](json& j) { j["variables"][1]["symbol"] = "Eng1-Scaler"; },
     "variables[1].symbol: \"Eng1-Scaler\" is not a symbol: up to 63 letters, digits and _, not "
     "starting with a digit"},
    {"RedMarkUnderivable",
     [](json& j) {
         // With the drawing gone, only pixels is stated, and leftBox has nothing to be derived
         // from.
         j["houseStyle"].erase("drawing");
         j["houseStyle"]["redMark"]["pixels"] = 46;
     },
     "houseStyle.redMark.leftBox: is missing; it is derived only from houseStyle.drawing.redMark"},
    {"RedMarkWithoutARedLine", [](json& j) { j["scale"].erase("redLine"); },
     "houseStyle.redMark: describes a red mark, but scale.redLine gives it no value"},
    {"TwentyFiveDigitIdQuotedWhole",
     [](json& j) { j["variables"][1]["id"] = "@"; },
     "variables[1].id: 1234567890123456789012345 lies outside 0 to 4294967295",
     {"\"@\"", "1234567890123456789012345"}},
    {"TwentyDigitIdQuotedWhole",
     [](json& j) { j["variables"][1]["id"] = "@"; },
     "variables[1].id: 18446744073709551615 lies outside 0 to 4294967295",
     {"\"@\"", "18446744073709551615"}},
};

// What the drawn red mark shows follows from its drawing, by the geometry the generator draws
// with: derived, it is what the committed description states (and the committed dial shows).
TEST(GaugeDescription, DerivesTheRedMarkFromItsDrawing) {
    // The file name given to parseGaugeDescription only appears in error text, so a made-up name
    // is enough here.
    json description = committed("dualtach");
    json& red = description["houseStyle"]["redMark"];
    red["pixels"] = 46;
    red["leftBox"] = {57, 105, 68, 112};
    red["distances"] = {90, 103};
    const HouseStyle::RedMark stated =
        *parseGaugeDescription(description.dump(), "t.json").houseStyle->redMark;
    // Removing all three keys forces every one of them to be derived from
    // houseStyle.drawing.redMark.
    for (const char* key : {"pixels", "leftBox", "distances"}) {
        red.erase(key);
    }
    const HouseStyle::RedMark derived =
        *parseGaugeDescription(description.dump(), "t.json").houseStyle->redMark;
    EXPECT_EQ(derived.pixels, stated.pixels);
    EXPECT_EQ(std::tie(derived.left, derived.top, derived.right, derived.bottom),
              std::tie(stated.left, stated.top, stated.right, stated.bottom));
    EXPECT_EQ(derived.distances.min, stated.distances.min);
    EXPECT_EQ(derived.distances.max, stated.distances.max);
    // A number given wins over the derived one.
    red["pixels"] = 49;
    EXPECT_EQ(parseGaugeDescription(description.dump(), "t.json").houseStyle->redMark->pixels, 49);
}

// The platform is optional and defaults to the P6; each named one is taken.
TEST(GaugeDescription, NamesItsPlatformOrGetsTheP6) {
    json description = committed("dualtach");
    description.erase("platform");
    EXPECT_EQ(parseGaugeDescription(description.dump(), "t.json").platform->name, "p6");
    // These four are the names the UnknownPlatform message lists as known.
    for (const char* name : {"p5", "p6", "p6-sse", "p6-sse2"}) {
        description["platform"] = name;
        EXPECT_EQ(parseGaugeDescription(description.dump(), "t.json").platform->name, name);
    }
}

class BrokenDescription : public testing::TestWithParam<Fault> {};

// Each Fault runs against its own fresh copy of the committed tree, so the edits never pile up.
TEST_P(BrokenDescription, NamesTheFileAndTheField) {
    json description = committed("dualtach");
    GetParam().edit(description);
    // The text edit works on the dumped text because some values, such as a 25-digit integer,
    // cannot be placed in the tree as intended; the bare number reaches the parser only as written
    // text.
    std::string text = description.dump();
    // An empty "from" is the default, and the text is then parsed as dumped.
    if (const auto& [from, to] = GetParam().textEdit; !from.empty()) {
        text.replace(text.find(from), from.size(), to);
    }
    try {
        parseGaugeDescription(text, "broken/gauge.json");
        // Reaching this line means the description was accepted, which is the failure being tested
        // for.
        FAIL() << "accepted";
    } catch (const GaugeDataError& error) {
        // Only GaugeDataError is caught; any other exception escapes and fails the test.
        EXPECT_EQ(std::string(error.what()), "broken/gauge.json: " + GetParam().message);
    }
}

// The generator names each instance after Fault::name, so a failure reports, for example,
// Faults/BrokenDescription.NamesTheFileAndTheField/RedEntryOutOfRange.
INSTANTIATE_TEST_SUITE_P(Faults, BrokenDescription, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the exception
// and fails if nothing is thrown.
TEST(BrokenDescription, NotJsonNamesTheFile) {
    EXPECT_THROW(
        {
            try {
                // The text stops right after a key's colon, so the JSON itself is cut short.
                parseGaugeDescription("{\"name\": ", "cut/gauge.json");
            } catch (const GaugeDataError& error) {
                // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
                EXPECT_EQ(std::string(error.what()).rfind("cut/gauge.json: not JSON: ", 0), 0u)
                    << error.what();
                throw;
            }
        },
        GaugeDataError);
}

// Text the JSON reader refuses: a plain sentence with the place in the file, no tag of the
// library's own, and no byte that is not printable.
TEST(BrokenDescription, TextThatIsNotJsonIsSaidWithItsPlace) {
    // Pretty-printed with an indent of 2, so keys appear as "key": value on lines of their own,
    // which the search strings below and the "at line" position rely on.
    const std::string good = committed("dualpres").dump(2);
    // Each call works on a new copy of the good text and replaces only the first match.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each case holds a whole text, not an edit, because these faults cannot be written through a
    // JSON tree.
    const struct {
        const char* what;
        std::string text;
        std::string message; // after "<file>: not JSON: "
    } cases[] = {
        {"a number beyond a double", replaced("\"rawDivisor\": 1040", "\"rawDivisor\": 1e400"),
         "the number 1e400 is beyond the largest a double holds"},
        {"a NaN literal", replaced("\"rawDivisor\": 1040", "\"rawDivisor\": NaN"),
         "is not a value: a value is a number (no NaN or Infinity), a "
         "\"text\", true, false, null, a [list] or an {object}"},
        {"ill-formed UTF-8", replaced("engine 1 manifold", "engine 1 \xFF manifold"),
         "a byte that is not UTF-8 in the text \"engine 1 \\xFF"},
        {"an unterminated bracket", good.substr(0, good.rfind('}')),
         "the text ends before the description does: an object's closing '}' is missing"},
        {"an unterminated text", good.substr(0, good.find("manifold") + 3),
         "the text ends before the description does: a text's closing '\"' is missing"},
        {"a comma too many", replaced("\"rawDivisor\": 1040,", "\"rawDivisor\": 1040,,"),
         "unexpected ',' where a \"key\" in quotes should be"},
        {"text after the end", good + "}", "unexpected '}' after the description's end"},
    };
    // ADD_FAILURE rather than FAIL, so one accepted case does not stop the rest from running.
    for (const auto& c : cases) {
        try {
            parseGaugeDescription(c.text, "bad/gauge.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const GaugeDataError& error) {
            const std::string what = error.what();
            // Every message must give the line at which the reader stopped.
            EXPECT_EQ(what.rfind("bad/gauge.json: not JSON: at line ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.what << ": " << what;
            // The reader library's own exception tag must not leak into the sentence.
            EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
            // Only printable ASCII from 0x20 to 0x7E is allowed, so the 0xFF byte from the UTF-8
            // case must appear escaped as \xFF.
            EXPECT_TRUE(std::all_of(what.begin(), what.end(), [](char ch) {
                return ch >= 0x20 && ch < 0x7F;
            })) << what;
        }
    }
}

// What cannot be a description in a folder of them is said, naming it, never skipped: a folder
// or a device under a description's name, a loop of symbolic links, a file too large to be one
// (read no further than the limit).
TEST(GaugeCatalogue, WhatCannotBeADescriptionIsSaid) {
    // The folder is under gtest's TempDir and is emptied and rebuilt for each case.
    const fs::path folder = fs::path(testing::TempDir()) / "gauge-catalogue-odd";
    const struct {
        const char* what;
        // Builds the odd entry; the device and link cases use POSIX symbolic links and /dev/zero.
        std::function<void(const fs::path&)> make;
        std::string message; // after "<folder>/"
    } cases[] = {
        {"a folder named .json", [](const fs::path& f) { fs::create_directory(f / "odd.json"); },
         "odd.json: is a folder, not a description"},
        {"a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f / "odd.json"); },
         "odd.json: is not a regular file (a device, FIFO or socket), not a description"},
        {"a loop of links",
         [](const fs::path& f) {
             fs::create_symlink("b.json", f / "a.json");
             fs::create_symlink("a.json", f / "b.json");
         },
         "a.json: cannot be read: its symbolic links form a loop"},
        {"a loop of links where a gauge folder could be",
         [](const fs::path& f) { fs::create_symlink("tach", f / "tach"); },
         "tach: cannot be read: its symbolic links form a loop"},
        {"a gauge folder whose gauge.json is a folder",
         [](const fs::path& f) { fs::create_directories(f / "odd" / "gauge.json"); },
         "odd/gauge.json: is a folder, not a description"},
        {"a file of 2 MiB",
         [](const fs::path& f) {
             std::ofstream(f / "odd.json").close();
             // 2 << 20 is 2097152 bytes, twice the 1048576 limit named in the message, with no
             // content written.
             fs::resize_file(f / "odd.json", 2 << 20);
         },
         "odd.json: is 2097152 bytes; a description has at most 1048576"},
    };
    // ADD_FAILURE again lets every case run even after one is accepted.
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // A valid pres.json beside the odd entry means the folder as a whole is not empty or
        // invalid, so the error must come from the odd entry.
        std::ofstream(folder / "pres.json") << committed("dualpres").dump();
        c.make(folder);
        try {
            GaugeCatalogue::fromFolder(folder);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const GaugeDataError& error) {
            // Built with path concatenation, so the expected text uses the platform's separator
            // the same way the catalogue does.
            EXPECT_EQ(std::string(error.what()), (folder / c.message).string()) << c.what;
        }
    }
    // /dev/zero named directly is refused before a byte is read.
    EXPECT_THROW(readGaugeDescription("/dev/zero"), GaugeDataError);
}

// A folder is read whole: its *.json files and its folders' gauge.json, two of one name refused.
TEST(GaugeCatalogue, FindsEachDescriptionByItsNameAndRefusesTwoOfOne) {
    const fs::path folder = fs::path(testing::TempDir()) / "gauge-catalogue";
    fs::remove_all(folder);
    fs::create_directories(folder / "tach");
    std::ofstream(folder / "tach" / "gauge.json") << committed("dualtach").dump();
    std::ofstream(folder / "pres.json") << committed("dualpres").dump();
    std::ofstream(folder / "notes.txt") << "not a description";
    const GaugeCatalogue catalogue = GaugeCatalogue::fromFolder(folder);
    ASSERT_NE(catalogue.find("dualtach"), nullptr);
    EXPECT_EQ(catalogue.find("dualtach")->file, folder / "tach" / "gauge.json");
    EXPECT_EQ(catalogue.find("dualpres")->file, folder / "pres.json");
    // An unknown name gives nullptr, not an exception.
    EXPECT_EQ(catalogue.find("twinfuel"), nullptr);

    // A second file whose name field is also dualpres; the error names this file first, then the
    // file that already gave the name.
    std::ofstream(folder / "second.json") << committed("dualpres").dump();
    try {
        GaugeCatalogue::fromFolder(folder);
        FAIL() << "two descriptions of dualpres accepted";
    } catch (const GaugeDataError& error) {
        EXPECT_EQ(std::string(error.what()), (folder / "second.json").string() +
                                                 ": name: \"dualpres\" is described already, by " +
                                                 (folder / "pres.json").string());
    }
    // A folder that does not exist is refused with GaugeDataError too.
    EXPECT_THROW(GaugeCatalogue::fromFolder(folder / "none"), GaugeDataError);
}

} // namespace
} // namespace panelhost
