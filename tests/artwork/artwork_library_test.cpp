// The artwork library: legends set character by character from UTF-8, and a character the
// typeface lacks refused naming the legend's line before anything is drawn.
#include "artwork.h"
#include "typeface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace artwork {
namespace {

namespace fs = std::filesystem;

// Each bad input is a truncated sequence, a stray continuation byte, an overlong or out-of-range
// encoding, or a byte UTF-8 never uses; each must throw rather than be skipped.
TEST(Utf8, DecodesCharactersAndRefusesIllFormedText) {
    // The literal is split so that "C", a hex digit, is not read as part of the \xB0 escape.
    EXPECT_EQ(decodeUtf8("OIL \xC2\xB0"
                         "C"),
              U"OIL \u00B0C");
    EXPECT_EQ(decodeUtf8("\xE2\x82\xAC \xF0\x9F\x98\x80"), U"\u20AC \U0001F600");
    for (const char* bad :
         {"\xC2", "\xB0", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
        // Streaming through fs::path quotes the input, so a failing case names its bytes.
        EXPECT_THROW(decodeUtf8(bad), std::runtime_error) << fs::path(bad);
    }
}

// Only the first legend line changes, so any difference in the drawn dial comes from its text;
// at() throws if the style has no legend line.
panelhost::GaugeDescription dualtachWithLegend(const std::string& text) {
    panelhost::GaugeDescription gauge =
        panelhost::readGaugeDescription(fs::path(SOURCE_DIR) / "dualtach" / "gauge.json");
    gauge.houseStyle->legend.at(0).text = text;
    return gauge;
}

TEST(Legend, IsSetByCharacterNotByByte) {
    const Artist artist;
    // Byte by byte, "°C" would be three glyphs ("Â°C").
    const Typeface typeface(Fonts::installed().legend.string());
    EXPECT_EQ(typeface
                  .set("\xC2\xB0"
                       "C",
                       1, 0)
                  .glyphs.size(),
              2u);
    const IndexedImage degrees = artist.dial(dualtachWithLegend("OIL \xC2\xB0"
                                                                "C"));
    const IndexedImage plain = artist.dial(dualtachWithLegend("OIL C"));
    // The degree sign must reach the pixels, not vanish or fall back to the plain text.
    EXPECT_NE(degrees.pixels, plain.pixels);
}

TEST(Legend, ACharacterTheTypefaceLacksIsRefusedNamingTheLine) {
    const Artist artist;
    const panelhost::GaugeDescription gauge = dualtachWithLegend("OIL \xE4\xB8\xAD");
    // If dial() returns, FAIL records the failure and leaves the test, so the catch is reached
    // only by the refusal.
    try {
        artist.dial(gauge);
        FAIL() << "drawn";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  gauge.file.string() +
                      ": houseStyle.legend.lines[0].text: the legend's typeface (" +
                      Fonts::installed().legend.string() + ") has no '\xE4\xB8\xAD' (U+4E2D)");
    }
}

} // namespace
} // namespace artwork
