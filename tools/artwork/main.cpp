// gauge-artwork: draws both dials and the needle and writes the 8-bit bitmaps that the modules
// carry, or checks that the committed ones are still what it draws.
//
//   gauge-artwork [--numerals FONT] [--legend FONT] write ROOT [--previews DIR]
//   gauge-artwork [--numerals FONT] [--legend FONT] check ROOT
//
// ROOT is the source tree (or a copy of its layout): ROOT/dualtach/dial.bmp,
// ROOT/dualpres/dial.bmp, ROOT/frame/needle.bmp.
#include "dial_description.h"
#include "drawing.h"
#include "dualpres/gauge_data.h"
#include "dualtach/gauge_data.h"
#include "indexed_image.h"
#include "typeface.h"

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
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Artwork {
    fs::path relativePath;
    std::string previewName;
    artwork::IndexedImage image;
    // For a dial: its scale and right table, to place the needles in the previews.
    std::optional<artwork::ScaleDescription> scale;
    std::span<const CalibrationPoint> rightTable;
};

std::vector<Artwork> drawAll(const artwork::Typefaces& type) {
    std::vector<Artwork> all;
    const artwork::DialDescription tachometer = artwork::tachometerDial();
    const artwork::DialDescription manifold = artwork::manifoldDial();
    all.push_back({"dualtach/dial.bmp", "dualtach-dial", drawDial(tachometer, type),
                   tachometer.scale, dualtach::RightScale});
    all.push_back({"dualpres/dial.bmp", "dualpres-dial", drawDial(manifold, type), manifold.scale,
                   dualpres::RightScale});
    all.push_back({"frame/needle.bmp", "needle", artwork::drawNeedle(), std::nullopt, {}});
    return all;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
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
                 "[--previews DIR]\n"
                 "       gauge-artwork [--numerals FONT] [--legend FONT] check ROOT\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string numeralFont = ARTWORK_NUMERAL_FONT;
    std::string legendFont = ARTWORK_LEGEND_FONT;
    std::string command;
    fs::path root;
    fs::path previews;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--numerals" && hasValue) {
            numeralFont = args[++i];
        } else if (args[i] == "--legend" && hasValue) {
            legendFont = args[++i];
        } else if (args[i] == "--previews" && hasValue) {
            previews = args[++i];
        } else if (command.empty() && (args[i] == "write" || args[i] == "check") && hasValue) {
            command = args[i];
            root = args[++i];
        } else {
            return usage();
        }
    }
    if (command.empty() || (command == "check" && !previews.empty())) {
        return usage();
    }
    try {
        const artwork::Typeface numerals(numeralFont);
        const artwork::Typeface legend(legendFont);
        const std::vector<Artwork> all = drawAll({numerals, legend});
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
