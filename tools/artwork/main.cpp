// gauge-artwork: draws both dials and the needle and writes the 8-bit bitmaps that the modules
// carry, or checks that the committed ones are still what it draws.
//
//   gauge-artwork [--numerals FONT] [--legend FONT] write ROOT [--previews DIR] [--from SOURCE]
//   gauge-artwork [--numerals FONT] [--legend FONT] check ROOT
//   gauge-artwork [--numerals FONT] [--legend FONT] dial GAUGE FILE.bmp [--style STYLE.json]
//
// ROOT is the source tree (or a copy of its layout): every gauge folder SOURCE/NAME or
// SOURCE/examples/NAME whose gauge.json has a house style with its drawing gets
// ROOT/[examples/]NAME/dial.bmp, and the needle is
// ROOT/frame/needle.bmp; SOURCE is ROOT unless --from names it. `dial` draws one gauge's dial
// alone (GAUGE a gauge.json or the name of a built-in description), in the house style or with
// the colours and resolution that a style file changes.
#include "dial_description.h"
#include "drawing.h"
#include "indexed_image.h"
#include "typeface.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Artwork {
    fs::path relativePath;
    std::string previewName;
    artwork::IndexedImage image;
    // For a dial: its scale and right table, to place the needles in the previews.
    std::optional<artwork::ScaleDescription> scale;
    std::vector<CalibrationPoint> rightTable;
};

// Every gauge folder of the source tree, and of its examples folder, whose description gives its
// dial's drawing, as paths relative to the source tree.
std::vector<fs::path> drawnGauges(const fs::path& source) {
    std::vector<fs::path> folders;
    for (const fs::path& parent : {fs::path(), fs::path("examples")}) {
        if (!fs::is_directory(source / parent)) {
            continue;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(source / parent)) {
            const fs::path description = entry.path() / "gauge.json";
            if (entry.is_directory() && fs::is_regular_file(description) &&
                panelhost::readGaugeDescription(description)
                    .houseStyle.value_or(panelhost::HouseStyle{})
                    .drawing) {
                folders.push_back(parent / entry.path().filename());
            }
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::string colourText(artwork::Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}

std::vector<Artwork> drawAll(const artwork::Typefaces& type, const fs::path& source) {
    std::vector<Artwork> all;
    // The one needle bitmap serves every gauge, so their house styles must agree on its table.
    struct NeedleColours {
        fs::path file;
        artwork::ColourTable table;
        std::string text; // the entries that are not greys, in words
    };
    std::optional<NeedleColours> needle;
    for (const fs::path& folder : drawnGauges(source)) {
        const fs::path file = source / folder / "gauge.json";
        const panelhost::GaugeDescription gauge = panelhost::readGaugeDescription(file);
        const artwork::DialDescription dial = artwork::dialFrom(gauge);
        all.push_back({folder / "dial.bmp", folder.filename().string() + "-dial",
                       drawDial(dial, type), dial.scale, artwork::rightTableOf(gauge)});
        const artwork::ColourTable shared = artwork::sharedColoursOf(dial);
        const std::string text = "mottle " +
                                 colourText(shared.entries[static_cast<size_t>(dial.mottleEntry)]) +
                                 " at entry " + std::to_string(dial.mottleEntry) + ", red " +
                                 colourText(shared.entries[static_cast<size_t>(dial.redEntry)]) +
                                 " at entry " + std::to_string(dial.redEntry);
        if (!needle) {
            needle = NeedleColours{file, shared, text};
        } else if (shared.entries != needle->table.entries) {
            throw std::runtime_error(file.string() + ": houseStyle: its shared palette (" + text +
                                     ") is not " + needle->file.string() + "'s (" + needle->text +
                                     "), and one needle bitmap serves both");
        }
    }
    if (!needle) {
        throw std::runtime_error(source.string() +
                                 ": no gauge.json describes its dial's drawing, so none gives the "
                                 "needle's colour table");
    }
    all.push_back(
        {"frame/needle.bmp", "needle", artwork::drawNeedle(needle->table), std::nullopt, {}});
    return all;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error(path.string() + ": cannot write");
    }
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The dial with both needles at the first, middle and last values of the tables, as a panel
// would show it: the left needle should sit on its printed marks.
void writeNeedlePreviews(const Artwork& dial, const artwork::IndexedImage& needle,
                         const fs::path& previews) {
    if (!dial.scale) {
        return;
    }
    const auto& left = dial.scale->leftTable;
    const Pivot pivot = dial.scale->pivot;
    for (const std::size_t i : {std::size_t{0}, left.size() / 2, left.size() - 1}) {
        const CalibrationPoint& l = left[i];
        const CalibrationPoint& r = dial.rightTable[dial.rightTable.size() - 1 - i];
        const std::vector<artwork::PlacedNeedle> needles = {
            {double(pivot.x), double(pivot.y), double(l.x), double(l.y)},
            {double(pivot.x), double(pivot.y), double(r.x), double(r.y)}};
        const std::string value = std::to_string(std::lround(l.dialValue));
        writeGaugePreview(dial.image, needle, needles, 3,
                          previews / (dial.previewName + "-needles-" + value + "@3x.png"));
    }
}

int usage() {
    std::cerr << "usage: gauge-artwork [--numerals FONT] [--legend FONT] write ROOT "
                 "[--previews DIR] [--from SOURCE]\n"
                 "       gauge-artwork [--numerals FONT] [--legend FONT] check ROOT\n"
                 "       gauge-artwork [--numerals FONT] [--legend FONT] dial GAUGE FILE.bmp "
                 "[--style STYLE.json]\n";
    return 2;
}

// A style file: a JSON object whose keys change the house style of one dial. Colours are a grey
// (one number) or [red, green, blue]; dialResolution is in pixels per metre. The face's mottle
// and the red line take entries of their own in the dial's colour table; every other colour
// must be one the table holds, or the style is refused: drawn, it would come out as the
// table's nearest colour.
void applyStyle(artwork::DialDescription& dial, const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error(file.string() + ": cannot be read");
    }
    nlohmann::json style;
    try {
        style = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(file.string() + ": not JSON: " + e.what());
    }
    if (!style.is_object()) {
        throw std::runtime_error(file.string() + ": not an object of style keys");
    }
    const auto colour = [&](const std::string& key, const nlohmann::json& v) {
        const auto channel = [&](const nlohmann::json& c) {
            if (!c.is_number_integer() || c.get<int>() < 0 || c.get<int>() > 255) {
                throw std::runtime_error(file.string() + ": " + key +
                                         ": not a grey 0 to 255 or [red, green, blue]");
            }
            return static_cast<uint8_t>(c.get<int>());
        };
        if (v.is_array() && v.size() == 3) {
            return artwork::Rgb{channel(v[0]), channel(v[1]), channel(v[2])};
        }
        const uint8_t g = channel(v);
        return artwork::Rgb{g, g, g};
    };
    // The colours the table must hold as they are, by key.
    std::vector<std::pair<std::string, artwork::Rgb>> kept;
    const auto keep = [&](const std::string& key, const nlohmann::json& value) {
        kept.emplace_back(key, colour(key, value));
        return kept.back().second;
    };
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
            // A dial without one ignores it, so one style can serve both dials.
            const artwork::Rgb red = colour(key, value);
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
    dial.colours = artwork::coloursOf(dial);
    for (const auto& [key, c] : kept) {
        const artwork::Rgb drawn = dial.colours.entries[dial.colours.nearest(c)];
        if (drawn != c) {
            throw std::runtime_error(
                file.string() + ": " + key + " " + colourText(c) + " is not in the " + dial.name +
                " dial's colour table (\"" +
                (dial.palette == panelhost::HouseStyle::Palette::Shared ? "shared" : "system") +
                "\": " + artwork::describeColours(dial.colours) + ") and would be drawn as " +
                colourText(drawn) +
                "; only faceMottle and redLineColour take entries of their own");
        }
    }
}

// One gauge's dial as a bitmap file.
int drawOneDial(const artwork::Typefaces& type, const std::string& gauge, const fs::path& out,
                const fs::path& style) {
    const panelhost::GaugeDescription* described = nullptr;
    std::optional<panelhost::GaugeDescription> fromFile;
    if (gauge.find('/') != std::string::npos || fs::path(gauge).extension() == ".json") {
        fromFile = panelhost::readGaugeDescription(gauge);
        described = &*fromFile;
    } else {
        described = panelhost::GaugeCatalogue::builtIn().find(gauge);
        if (!described) {
            std::cerr << "gauge-artwork: no description of gauge '" << gauge << "' in "
                      << panelhost::GaugeCatalogue::builtIn().folder().string()
                      << " (name a gauge.json instead)\n";
            return 2;
        }
    }
    artwork::DialDescription dial = artwork::dialFrom(*described);
    if (!style.empty()) {
        applyStyle(dial, style);
    }
    writeFile(out, bitmapFile(drawDial(dial, type)));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string numeralFont = ARTWORK_NUMERAL_FONT;
    std::string legendFont = ARTWORK_LEGEND_FONT;
    std::string command;
    fs::path root;
    fs::path previews;
    std::string gauge;
    fs::path style;
    fs::path source;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--numerals" && hasValue) {
            numeralFont = args[++i];
        } else if (args[i] == "--legend" && hasValue) {
            legendFont = args[++i];
        } else if (args[i] == "--previews" && hasValue) {
            previews = args[++i];
        } else if (args[i] == "--from" && hasValue) {
            source = args[++i];
        } else if (args[i] == "--style" && hasValue) {
            style = args[++i];
        } else if (command.empty() && (args[i] == "write" || args[i] == "check") && hasValue) {
            command = args[i];
            root = args[++i];
        } else if (command.empty() && args[i] == "dial" && i + 2 < args.size()) {
            command = args[i];
            gauge = args[++i];
            root = args[++i];
        } else {
            return usage();
        }
    }
    if (command.empty() || (command == "check" && !previews.empty()) ||
        (command != "dial" && !style.empty()) || (command == "dial" && !previews.empty()) ||
        (command != "write" && !source.empty())) {
        return usage();
    }
    try {
        const artwork::Typeface numerals(numeralFont);
        const artwork::Typeface legend(legendFont);
        if (command == "dial") {
            return drawOneDial({numerals, legend}, gauge, root, style);
        }
        const std::vector<Artwork> all =
            drawAll({numerals, legend}, source.empty() ? root : source);
        if (command == "write") {
            for (const Artwork& a : all) {
                writeFile(root / a.relativePath, bitmapFile(a.image));
                if (!previews.empty()) {
                    fs::create_directories(previews);
                    writePreview(a.image, 1, previews / (a.previewName + ".png"));
                    writePreview(a.image, 3, previews / (a.previewName + "@3x.png"));
                    writeNeedlePreviews(a, all.back().image, previews);
                }
            }
            return 0;
        }
        int stale = 0;
        for (const Artwork& a : all) {
            const fs::path path = root / a.relativePath;
            const std::vector<uint8_t> committed = readFile(path);
            if (committed != bitmapFile(a.image)) {
                std::cerr << path.string() << ": "
                          << (committed.empty() ? "missing"
                                                : "differs from what the generator draws")
                          << "\n";
                ++stale;
            } else {
                std::cout << path.string() << ": up to date\n";
            }
        }
        if (stale > 0) {
            std::cerr << "The committed artwork is out of date. Refresh it with\n"
                         "    cmake --build --preset host --target regenerate-artwork\n"
                         "look at the previews in build/host/artwork/, and commit the bitmaps.\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "gauge-artwork: " << e.what() << "\n";
        return 1;
    }
}
