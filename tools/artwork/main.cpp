// gauge-artwork: draws the dials and the needle and writes the 8-bit bitmaps that the modules
// carry, or checks that the committed ones are still what it draws.
//
//   gauge-artwork [--numerals FONT] [--legend FONT] write ROOT [--previews DIR] [--from SOURCE]
//   gauge-artwork [--numerals FONT] [--legend FONT] check ROOT
//   gauge-artwork [--numerals FONT] [--legend FONT] dial GAUGE FILE.bmp [--style STYLE.json]
//
// ROOT is the source tree (or a copy of its layout): every gauge folder SOURCE/NAME or
// SOURCE/examples/NAME whose gauge.json has a house style with its drawing gets
// ROOT/[examples/]NAME/dial.bmp, and the needle is ROOT/frame/needle.bmp; SOURCE is ROOT unless
// --from names it. `dial` draws one gauge's dial alone (GAUGE a gauge.json or the name of a
// built-in description), in the house style or with the colours and resolution that a style
// file changes. The drawing is the artwork library's (artwork.h); this file walks the tree.
#include "artwork.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Drawn {
    fs::path relativePath;
    std::string previewName;
    artwork::IndexedImage image;
    std::optional<panelhost::GaugeDescription> gauge; // for a dial: to place the needles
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

// Every dial of the tree, then the one needle that serves them all.
std::vector<Drawn> drawAll(const artwork::Artist& artist, const fs::path& source) {
    std::vector<Drawn> all;
    std::optional<Drawn> needle;
    for (const fs::path& folder : drawnGauges(source)) {
        panelhost::GaugeDescription gauge =
            panelhost::readGaugeDescription(source / folder / "gauge.json");
        Drawn ownNeedle{"frame/needle.bmp", "needle", artist.needle(gauge), gauge};
        if (!needle) {
            needle = std::move(ownNeedle);
        } else if (artwork::bitmapFile(ownNeedle.image) != artwork::bitmapFile(needle->image)) {
            throw std::runtime_error(gauge.file.string() +
                                     ": needleSize, houseStyle: its needle (size, resolution or "
                                     "shared palette) is not " +
                                     needle->gauge->file.string() +
                                     "'s, and one needle bitmap serves every gauge");
        }
        artwork::IndexedImage dial = artist.dial(gauge);
        all.push_back({folder / "dial.bmp", folder.filename().string() + "-dial", std::move(dial),
                       std::move(gauge)});
    }
    if (!needle) {
        throw std::runtime_error(source.string() +
                                 ": no gauge.json describes its dial's drawing, so none gives the "
                                 "needle's size and colour table");
    }
    needle->gauge.reset();
    all.push_back(std::move(*needle));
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

int write(const artwork::Artist& artist, const fs::path& root, const fs::path& source,
          const fs::path& previews) {
    const std::vector<Drawn> all = drawAll(artist, source.empty() ? root : source);
    const artwork::IndexedImage& needle = all.back().image;
    for (const Drawn& d : all) {
        writeFile(root / d.relativePath, artwork::bitmapFile(d.image));
        if (previews.empty()) {
            continue;
        }
        fs::create_directories(previews);
        artwork::writePreview(d.image, 1, previews / (d.previewName + ".png"));
        artwork::writePreview(d.image, 3, previews / (d.previewName + "@3x.png"));
        if (d.gauge) {
            for (const double value : artwork::previewValues(*d.gauge)) {
                const std::string name =
                    d.previewName + "-needles-" + std::to_string(std::lround(value)) + "@3x.png";
                artwork::writeNeedlesPreview(*d.gauge, d.image, needle, value, 3, previews / name);
            }
        }
    }
    return 0;
}

int check(const artwork::Artist& artist, const fs::path& root) {
    int stale = 0;
    for (const Drawn& d : drawAll(artist, root)) {
        const fs::path path = root / d.relativePath;
        const std::vector<uint8_t> committed = readFile(path);
        if (committed != artwork::bitmapFile(d.image)) {
            std::cerr << path.string() << ": "
                      << (committed.empty() ? "missing" : "differs from what the generator draws")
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
}

// One gauge's dial as a bitmap file.
int drawOneDial(const artwork::Artist& artist, const std::string& gauge, const fs::path& out,
                const fs::path& style) {
    std::optional<panelhost::GaugeDescription> described;
    if (gauge.find('/') != std::string::npos || fs::path(gauge).extension() == ".json") {
        described = panelhost::readGaugeDescription(gauge);
    } else if (const auto* builtIn = panelhost::GaugeCatalogue::builtIn().find(gauge)) {
        described = *builtIn;
    } else {
        std::cerr << "gauge-artwork: no description of gauge '" << gauge << "' in "
                  << panelhost::GaugeCatalogue::builtIn().folder().string()
                  << " (name a gauge.json instead)\n";
        return 2;
    }
    const artwork::IndexedImage dial =
        style.empty() ? artist.dial(*described) : artist.dial(*described, style);
    writeFile(out, artwork::bitmapFile(dial));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Draws the gauges' dials and the needle into the bitmaps the modules carry.",
                 "gauge-artwork");
    app.require_subcommand(1);
    artwork::Fonts fonts = artwork::Fonts::installed();
    app.add_option("--numerals", fonts.numerals, "font file of the numerals");
    app.add_option("--legend", fonts.legend, "font file of the legend");

    fs::path root, previews, source, out, style;
    std::string gauge;
    CLI::App* writeCommand =
        app.add_subcommand("write", "draw every described dial and the needle into ROOT");
    writeCommand->add_option("ROOT", root, "the source tree, or a copy of its layout")->required();
    writeCommand->add_option("--previews", previews, "also write PNG previews into DIR");
    writeCommand->add_option("--from", source, "read the gauge folders from SOURCE, not ROOT");
    CLI::App* checkCommand =
        app.add_subcommand("check", "exit 1 unless ROOT's bitmaps are what the generator draws");
    checkCommand->add_option("ROOT", root, "the source tree")->required();
    CLI::App* dialCommand = app.add_subcommand("dial", "draw one gauge's dial");
    dialCommand->add_option("GAUGE", gauge, "a gauge.json, or a built-in gauge's name")->required();
    dialCommand->add_option("FILE", out, "the bitmap file to write")->required();
    dialCommand->add_option("--style", style, "a style file of colours and resolution");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        const artwork::Artist artist(fonts);
        if (*dialCommand) {
            return drawOneDial(artist, gauge, out, style);
        }
        if (*writeCommand) {
            return write(artist, root, source, previews);
        }
        return check(artist, root);
    } catch (const std::exception& e) {
        std::cerr << "gauge-artwork: " << e.what() << "\n";
        return 1;
    }
}
