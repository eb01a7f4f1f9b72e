// The artwork library: draws a gauge's dial and the needle from its description (gauge.json, read
// through panelhost's gauge layer) into 8-bit images over the gauge's colour table, in memory,
// and turns them into the bitmap files the modules carry or into PNG previews. Link `artwork`;
// nothing here writes a file unless a function says so.
//
//     const artwork::Artist artist;                 // the installed instrument typeface
//     const auto gauge = panelhost::readGaugeDescription("oiltemp/gauge.json");
//     const std::vector<uint8_t> dial = artwork::bitmapFile(artist.dial(gauge));
//     const std::vector<uint8_t> needle = artwork::bitmapFile(artist.needle(gauge));
//
// Every function throws std::runtime_error with a message that names the description's file (or
// the file written) and what is wrong.
#pragma once

#include "gauge/gauge_description.h"
#include "indexed_image.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace artwork {

class Typeface;

// The font files of the numerals and of the legend.
struct Fonts {
    std::filesystem::path numerals, legend;
    // The typeface the house style sets its dials in, where the build found it (Debian's
    // fonts-b612, which the package depends on).
    static Fonts installed();
};

// Draws dials and needles. Opening the fonts is the costly part, so one Artist serves many
// gauges.
class Artist {
public:
    // Throws when a font file cannot be read as an outline font.
    explicit Artist(const Fonts& fonts = Fonts::installed());
    ~Artist();
    Artist(const Artist&) = delete;
    Artist& operator=(const Artist&) = delete;

    // The gauge's dial at its dialSize, as its house style's drawing describes it. Throws for a
    // description with no drawing, or one whose dial cannot be drawn (a character the typeface
    // lacks, a value outside the calibration tables).
    IndexedImage dial(const panelhost::GaugeDescription& gauge) const;
    // The same dial with the colours and resolution that a style file changes (a JSON object:
    // faceGrey, faceMottle, bandCore, bandGrain, markColour, numeralColour, legendColour,
    // redLineColour, a grey 0-255 or [r, g, b]; dialResolution in pixels per metre). A colour the
    // dial's table cannot keep is refused, naming the key and the table.
    IndexedImage dial(const panelhost::GaugeDescription& gauge,
                      const std::filesystem::path& styleFile) const;
    // The needle bitmap at the gauge's needleSize, pivot at the left end of its middle row, in the
    // house style's shared colour table. Every gauge drawn in the house style shares one needle.
    IndexedImage needle(const panelhost::GaugeDescription& gauge) const;

private:
    // Refuses, naming the field, a legend character the typeface lacks.
    void checkType(const panelhost::GaugeDescription& gauge) const;
    std::unique_ptr<Typeface> numerals_, legend_;
};

// bitmapFile (the bytes of a bitmap file) and writePreview (a PNG) are in indexed_image.h.

// A PNG of the dial, enlarged `scale` times, with both needles where the gauge's calibration
// tables put `value` (the left needle at its value, the right one at the mirrored entry), as a
// panel shows it: the left needle should sit on its printed marks. `value` must be a value of
// the left table.
void writeNeedlesPreview(const panelhost::GaugeDescription& gauge, const IndexedImage& dial,
                         const IndexedImage& needle, double value, int scale,
                         const std::filesystem::path& path);

// The values the previews show the needles at: the left table's first, middle and last.
std::vector<double> previewValues(const panelhost::GaugeDescription& gauge);

} // namespace artwork
