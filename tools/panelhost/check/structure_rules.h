// The structure rules: what the module file and its records say before the host writes anything.
#pragma once

#include "geometry/geometry.h"
#include "platform/platform.h"
#include "rules/rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {

class GaugeHost;
class PeImage;
struct ElementRecord;
struct GaugeDescription;
struct GaugeHeaderRecord;

// Every record the module hands the host, by what it is, for the placement rule.
using RecordList = std::vector<std::pair<std::string, uint32_t>>;

// The bitmaps the module's elements draw: the dial's and the one the needles share, by the ids
// the element records give. Where the dial names a bitmap the module lacks, or the needles', it
// is the one bitmap resource no needle names; where the needles name one the module lacks, or
// two, or the dial's, it is the one left besides the dial's: the element tree rule names the
// element that strays, and the rules that need a bitmap still look at the one it should be.
struct DrawnBitmaps {
    uint32_t dial = 0, needle = 0;
    bool known = false; // false: the element records could not be read
};
DrawnBitmaps drawnBitmaps(const PeImage& image, const std::vector<ElementRecord>& elements);

// The dial's size as its bitmap resource states it, or nothing when there is no readable one.
std::optional<PixelPoint> dialBitmapSize(const PeImage& image, const DrawnBitmaps& bitmaps);

// What the file says, before anything runs.
void checkExports(const PeImage& image, const std::string& gaugeName, RuleLog& log);
void checkTlsDirectory(const PeImage& image, RuleLog& log);
void checkDialBitmap(const PeImage& image, const DrawnBitmaps& bitmaps, RuleLog& log);
void checkVersionResource(const PeImage& image, const std::string& gaugeName, RuleLog& log);

// The platform a gauge's description names, or the default one; its name for a rule's line.
const Platform& gaugePlatform(const GaugeDescription* gauge);
std::string platformText(const Platform& platform);

// The optional header: system and subsystem versions, checksum.
void checkSystemVersion(const PeImage& image, const Platform& platform, RuleLog& log);
void checkPeChecksum(const PeImage& image, RuleLog& log);

// The records as they are at load: Linkage, ImportTable, gauge header, element tree, calibration
// order.
void checkRecordsAtLoad(GaugeHost& host, const GaugeHeaderRecord& header,
                        const std::vector<ElementRecord>& elements, const DrawnBitmaps& bitmaps,
                        RuleLog& log);
// Every record lies in writable data of the image, on an 8-byte boundary.
void checkPlacement(GaugeHost& host, const RecordList& records, RuleLog& log);

} // namespace panelhost
