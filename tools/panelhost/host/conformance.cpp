/*
 * Checks a built gauge module against the host's rules in stages, collecting every result in one
 * RuleLog. The first stage reads only the PE image: exports, TLS, dial bitmap and version
 * resource. Then a GaugeHost checks the records as they lie at load, drives the module through its
 * load, install, frame and kill lifecycle, and holds the records to the gauge's description when
 * the catalogue has one. A second, fresh GaugeHost reads each needle's value routine over special,
 * aimed and twice-rounded inputs. ModuleFacts carries what driving taught (elements, watcher
 * violations, instructions run, why a stage stopped) to the rules decided afterwards, so
 * checkModule's order of calls matters.
 */
#include "host/conformance.h"

#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "host/platform_rules.h"
#include "image/pe_image.h"
#include "rules/rule_text.h"

#include "artwork/artwork_rules.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <tuple>

namespace panelhost {

// An empty rule list passes, since none_of over nothing is true; only results whose failed() is
// true count against the module.
bool ConformanceReport::passed() const {
    return std::none_of(rules.begin(), rules.end(), [](const RuleResult& r) { return r.failed(); });
}

// Builds 15 fixed edge values (signed zeros, plus and minus one, the smallest subnormal of both
// signs, the smallest normal, the largest finite of both signs, plus and minus 1e300, both
// infinities and NaNs of both signs), then appends 16 random magnitudes, 31 values in all. The
// generator has a constant seed, so every run, and every needle, is read over the same list.
std::vector<double> specialValues() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  1e300,
                                  -1e300,
                                  inf,
                                  -inf,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    // Ordinary magnitudes of both signs, the same ones on every run.
    std::mt19937_64 random(0x5EED);
    // Exponents drawn from [-2, 7) give magnitudes from 0.01 up to just under 1e7.
    std::uniform_real_distribution<double> exponent(-2.0, 7.0);
    for (int i = 0; i < 16; ++i) {
        const double magnitude = std::pow(10.0, exponent(random));
        // Indexes 3, 7, 11 and 15 are negated, so 4 of the 16 random values are negative and 12
        // positive.
        values.push_back(i % 4 == 3 ? -magnitude : magnitude);
    }
    return values;
}

namespace {

// Each byte goes through unsigned char first, because passing a negative char (a byte above 127)
// to tolower is undefined; the result depends on the C locale.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Turns an absolute address into an RVA by subtracting the load base. The first test matters
// because the subtraction is unsigned: an address below the base would otherwise wrap to a huge
// RVA. Example: base 0x10000000 and address 0x10001234 give RVA 0x1234.
bool inExecutableSection(const PeImage& image, uint32_t base, uint32_t address) {
    if (address < base) {
        return false;
    }
    const Section* section = image.sectionAt(address - base);
    return section && section->executable();
}

// ---- Structure: what the file says, before anything runs ----

// The dial's size as its bitmap resource states it, or nothing when there is no readable one.
std::optional<PixelPoint> dialBitmapSize(const PeImage& image) {
    // A missing or unparsable bitmap gives nothing instead of throwing; checkDialBitmap is the
    // rule that reports why, so callers here only need the size.
    const Resource* dial = image.findResource(layout::BitmapResourceType, layout::DialBitmapId);
    if (!dial) {
        return std::nullopt;
    }
    try {
        const Dib dib = parseDib(dial->data, "bitmap 4096");
        return PixelPoint{dib.width, dib.rows()};
    } catch (const ImageError&) {
        return std::nullopt;
    }
}

// Decides two rules, Exports and NoImports, from the image alone; an empty gaugeName (the header
// could not be read) makes the library-name fault certain.
void checkExports(const PeImage& image, const std::string& gaugeName, RuleLog& log) {
    Faults faults;
    const auto importTable = image.exportByName("ImportTable");
    const auto linkage = image.exportByName("Linkage");
    faults(importTable && importTable->ordinal == 1, "ImportTable is not exported as ordinal 1");
    faults(linkage && linkage->ordinal == 2, "Linkage is not exported as ordinal 2");
    // Counts every entry of exports(), ordinal-only ones included, so any third entry of either
    // kind makes the total differ from 2.
    size_t named = 0;
    for (const Export& e : image.exports()) {
        named += 1;
        // Each exported address must land in a writable, non-executable section: the exports are
        // records the host reads and writes, never code to call.
        const Section* section = image.sectionAt(e.rva);
        faults(section && section->writable() && !section->executable(),
               "export " + (e.name.empty() ? "#" + std::to_string(e.ordinal) : e.name) +
                   " is not a record in writable data");
    }
    faults(named == 2, "the module exports " + std::to_string(named) + " names, not 2");
    // The library is named after its gauge, whatever the file is called now.
    const std::string library = lowercase(gaugeName) + ".gau";
    faults(!gaugeName.empty() && lowercase(image.exportLibraryName()) == library,
           "the export directory names the library \"" + image.exportLibraryName() + "\", not \"" +
               library + "\" after the gauge's name");
    log.add(RuleId::Exports, faults.none(),
            faults.detail("ImportTable @1 and Linkage @2, data only, library \"" +
                          image.exportLibraryName() + "\""));

    // Any import directory at all is a fault: the module links against nothing of the host.
    const auto libraries = image.importedLibraries();
    // The rule passes only when the image has no import directory at all; the message then picks
    // one of three cases, naming only the first library when several are listed.
    log.add(RuleId::NoImports, !image.hasImportDirectory(),
            !image.hasImportDirectory() ? "no import directory"
            : libraries.empty()
                ? "an import directory, listing no library: a module has none"
                : "imports " + libraries.front() + (libraries.size() > 1 ? " and others" : "") +
                      ": every host service must come through ImportTable");
}

// The loader runs TLS callbacks at load, before the entry point, and gives every thread a copy
// of the TLS data; the host does neither for a gauge, so whatever they would do goes unchecked.
void checkTlsDirectory(const PeImage& image, RuleLog& log) {
    // Any TLS directory fails the rule, even one that lists no callbacks, because its thread data
    // alone would go unset by the host.
    if (!image.tls()) {
        log.add(RuleId::NoTlsDirectory, true, "no TLS directory: no thread data, no callbacks");
        return;
    }
    // The loop formats each callback twice: as stored and as an RVA against the preferred base.
    // Example: callback 0x10001000 with preferred base 0x10000000 shows as RVA 0x1000.
    const TlsDirectory& tls = *image.tls();
    std::string callbacks;
    for (size_t i = 0; i < tls.callbacks.size(); ++i) {
        callbacks += (i ? ", " : "") + hexWord(tls.callbacks[i]) + " (RVA " +
                     hexWord(tls.callbacks[i] - image.preferredBase()) + ")";
    }
    log.add(RuleId::NoTlsDirectory, false,
            "a TLS directory at RVA " + hexWord(tls.rva) + " with " +
                (tls.callbacks.empty()
                     ? std::string("no callbacks")
                     : std::to_string(tls.callbacks.size()) + " callback(s) at " + callbacks) +
                ": the loader would run its callbacks at load, before the module entry, and "
                "set up its thread data; panelhost does neither, so none of it is checked, and "
                "a gauge module needs none");
}

// Looks up and parses the same resource as dialBitmapSize, but keeps the parse error's text as the
// rule's detail.
void checkDialBitmap(const PeImage& image, RuleLog& log) {
    const Resource* dial = image.findResource(layout::BitmapResourceType, layout::DialBitmapId);
    if (!dial) {
        log.add(
            RuleId::DialBitmap, false,
            "no bitmap resource 4096: the host loads the dial from it and hands its size to the "
            "mouse list (installation proceeds with a size of 0 x 0)");
        return;
    }
    try {
        const Dib dib = parseDib(dial->data, "bitmap 4096");
        log.add(RuleId::DialBitmap, true,
                "resource 4096, " + std::to_string(dib.width) + " x " + std::to_string(dib.rows()));
    } catch (const ImageError& error) {
        log.add(RuleId::DialBitmap, false, error.what());
    }
}

// The version resource: one, English (United States), version 1.0.0.0 of an application, its
// strings naming the maker and the gauge.
void checkVersionResource(const PeImage& image, const std::string& gaugeName, RuleLog& log) {
    // Type 16 is the Windows version resource type; 0x0409 and 1200 are the language and code page
    // the header comment names.
    constexpr uint32_t VersionType = 16, VersionId = 1, English = 0x0409, Unicode = 1200;
    const Resource* resource = image.findResource(VersionType, VersionId);
    if (!resource) {
        log.add(RuleId::VersionResource, false, "no version resource (type 16, id 1)");
        return;
    }
    Faults faults;
    // Counts version resources of every id and language, so a second copy of id 1 in another
    // language also fails the count.
    size_t count = 0;
    for (const Resource& r : image.resources()) {
        count += r.type == VersionType ? 1 : 0;
    }
    faults(count == 1, std::to_string(count) + " version resources, not 1");
    faults(resource->language == English,
           "language " + hexWord(resource->language) + ", not 0x0409");
    try {
        // A parse failure becomes one fault instead of escaping, so the VersionResource rule is
        // logged in every case.
        const VersionInfo v = parseVersionInfo(*resource, image.name());
        const auto word = [&](const char* field, uint32_t value, uint32_t expected) {
            faults(value == expected,
                   std::string(field) + " is " + hexWord(value) + ", not " + hexWord(expected));
        };
        word("the file version's high word", v.fileVersionMS, 0x00010000);
        word("the file version's low word", v.fileVersionLS, 0);
        word("the product version's high word", v.productVersionMS, 0x00010000);
        word("the product version's low word", v.productVersionLS, 0);
        word("the file flags mask", v.fileFlagsMask, 0x3F);
        word("the file flags", v.fileFlags, 0);
        word("the file OS", v.fileOS, 0x00010004);
        word("the file type", v.fileType, 1);
        word("the file subtype", v.fileSubtype, 0);
        word("the file date's high word", v.fileDateMS, 0);
        word("the file date's low word", v.fileDateLS, 0);
        // The single key "040904b0" is the language 0409 followed by the code page 1200 written in
        // hex (04b0).
        faults(v.stringTableKeys == std::vector<std::string>{"040904b0"},
               "the string tables are not exactly one keyed \"040904b0\"");
        // Order matters: CompanyName must come first and be non-empty, ProductName second; the
        // product's value is checked against the gauge's name separately, so both faults can
        // appear at once.
        faults(v.strings.size() == 2 && v.strings[0].first == "CompanyName" &&
                   !v.strings[0].second.empty() && v.strings[1].first == "ProductName",
               "the strings are not exactly a non-empty CompanyName, then ProductName");
        faults(v.strings.size() == 2 && v.strings[1].second == gaugeName,
               "ProductName is not the gauge's name \"" + gaugeName + "\"");
        faults(v.translations == std::vector<std::pair<uint16_t, uint16_t>>{{English, Unicode}},
               "the translations are not exactly (0x0409, 1200)");
    } catch (const ImageError& error) {
        faults(false, error.what());
    }
    log.add(RuleId::VersionResource, faults.none(),
            faults.detail("1.0.0.0, an application for 32-bit Windows, product \"" + gaugeName +
                          "\", English (United States), Unicode"));
}

// ---- Structure: the records as they are at load, before the host writes anything ----

bool inCode(const GaugeHost& host, uint32_t address) {
    // Uses the host's actual load base, which differs from the preferred base when the host
    // relocates the module.
    return inExecutableSection(host.image(), host.base(), address);
}

// Reads Linkage through the emulated CPU's memory, so it sees the record as loaded at host.base(),
// relocations applied, before any routine has run.
void checkLinkageRecord(GaugeHost& host, const GaugeHeaderRecord& header, RuleLog& log) {
    RecordReader read(host.cpu());
    namespace l = layout::linkage;
    Faults faults;
    const uint32_t at = host.linkage();
    // The word is read twice, once to test and once for the message text; both reads see the same
    // memory.
    faults(read.word(at + l::moduleId, "Linkage") == l::ExpectedModuleId,
           "moduleId is " + std::to_string(read.word(at + l::moduleId, "Linkage")) + ", not 19");
    faults(inCode(host, read.word(at + l::initRoutine, "Linkage")),
           "initRoutine does not point into code");
    faults(inCode(host, read.word(at + l::deinitRoutine, "Linkage")),
           "deinitRoutine does not point into code");
    for (uint32_t i = 0; i < 3; ++i) {
        faults(read.word(at + l::reserved + 4 * i, "Linkage") == 0, "reserved words not 0");
    }
    // The word after the first gaugeList entry must be 0, which ends the list after exactly one
    // gauge.
    faults(read.word(at + l::gaugeList + 4, "Linkage") == 0, "gaugeList lists more than one gauge");
    log.add(RuleId::LinkageRecord, faults.none(),
            faults.detail("module 0x13, one gauge at " + host.describeAddress(header.address)));
}

void checkImportTableRecord(GaugeHost& host, RuleLog& log) {
    RecordReader read(host.cpu());
    namespace t = layout::importTable;
    // Must run before connectServices: that call writes tableAddress, and this rule demands it
    // still be 0.
    const uint32_t at = host.importTable();
    Faults faults;
    faults(read.word(at + t::entryId, "ImportTable") == t::PanelServicesEntry,
           "first entryId is not 0x0F");
    faults(read.word(at + t::tableAddress, "ImportTable") == 0,
           "tableAddress is not 0 before the host writes it");
    faults(read.word(at + t::endEntryId, "ImportTable") == 0 &&
               read.word(at + t::endTableAddress, "ImportTable") == 0,
           "the list does not end after one entry");
    log.add(RuleId::ImportTableRecord, faults.none(),
            faults.detail("panel-services entry 0x0F, table 0 until the host writes it"));
}

// The header comes already read by host.header(); only the host's memory is consulted for the
// routine pointers' sections.
void checkGaugeHeader(GaugeHost& host, const GaugeHeaderRecord& header, RuleLog& log) {
    namespace g = layout::gaugeHeader;
    Faults faults;
    faults(header.word(g::headerVersion) == g::ExpectedVersion,
           "headerVersion is " + std::to_string(header.word(g::headerVersion)) + ", not 610");
    // The fixed name array must contain some zero byte, and the name read from it must be
    // non-empty.
    const bool terminated =
        std::find(header.nameBytes.begin(), header.nameBytes.end(), 0) != header.nameBytes.end();
    faults(terminated && !header.name.empty(), "gaugeName is not a terminated name");
    // Every byte from the name's end to the array's end must be 0, terminator included. Example:
    // "ABC" in a 16-byte array needs bytes 3 to 15 all zero.
    faults(std::all_of(header.nameBytes.begin() + static_cast<std::ptrdiff_t>(header.name.size()),
                       header.nameBytes.end(), [](uint8_t b) { return b == 0; }),
           "gaugeName's array holds bytes after the name");
    faults(header.elementList.size() == 1, "the element list holds " +
                                               std::to_string(header.elementList.size()) +
                                               " elements, not one dial");
    // The seven routine pointers lie in consecutive words, 4 bytes apart from queryRoutine, in the
    // order these names list.
    const char* routines[] = {"query",    "install", "initialize", "update",
                              "generate", "draw",    "kill"};
    for (uint32_t i = 0; i < 7; ++i) {
        faults(inCode(host, header.word(g::queryRoutine + 4 * i)),
               std::string(routines[i]) + " routine does not point into code");
    }
    faults(header.word(g::reserved) == 0, "reserved is not 0");
    // Steps through every word from hostWords up to the header's size; each non-zero word adds the
    // same message.
    for (uint32_t offset = g::hostWords; offset < g::size; offset += 4) {
        faults(header.word(offset) == 0, "the host's words from offset 48 are not 0");
    }
    log.add(RuleId::GaugeHeader, faults.none(),
            faults.detail("\"" + header.name + "\", version 610, default size " +
                          std::to_string(header.word(g::defaultSize)) + " mm"));
}
// What every element of the tree holds at load, the dial at its root and needles below it.
void checkElementCommon(GaugeHost& host, const GaugeHeaderRecord& header, const ElementRecord& el,
                        bool root, const std::string& who, Faults& faults) {
    namespace e = layout::element;
    // The element must point back at this module's gauge header by address.
    faults(el.ownerGauge == header.address, who + ": ownerGauge is not the gauge header");
    faults(el.lastAnchor == PixelPoint{} && el.backLink == 0 && el.failureRecord == 0 &&
               el.specialFlags == 0 && el.reserved == 0,
           who + ": a field that must be 0 is not");
    // A non-null childList must name a list holding at least one child; an empty list has to be
    // written as null.
    faults(el.childList == 0 || !el.children.empty(),
           who + ": children points at an empty list instead of being null");
    // Bit 0 of drawFlags must be set on every element, the dial's and each needle's.
    faults((el.drawFlags & e::FlagBlackTransparent) != 0,
           who + ": black is not transparent (drawFlags bit 0)");
    // The root must name the dial bitmap and every other element the needle bitmap, and the module
    // must hold a bitmap resource of that id.
    const uint32_t bitmap = root ? layout::DialBitmapId : layout::NeedleBitmapId;
    faults(el.bitmapId == bitmap, who + ": bitmapId is " + std::to_string(el.bitmapId) + ", not " +
                                      std::to_string(bitmap));
    faults(host.image().findResource(layout::BitmapResourceType, el.bitmapId) != nullptr,
           who + ": the module has no bitmap resource " + std::to_string(el.bitmapId));
}

// The dial's drawFlags must equal DialFlags exactly, on top of the bit-0 test every element gets
// in checkElementCommon.
void checkDialElement(const ElementRecord& el, const std::string& who, Faults& faults) {
    namespace e = layout::element;
    faults(el.kind == e::StaticImageKind, who + ": the root is not a static image");
    faults(el.anchor == PixelPoint{} && el.bitmapAnchor == PixelPoint{},
           who + ": the dial is not placed at (0, 0)");
    faults(el.drawFlags == e::DialFlags, who + ": drawFlags is not 0x4001");
    faults(el.loadedImage == 0, who + ": loadedImage is not 0 at load");
    faults(el.staticHostAreaZero, who + ": the host's area is not 0");
}

// Dereferences el.needle without a test; checkElementTree calls this only for elements whose
// needle fields are present.
void checkNeedleElement(GaugeHost& host, const ElementRecord& el, const std::string& who,
                        Faults& faults) {
    namespace e = layout::element;
    const NeedleFields& n = *el.needle;
    faults(el.drawFlags == e::NeedleFlags, who + ": drawFlags is not 0x4003");
    // Compared by bit pattern, not with ==: a value of -0.0 or a NaN left in these fields fails
    // here, though -0.0 == 0 would pass.
    faults(n.hostPointer == 0 && n.valueType == 0 && std::bit_cast<uint64_t>(n.value) == 0 &&
               std::bit_cast<uint64_t>(n.previousValue) == 0,
           who + ": the host's fields of its variable are not 0 at load");
    faults(std::all_of(n.zeroArea.begin(), n.zeroArea.end(), [](uint32_t w) { return w == 0; }) &&
               n.hostAreaZero && n.calibrationHostWordsZero,
           who + ": an area that must be 0 is not");
    faults(inCode(host, n.valueRoutine), who + ": valueRoutine does not point into code");
    // A NaN fails this as well as zero or a negative rate, since the comparison is false for NaN.
    faults(n.maxTurnRate > 0, who + ": maxTurnRate is not positive");
}

// Treats the first element as the root, so elements must not be empty; all elements share one
// Faults, giving one ElementTree result for the whole tree.
void checkElementTree(GaugeHost& host, const GaugeHeaderRecord& header,
                      const std::vector<ElementRecord>& elements, RuleLog& log) {
    Faults faults;
    int needles = 0;
    for (const ElementRecord& el : elements) {
        const std::string who = "element at " + host.describeAddress(el.address);
        const bool root = el.address == elements.front().address;
        // An element is judged by its own address against the first's, so the root also gets the
        // needle tests when it carries needle fields.
        checkElementCommon(host, header, el, root, who, faults);
        if (root) {
            checkDialElement(el, who, faults);
        } else {
            faults(el.kind == layout::element::NeedleKind,
                   who + ": below the dial but not a needle");
        }
        if (el.needle) {
            ++needles;
            checkNeedleElement(host, el, who, faults);
        }
    }
    log.add(RuleId::ElementTree, faults.none(),
            faults.detail("a dial and " + std::to_string(needles) + " needle(s), " +
                          std::to_string(elements.size()) + " elements"));
}

// Each needle's pivot lies on the dial and its table turns clockwise.
void checkCalibrationOrder(const PeImage& image, const std::vector<ElementRecord>& elements,
                           RuleLog& log) {
    Faults faults;
    std::string detail;
    const std::optional<PixelPoint> dial = dialBitmapSize(image);
    for (const ElementRecord& el : elements) {
        if (!el.needle) {
            continue;
        }
        // The pivot counts as on the dial only when the dial bitmap could be read and the pivot
        // lies in [0, width) by [0, height). Example: on a 200 x 150 dial, (199, 149) is on it and
        // (200, 0) is not.
        const bool onDial = dial && el.anchor.x >= 0 && el.anchor.y >= 0 && el.anchor.x < dial->x &&
                            el.anchor.y < dial->y;
        faults(onDial, "needle of variable " + std::to_string(el.needle->variableId) +
                           ": the pivot " + pointText(el.anchor) + " lies outside the dial bitmap");
        // calibrationOrderFault returns text only when the table is out of order; only an ordered
        // table is turned into a Calibration and measured.
        const auto fault = calibrationOrderFault(el.anchor, el.needle->calibration);
        faults(!fault, "needle of variable " + std::to_string(el.needle->variableId) + ": " +
                           fault.value_or(""));
        if (!fault) {
            const Calibration calibration(el.anchor, el.needle->calibration);
            // The span is the difference between the sweep angles for plus and minus infinity,
            // made positive and rounded to whole degrees for the detail: a span of -270.4 is
            // reported as 270 deg.
            const double span =
                calibration.sweepAngle(INFINITY) - calibration.sweepAngle(-INFINITY);
            detail += (detail.empty() ? "" : "; ") + std::string("variable ") +
                      std::to_string(el.needle->variableId) + ": " +
                      std::to_string(el.needle->calibration.size()) + " points clockwise, " +
                      std::to_string(static_cast<int>(std::lround(std::fabs(span)))) + " deg";
        }
    }
    log.add(RuleId::CalibrationOrder, faults.none(), faults.detail(detail));
}

// Runs before the lifecycle, which writes into these records (the import table's address, among
// others), so what is seen here is the module's own state.
void checkRecordsAtLoad(GaugeHost& host, const GaugeHeaderRecord& header,
                        const std::vector<ElementRecord>& elements, RuleLog& log) {
    checkLinkageRecord(host, header, log);
    checkImportTableRecord(host, log);
    checkGaugeHeader(host, header, log);
    checkElementTree(host, header, elements, log);
    checkCalibrationOrder(host.image(), elements, log);
}

// Every record lies in writable data of the image, on an 8-byte boundary.
void checkPlacement(GaugeHost& host, const std::vector<std::pair<std::string, uint32_t>>& records,
                    RuleLog& log) {
    // Tests address minus base against the image size only after checking address >= base, because
    // the unsigned subtraction would otherwise wrap. Example: base 0x10000000 with a 0x8000-byte
    // image accepts 0x10007FF8 and rejects 0x10008000.
    Faults faults;
    for (const auto& [name, address] : records) {
        const bool inside =
            address >= host.base() && address - host.base() < host.image().imageSize();
        const Section* section = inside ? host.image().sectionAt(address - host.base()) : nullptr;
        faults(section && section->writable(),
               name + " at " + host.describeAddress(address) + " is not in writable data");
        faults(address % layout::RecordAlignment == 0,
               name + " at " + host.describeAddress(address) + " is not on an 8-byte boundary");
    }
    log.add(RuleId::RecordPlacement, faults.none(),
            faults.detail(std::to_string(records.size()) +
                          " records in writable data, each on an 8-byte boundary"));
}

// ---- Behaviour: what the module does when the host drives it ----

struct ExpectedCall {
    // The service word and arguments a routine is required to pass, compared with what the host
    // recorded.
    ServiceWord word;
    std::vector<uint32_t> arguments;
};

std::string describeCall(const std::string& name, const std::vector<uint32_t>& arguments) {
    std::string text = name + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        text += (i ? ", " : "") + hexWord(arguments[i]);
    }
    return text + ")";
}

// Keeps only calls made by the run's own routine, then walks both lists to the longer one's
// length, so a missing call and an extra call are both caught. It returns the first mismatch only,
// with its 1-based position.
std::optional<std::string> compareCalls(const RoutineRun& run,
                                        const std::vector<ExpectedCall>& expected) {
    std::vector<ServiceCall> own;
    for (const ServiceCall& call : run.calls) {
        if (call.routine == run.name) {
            own.push_back(call);
        }
    }
    for (size_t i = 0; i < std::max(own.size(), expected.size()); ++i) {
        const std::string position = run.name + ", service call " + std::to_string(i + 1);
        if (i >= own.size()) {
            return position + " missing: expected " +
                   describeCall(
                       std::string(
                           describeService(static_cast<uint32_t>(expected[i].word)).value().name),
                       expected[i].arguments);
        }
        if (i >= expected.size()) {
            return position + " is " + describeCall(own[i].name, own[i].arguments) +
                   ", more than expected";
        }
        if (own[i].word != expected[i].word || own[i].arguments != expected[i].arguments) {
            return position + " is " + describeCall(own[i].name, own[i].arguments) + ", expected " +
                   describeCall(
                       std::string(
                           describeService(static_cast<uint32_t>(expected[i].word)).value().name),
                       expected[i].arguments);
        }
    }
    return std::nullopt;
}

// The tooltip a described gauge shows over its whole dial.
std::optional<uint32_t> dialTooltip(const GaugeDescription* gauge) {
    // Without a description there is no expected id; checkTooltipCoverage then accepts any
    // non-zero tooltip.
    return gauge ? std::optional<uint32_t>(gauge->tooltip) : std::nullopt;
}

// The columns (or rows) where the tooltip over the dial may change: both ends of the dial and
// every rectangle's edges, each with its neighbours, within the dial. Between two of them no edge
// lies, so one pixel stands for all.
void addEdges(const MouseArea& area, int32_t width, int32_t height, bool columns, int32_t extent,
              std::set<int32_t>& at) {
    // Works in int64 so that start plus width cannot overflow int32. The outermost area is
    // measured with the width and height passed in (the handed size when its box is 0), inner ones
    // with their own. Example: x = 10 and width 20 on a dial 100 wide add columns 9, 10, 11, 29,
    // 30 and 31.
    const int64_t start = columns ? area.x : area.y;
    const int64_t end = start + (columns ? width : height);
    for (const int64_t edge : {start, end}) {
        for (int64_t p = edge - 1; p <= edge + 1; ++p) {
            if (p >= 0 && p < extent) {
                at.insert(static_cast<int32_t>(p));
            }
        }
    }
    for (const MouseArea& inner : area.inner) {
        addEdges(inner, inner.width, inner.height, columns, extent, at);
    }
}

// Every pixel of the dial's extent shows a tooltip, and for a known gauge its own: tried at
// every column and row where a rectangle begins or ends, and their neighbours.
void checkTooltipCoverage(const MouseArea& outermost, PixelPoint handedSize, PixelPoint dial,
                          std::optional<uint32_t> expected, Faults& faults) {
    // A dial of zero or negative extent gives a single fault and no grid to test.
    if (dial.x <= 0 || dial.y <= 0) {
        faults(false, "the dial has no extent (" + sizeText(dial) + ") for a tooltip to cover");
        return;
    }
    // An outermost box of 0 x 0 takes its extent from the size the host was handed; otherwise its
    // own box is used.
    const bool sizedByDial = outermost.width == 0 && outermost.height == 0;
    const int32_t width = sizedByDial ? handedSize.x : outermost.width;
    const int32_t height = sizedByDial ? handedSize.y : outermost.height;
    // The first and last pixel of each axis are always tried, even when no rectangle edge lies
    // near them.
    std::set<int32_t> columns = {0, dial.x - 1}, rows = {0, dial.y - 1};
    addEdges(outermost, width, height, true, dial.x, columns);
    addEdges(outermost, width, height, false, dial.y, rows);
    // Tries every pixel where a kept row meets a kept column; the first wrong one adds one fault
    // and ends the check, so at most one coverage fault is recorded.
    for (const int32_t y : rows) {
        for (const int32_t x : columns) {
            const uint32_t tooltip = tooltipAt(outermost, handedSize, x, y);
            const bool right = expected ? tooltip == *expected : tooltip != 0;
            if (!right) {
                faults(false, pointText({x, y}) + " of the dial shows " +
                                  (tooltip ? "tooltip " + hexWord(tooltip) : "no tooltip") +
                                  (expected ? ", not " + hexWord(*expected) : std::string()));
                return;
            }
        }
    }
}

// What the lifecycle showed, one collector per rule, for the rules decided after it.
struct Lifecycle {
    // Each collector feeds one rule: entry for ModuleEntry, clean for RoutinesReturnCleanly, calls
    // for LifecycleCalls, dialSize for DialSizeForMouseList.
    Faults entry, clean, calls, dialSize;
    std::vector<RoutineRun> runs;
    uint32_t mouseList = 0; // from the last install
    std::optional<PixelPoint> dialResourceSize;
};

// Keeps a routine's run for the clean-return rule; whether it returned.
bool keep(Lifecycle& lc, RoutineRun run) {
    // Records the run's first problem, if any, for the clean-return rule; the returned flag lets
    // callers stop before running a routine whose predecessor never came back.
    lc.clean(run.ok(), run.name + ": " + (run.problems.empty() ? "" : run.problems.front()));
    const bool returned = run.result.returned();
    lc.runs.push_back(std::move(run));
    return returned;
}

void expectCalls(Lifecycle& lc, const RoutineRun& run, const std::vector<ExpectedCall>& expected) {
    const auto fault = compareCalls(run, expected);
    lc.calls(!fault, fault.value_or(""));
}

bool callModuleEntry(GaugeHost& host, Lifecycle& lc, uint32_t reason) {
    RoutineRun run = host.moduleEntry(reason);
    // The entry point passes only when it ran cleanly and made no service call; its runs are not
    // added to runs.
    lc.entry(run.ok() && run.calls.empty(),
             run.name + ": " + (run.problems.empty() ? "called a service" : run.problems.front()));
    return run.result.returned();
}

void callModuleInitOrDeinit(Lifecycle& lc, RoutineRun run, const char* name) {
    // A service call from ModuleInit or ModuleDeinit counts against LifecycleCalls, while its
    // return behaviour goes to the clean-return rule through keep.
    lc.calls(run.calls.empty(), std::string(name) + " called a service");
    keep(lc, std::move(run));
}

// The mouse list is handed loadedImage + 4, read after element_list_install: the dial's size.
void checkHandedSize(GaugeHost& host, Lifecycle& lc, const DialState& dialState) {
    // Two tests: the address handed to mouse_list_install must be loadedRecord + 4, and the size
    // read there must equal the dial bitmap's; with no readable bitmap the second always fails.
    const auto& mouse = host.services().mouse();
    if (!mouse) {
        lc.dialSize(false, "GaugeInstall installed no mouse list");
        return;
    }
    lc.dialSize(mouse->sizeAddress == dialState.loadedRecord + 4,
                "mouse_list_install got " + hexWord(mouse->sizeAddress) +
                    ", not loadedImage + 4 = " + hexWord(dialState.loadedRecord + 4));
    lc.dialSize(lc.dialResourceSize && mouse->size == *lc.dialResourceSize,
                "the size handed over is " + sizeText(mouse->size) + ", not bitmap 4096's " +
                    (lc.dialResourceSize ? sizeText(*lc.dialResourceSize) : "(no such bitmap)"));
}

// Query must return before install is run; a routine that did not return makes this return false,
// so the caller skips frames and kill for that round.
bool runInstall(GaugeHost& host, Lifecycle& lc, uint32_t handle) {
    using W = ServiceWord;
    RoutineRun query = host.query();
    if (!keep(lc, query)) {
        return false;
    }
    expectCalls(lc, query, {{W::element_list_query, {host.dial()}}});
    RoutineRun install = host.install(handle);
    if (!keep(lc, install)) {
        return false;
    }
    const DialState dialState = host.services().dial();
    // The mouse list address taken here is used in install's and kill's expected arguments, and
    // the last round's value is what checkMouseList inspects.
    lc.mouseList = host.mouseList();
    const uint32_t header = host.gaugeHeader();
    expectCalls(lc, install,
                {{W::element_list_install, {host.dial(), handle}},
                 {W::mouse_list_install, {lc.mouseList, header, dialState.loadedRecord + 4}},
                 {W::mouse_list_register, {lc.mouseList, header}}});
    checkHandedSize(host, lc, dialState);
    return true;
}

// Initialize, update, generate and draw, with phase words 0 and the resource handle.
void runFrames(GaugeHost& host, Lifecycle& lc, uint32_t handle) {
    using W = ServiceWord;
    const uint32_t dial = host.dial();
    // Two passes per install, generating with phase word 0 and then with the install's handle; for
    // the handle 0 both passes use 0.
    for (const uint32_t phase : {0u, handle}) {
        RoutineRun initialize = host.initialize();
        RoutineRun update = host.update();
        RoutineRun generate = host.generate(phase);
        RoutineRun draw = host.draw();
        // The four routines all run before any is kept; keep is evaluated left to right and stops
        // at the first routine that did not return, skipping the call checks of this pass.
        if (!keep(lc, initialize) || !keep(lc, update) || !keep(lc, generate) || !keep(lc, draw)) {
            return;
        }
        expectCalls(lc, initialize, {{W::element_list_initialize, {dial}}});
        expectCalls(lc, update, {{W::element_list_update, {dial}}});
        expectCalls(lc, generate, {{W::element_list_generate, {dial, phase}}});
        expectCalls(lc, draw, {{W::element_list_plot, {dial}}});
    }
}

// Kill must unregister the mouse list before killing the element list, in that order and with the
// list and header from this round's install.
bool runKill(GaugeHost& host, Lifecycle& lc) {
    RoutineRun kill = host.kill();
    if (!keep(lc, kill)) {
        return false;
    }
    expectCalls(lc, kill,
                {{ServiceWord::mouse_list_unregister, {lc.mouseList, host.gaugeHeader()}},
                 {ServiceWord::element_list_kill, {host.dial()}}});
    return true;
}

// The variable records the module handed lookup_var, for the placement rule.
void addLookupRecords(const Lifecycle& lc, std::vector<std::pair<std::string, uint32_t>>& records) {
    // Scans every run kept so far, so each install round re-adds earlier rounds' records;
    // driveModule's sort and unique remove the duplicates.
    for (const RoutineRun& run : lc.runs) {
        for (const ServiceCall& call : run.calls) {
            if (call.word == ServiceWord::lookup_var && !call.arguments.empty()) {
                records.emplace_back("variable record handed to lookup_var", call.arguments[0]);
            }
        }
    }
}

// Loaded, initialised, installed and killed three times (resource handles and phase words at
// both ends), deinitialised and unloaded, as the host does; false when the entry point fails.
bool runLifecycle(GaugeHost& host, Lifecycle& lc,
                  std::vector<std::pair<std::string, uint32_t>>& records) {
    // Reasons 1 and 2 must both return before anything else runs; a failure here makes
    // checkLifecycle log only the ModuleEntry rule.
    if (!callModuleEntry(host, lc, 1) || !callModuleEntry(host, lc, 2)) {
        return false;
    }
    // ModuleInit runs twice, so a module whose second initialisation misbehaves is caught.
    for (int i = 0; i < 2; ++i) {
        callModuleInitOrDeinit(lc, host.moduleInit(), "ModuleInit");
    }
    // The services table is written into ImportTable only after ModuleInit, so ModuleInit runs
    // with a table address of 0.
    host.connectServices();
    // Three install rounds with handles at both ends of the range and one between; a round whose
    // install or kill does not return ends the rounds, though deinit and the closing entry calls
    // still run.
    for (const uint32_t handle : {0x0BAD1DEAu, 0u, 0xFFFFFFFFu}) {
        if (!runInstall(host, lc, handle)) {
            break;
        }
        runFrames(host, lc, handle);
        addLookupRecords(lc, records);
        if (!runKill(host, lc)) {
            break;
        }
    }
    for (int i = 0; i < 2; ++i) {
        callModuleInitOrDeinit(lc, host.moduleDeinit(), "ModuleDeinit");
    }
    // The closing entry calls' results do not stop anything; a failure is recorded in the entry
    // collector only.
    for (const uint32_t reason : {3u, 0u, 0x7FFF0001u}) {
        callModuleEntry(host, lc, reason);
    }
    return true;
}

// Each rule is decided by its collector; these are added only when the opening entry calls
// returned.
void addLifecycleRules(const Lifecycle& lc, RuleLog& log) {
    log.add(RuleId::ModuleEntry, lc.entry,
            "returns 1 for reasons 1, 2, 3, 0 and 0x7fff0001, calls no service");
    // The calls figure counts every routine run kept, including ModuleInit and ModuleDeinit.
    log.add(RuleId::RoutinesReturnCleanly, lc.clean,
            std::to_string(lc.runs.size()) +
                " calls: arguments removed, ebx/esi/edi/ebp kept, x87 stack empty",
            {{"calls", static_cast<double>(lc.runs.size())}});
    log.add(RuleId::LifecycleCalls, lc.calls,
            "each routine hands the dial (and mouse list, header) to its services in order; "
            "handles and phase words passed unchanged");
    log.add(RuleId::DialSizeForMouseList, lc.dialSize,
            "loadedImage + 4 read after element_list_install, " +
                (lc.dialResourceSize ? sizeText(*lc.dialResourceSize) : std::string("no size")) +
                " as bitmap 4096 states");
}

// Every record of the mouse list: no cursor, no events, no box or tooltip on a closing record.
void checkMouseRecords(const ParsedMouseList& parsed, Faults& faults) {
    namespace m = layout::mouseRect;
    // Every record must have no cursor and no event or routine; records other than a ParentOpen
    // one must also carry a zero box and no tooltip.
    for (size_t i = 0; i < parsed.records.size(); ++i) {
        const MouseRectRecord& r = parsed.records[i];
        const std::string who = "mouse record " + std::to_string(i + 1);
        faults(r.cursorShape == m::NoCursor, who + ": cursorShape is not -1");
        faults(r.eventMask == 0 && r.eventCode == 0 && r.clickRoutine == 0 && r.routineData == 0,
               who + ": has a mouse event or routine");
        if (r.kind != m::ParentOpen) {
            faults(r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0 && r.tooltipId == 0,
                   who + ": a closing or end record carries a box or tooltip");
        }
    }
}

// The outermost rectangle takes its extent from the dial's size and shows the gauge's tooltip
// over all of it; the detail it adds to the rule's.
std::string checkOutermost(const MouseState& mouse, const Lifecycle& lc,
                           const GaugeDescription* gauge, Faults& faults) {
    // Dereferences outermost without a test; checkMouseList calls this only when the parsed list
    // is valid.
    const MouseArea& outer = *mouse.parsed.outermost;
    faults(outer.x == 0 && outer.y == 0 && outer.width == 0 && outer.height == 0,
           "the outermost rectangle's box is (" + std::to_string(outer.x) + ", " +
               std::to_string(outer.y) + ", " + std::to_string(outer.width) + ", " +
               std::to_string(outer.height) +
               "), not (0, 0, 0, 0): it must take its extent from the dial's size");
    // Coverage is measured over the dial bitmap's size when it could be read, and over the size
    // the host was handed otherwise.
    const PixelPoint extent = lc.dialResourceSize.value_or(mouse.size);
    checkTooltipCoverage(outer, mouse.size, extent, dialTooltip(gauge), faults);
    // The detail reports the tooltip at the extent's centre: for a 200 x 150 dial, pixel (100,
    // 75).
    return ", tooltip " + hexWord(tooltipAt(outer, mouse.size, extent.x / 2, extent.y / 2)) +
           " over the whole " + sizeText(extent) + " dial";
}

void checkMouseList(GaugeHost& host, const Lifecycle& lc, const GaugeDescription* gauge,
                    RuleLog& log) {
    // Reads the mouse list the host parsed at the last install; the caller calls this only when
    // that install set a mouse list address.
    const auto& mouse = host.services().mouse();
    const ParsedMouseList& parsed = mouse->parsed;
    Faults faults;
    faults(parsed.valid(),
           "mouse list at " + host.describeAddress(lc.mouseList) + ": " + parsed.fault);
    checkMouseRecords(parsed, faults);
    std::string detail = std::to_string(parsed.records.size()) + " records";
    if (parsed.valid()) {
        detail += checkOutermost(*mouse, lc, gauge, faults);
    }
    // The Faults object itself decides the rule, with detail as its text.
    log.add(RuleId::MouseList, faults, detail);
}

void checkLifecycle(GaugeHost& host, const GaugeDescription* gauge, RuleLog& log,
                    std::vector<std::pair<std::string, uint32_t>>& records) {
    Lifecycle lc;
    // The dial's size is read once, from the image, before any routine runs.
    lc.dialResourceSize = dialBitmapSize(host.image());
    // When the entry point fails, only ModuleEntry is logged, with the entry collector's text; the
    // other lifecycle rules are left for driveModule's notRun calls.
    if (!runLifecycle(host, lc, records)) {
        log.add(RuleId::ModuleEntry, false, lc.entry.detail(""));
        return;
    }
    addLifecycleRules(lc, log);
    // The mouse list is checked, and added to the placement records, only when an install set one.
    if (lc.mouseList != 0) {
        checkMouseList(host, lc, gauge, log);
        records.emplace_back("mouse list", lc.mouseList);
    }
}

// ---- Gauge: the module's records held to its description, bit for bit ----

// One needle's table against the described one: every point and dial value, and the stops.
void compareTable(const NeedleFields& fields, const std::vector<CalibrationPoint>& described,
                  const std::string& table, const ValueSteps& steps, Faults& faults) {
    // Compares only up to the shorter table, so a count mismatch adds its own fault without
    // indexing past either table.
    const std::vector<CalibrationPoint>& own = fields.calibration;
    faults(own.size() == described.size(), table + " holds " + std::to_string(own.size()) +
                                               " points, the description " +
                                               std::to_string(described.size()));
    for (size_t i = 0; i < std::min(own.size(), described.size()); ++i) {
        const std::string point = table + ", point " + std::to_string(i + 1);
        faults(own[i].point == described[i].point, point + " lies at " + pointText(own[i].point) +
                                                       ", the description gives " +
                                                       pointText(described[i].point));
        // Exact bit comparison: a value one unit in the last place off, or -0.0 against 0.0, is a
        // fault.
        faults(std::bit_cast<uint64_t>(own[i].dialValue) ==
                   std::bit_cast<uint64_t>(described[i].dialValue),
               point + " has dial value " + exactNumber(own[i].dialValue) +
                   ", the description gives " + exactNumber(described[i].dialValue));
    }
    if (!own.empty()) {
        // The stops come from the table's two ends in either order, so a falling table works:
        // first 100 and last 0 give low 0 and high 100.
        const auto [low, high] = std::minmax({own.front().dialValue, own.back().dialValue});
        faults(std::bit_cast<uint64_t>(low) == std::bit_cast<uint64_t>(steps.lowerStop) &&
                   std::bit_cast<uint64_t>(high) == std::bit_cast<uint64_t>(steps.upperStop),
               table + " runs from " + exactNumber(low) + " to " + exactNumber(high) +
                   ", the description's stops are " + exactNumber(steps.lowerStop) + " and " +
                   exactNumber(steps.upperStop));
    }
}

// The tooltips the installed mouse list names, each the described one.
void compareTooltips(GaugeHost& host, const GaugeDescription& gauge, Faults& faults) {
    // Every mouse record that names a tooltip must name the described one, and at least one record
    // must name it.
    const auto& mouse = host.services().mouse();
    if (!mouse) {
        faults(false, "no mouse list was installed to show tooltip " + hexWord(gauge.tooltip));
        return;
    }
    size_t named = 0;
    for (const MouseRectRecord& record : mouse->parsed.records) {
        if (record.tooltipId != 0) {
            ++named;
            faults(record.tooltipId == gauge.tooltip,
                   "mouse record at " + host.describeAddress(record.address) + " names tooltip " +
                       hexWord(record.tooltipId) + ", the description " + hexWord(gauge.tooltip));
        }
    }
    faults(named > 0, "no mouse record names tooltip " + hexWord(gauge.tooltip));
}

// Each described needle's variable, pivot and table; no needle the description lacks; the
// tooltip of the installed mouse list.
void checkRecordsAsDescribed(GaugeHost& host, const GaugeDescription& gauge,
                             const std::vector<ElementRecord>& elements, RuleLog& log) {
    Faults faults;
    size_t points = 0;
    // Walks the description's left and right needles in turn, each paired with its side's name and
    // table.
    for (const auto& [side, needle, table] :
         {std::tuple{"left", &gauge.left, &gauge.leftTable},
          std::tuple{"right", &gauge.right, &gauge.rightTable}}) {
        const uint32_t variable = needle->variable;
        // Takes the first needle element showing the described variable; a second element with the
        // same variable is not compared.
        const auto found =
            std::find_if(elements.begin(), elements.end(), [variable](const ElementRecord& el) {
                return el.needle && el.needle->variableId == variable;
            });
        const std::string who = std::string("the ") + side + " needle's (variable " +
                                std::to_string(needle->variable) + ")";
        if (found == elements.end()) {
            faults(false, "no needle shows variable " + std::to_string(needle->variable) +
                              ", the description's " + side + " needle");
            continue;
        }
        faults(found->anchor == gauge.pivot, who + " pivot is " + pointText(found->anchor) +
                                                 ", the description gives " +
                                                 pointText(gauge.pivot));
        compareTable(*found->needle, *table, who + " calibration table", gauge.value, faults);
        // Counts the description's points, not the module's, for the detail.
        points += table->size();
    }
    // Every needle of the module must show a variable the description gives a needle to;
    // non-needle elements pass.
    for (const ElementRecord& el : elements) {
        faults(!el.needle || gauge.needleFor(el.needle->variableId),
               "a needle shows variable " + std::to_string(el.needle ? el.needle->variableId : 0) +
                   ", which drives no needle of the description");
    }
    compareTooltips(host, gauge, faults);
    log.add(RuleId::RecordsAsDescribed, faults,
            "needles of variables " + std::to_string(gauge.left.variable) + " and " +
                std::to_string(gauge.right.variable) + " about " + pointText(gauge.pivot) + ", " +
                std::to_string(points) +
                " calibration points and their values bit for bit, stops " +
                exactNumber(gauge.value.lowerStop) + " and " + exactNumber(gauge.value.upperStop) +
                ", tooltip " + hexWord(gauge.tooltip) + ", as " + gauge.file.filename().string() +
                " gives them");
}

// ---- Value routines: each needle's, over special inputs, scalers and x87 precisions ----

// What the scalers of the other needles hold meanwhile: a routine that reads another engine's
// scaler gets a different result.
constexpr double OtherEngineScaler = 7777.0;

// One value routine, read over every input the check tries.
struct ValueRoutineTrial {
    uint32_t variableId = 0;
    double lower = 0, upper = 0;            // the stops, from its calibration table
    const GaugeNeedle* published = nullptr; // the needle the gauge's description gives it
    uint32_t scalerVariable = 0;            // the scaler the description has it ask for
    const ValueSteps* formula = nullptr;    // the description's, for a published needle
    // The instruction counts of every reading that returned a value; fewest starts at the largest
    // value so the first reading replaces it.
    InstructionCounts counts;
    size_t between = 0;     // calls whose result lay strictly between the stops
    std::string rangeTried; // what was aimed between the stops, for the rule's line
    Faults faults;
};

// Reads the table's front and back, so the needle's calibration must be non-empty;
// checkValueRoutines skips empty ones.
ValueRoutineTrial startTrial(const ElementRecord& needle, const GaugeDescription* gauge) {
    const NeedleFields& fields = *needle.needle;
    ValueRoutineTrial t;
    t.variableId = fields.variableId;
    const double first = fields.calibration.front().dialValue;
    const double last = fields.calibration.back().dialValue;
    t.lower = std::min(first, last);
    t.upper = std::max(first, last);
    t.published = gauge ? gauge->needleFor(fields.variableId) : nullptr;
    // A scaler variable of 0 means the routine must not call lookup_var at all.
    t.scalerVariable = t.published ? t.published->scaler.value_or(0) : 0;
    t.formula = t.published ? &gauge->value : nullptr;
    if (t.formula) {
        // The stops the description gives, not the module's own table: a table stretched in
        // its last bits would otherwise widen what the routine may return.
        t.lower = t.formula->lowerStop;
        t.upper = t.formula->upperStop;
    }
    // With a description, a needle whose variable the description lacks is a fault; without one,
    // this never fails.
    t.faults(!gauge || t.published, "variable " + std::to_string(fields.variableId) +
                                        " drives no needle of " +
                                        (gauge ? gauge->name : std::string()));
    t.counts.needle = needle.address;
    t.counts.variableId = fields.variableId;
    t.counts.fewest = std::numeric_limits<uint64_t>::max();
    return t;
}

// The host's answer to every unset variable is `other`; so is this needle's scaler.
void setScalers(GaugeHost& host, const GaugeDescription* gauge, const ValueRoutineTrial& t,
                double other) {
    // Every unset variable reads as other. For a described needle, each needle of the description
    // with a scaler gets a value: this needle's own scaler other, the other needle's
    // OtherEngineScaler.
    host.services().setUnsetValue(other);
    if (!t.published) {
        return;
    }
    for (const GaugeNeedle* needle : {&gauge->left, &gauge->right}) {
        if (needle->scaler) {
            host.services().setVariable(
                *needle->scaler, *needle->scaler == t.scalerVariable ? other : OtherEngineScaler);
        }
    }
}

// Names one reading in a fault: variable, raw reading, scaler, precision.
using Who = std::function<std::string()>;

// A described routine asks lookup_var for its own scaler once, or not at all.
void checkScalerLookups(GaugeHost& host, ValueRoutineTrial& t, const RoutineRun& run,
                        const Who& who) {
    // Collects the first argument of each lookup_var call: the address of the variable record the
    // routine passed.
    std::vector<uint32_t> records;
    for (const ServiceCall& call : run.calls) {
        if (call.word == ServiceWord::lookup_var && !call.arguments.empty()) {
            records.push_back(call.arguments[0]);
        }
    }
    const size_t expected = t.scalerVariable ? 1 : 0;
    t.faults(records.size() == expected, [&] {
        return who() + ": called lookup_var " + std::to_string(records.size()) + " time(s), not " +
               std::to_string(expected);
    });
    if (expected == 1 && records.size() == 1) {
        const uint32_t record = records.front();
        // The variable id is the record's first word; an unmapped record reads as 0, which never
        // equals a non-zero scaler variable.
        const uint32_t id = host.cpu().isMapped(record, 4) ? host.cpu().readWord(record) : 0;
        t.faults(id == t.scalerVariable, [&] {
            return who() + ": asked lookup_var for variable " + std::to_string(id) + ", not " +
                   std::to_string(t.scalerVariable);
        });
    }
}

// A value lies within the stops, is the lower stop for a NaN and, for a described gauge, is
// its formula's bit for bit.
void checkValue(ValueRoutineTrial& t, double v, double raw, double other, const Who& who) {
    // Both stops are inclusive; a NaN result fails here, since every comparison with NaN is false.
    t.faults(v >= t.lower && v <= t.upper,
             [&] { return who() + ": returned " + exactNumber(v) + ", outside the stops"; });
    // Counts results strictly between the stops; a reading clamped to a stop does not count.
    t.between += v > t.lower && v < t.upper ? 1 : 0;
    if (std::isnan(raw)) {
        // Only a NaN reading has this extra demand: exactly the lower stop comes back.
        t.faults(v == t.lower, [&] { return who() + ": a NaN did not give the lower stop"; });
    }
    if (t.formula) {
        // The description's formula is applied in this host's doubles, and the routine's result
        // must match its bits exactly.
        const double expected = t.formula->apply(raw, other);
        t.faults(std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(expected), [&] {
            return who() + ": returned " + exactNumber(v) + ", the gauge's formula gives " +
                   exactNumber(expected);
        });
    }
}

// One reading at one precision; its value's bits, when it returned one. `asksHost` turns false
// for a routine that called no service: its results depend on the raw value alone.
std::optional<uint64_t> readOnce(GaugeHost& host, const ElementRecord& needle, ValueRoutineTrial& t,
                                 double raw, double other, X87Precision precision, bool& asksHost) {
    // Sets the x87 precision before every reading. asksHost is only ever cleared here, never set;
    // callers reset it when they want to test again.
    host.setPrecision(precision);
    const ValueReading reading = host.readNeedle(needle, raw);
    if (reading.run.calls.empty()) {
        asksHost = false;
    }
    // Put into words only for a fault: the check makes thousands of readings.
    const auto who = [&] {
        return "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
               (t.scalerVariable ? ", scaler " + exactNumber(other) : std::string()) + ", " +
               std::to_string(significandBits(precision)) + "-bit precision";
    };
    t.faults(reading.run.ok(), [&] {
        return who() + ": " + (reading.run.problems.empty() ? "" : reading.run.problems.front());
    });
    if (t.published) {
        checkScalerLookups(host, t, reading.run, who);
    }
    if (!reading.value) {
        return std::nullopt;
    }
    // Instruction counts and value checks apply only to readings that returned a value; a reading
    // that faulted adds only its run fault.
    t.counts.fewest = std::min(t.counts.fewest, reading.run.result.instructions);
    t.counts.most = std::max(t.counts.most, reading.run.result.instructions);
    ++t.counts.calls;
    checkValue(t, *reading.value, raw, other, who);
    // The result's bit pattern is returned so callers can compare the three precisions exactly.
    return std::bit_cast<uint64_t>(*reading.value);
}

// ---- Value routines between the stops: readings aimed at the dial, from the description ----

// Seeded random dial values between the stops, crossed with every scaler below.
constexpr int RandomDialValues = 2000;
// The scalers a needle that reads one is tried under, between the stops.
constexpr double ScalersBetweenStops[] = {4.0, 2400.0, 9600.0, 14000.0};

// Dial values the description alone gives: every table point's value, the midpoints between
// neighbouring values, both stops and one unit in the last place either side of each.
std::vector<double> describedDialValues(const GaugeDescription& gauge) {
    // Sorting and removing duplicates lets both tables share values and makes each midpoint lie
    // between two distinct neighbours.
    std::vector<double> values;
    for (const auto* table : {&gauge.leftTable, &gauge.rightTable}) {
        for (const CalibrationPoint& point : *table) {
            values.push_back(point.dialValue);
        }
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const size_t points = values.size();
    // The loop stops at the count of distinct values taken before any midpoint was appended. a +
    // (b - a) / 2 avoids the overflow a + b could reach near the largest doubles. Example: values
    // 0, 50 and 100 give midpoints 25 and 75.
    for (size_t i = 1; i < points; ++i) {
        values.push_back(values[i - 1] + (values[i] - values[i - 1]) / 2);
    }
    // Each stop is added with its neighbours one unit in the last place either side, so with stops
    // 0 and 100 the list ends with six more values, some repeating table values.
    for (const double stop : {gauge.value.lowerStop, gauge.value.upperStop}) {
        values.insert(values.end(),
                      {std::nextafter(stop, -INFINITY), stop, std::nextafter(stop, INFINITY)});
    }
    return values;
}

// The raw reading the description's steps turn into `value` under `scaler` (to rounding).
double rawReadingFor(const ValueSteps& steps, double value, double scaler) {
    // Inverts the described steps: raw = value times rawDivisor, then divided by scaler over
    // scalerDivisor when the needle has a scaler. Example: rawDivisor 10, scalerDivisor 2400,
    // scaler 9600 and value 5 give 50 / 4 = 12.5.
    const double raw = value * steps.rawDivisor;
    return steps.scalerDivisor ? raw / (scaler / *steps.scalerDivisor) : raw;
}

// Reads the routine at raw readings aimed between the stops: the described values under every
// x87 precision, the random ones under one precision each in turn.
void tryBetweenStops(GaugeHost& host, const ElementRecord& needle, const GaugeDescription& gauge,
                     ValueRoutineTrial& t) {
    const std::vector<double> described = describedDialValues(gauge);
    std::vector<double> randomValues;
    // A different constant seed from specialValues, drawing dial values uniformly between the
    // trial's stops.
    std::mt19937_64 random(0x5EED5);
    std::uniform_real_distribution<double> between(t.lower, t.upper);
    for (int i = 0; i < RandomDialValues; ++i) {
        randomValues.push_back(between(random));
    }
    // A needle with no scaler variable gets one pass, under a scaler of 1.
    std::vector<double> scalers = {1.0};
    if (t.scalerVariable) {
        scalers.assign(std::begin(ScalersBetweenStops), std::end(ScalersBetweenStops));
    }
    bool asksHost = true; // the scaler is set either way; whether it is asked for does not matter
    size_t aimed = 0;
    for (const double scaler : scalers) {
        setScalers(host, &gauge, t, scaler);
        std::vector<double> raws;
        for (const double value : described) {
            raws.push_back(rawReadingFor(gauge.value, value, scaler));
        }
        // The readings next to each stop's own, where the clamp takes over.
        for (const double stop : {gauge.value.lowerStop, gauge.value.upperStop}) {
            // The readings one unit in the last place either side of each stop's own reading,
            // where the routine's clamp begins to act.
            const double raw = rawReadingFor(gauge.value, stop, scaler);
            raws.insert(raws.end(),
                        {std::nextafter(raw, -INFINITY), std::nextafter(raw, INFINITY)});
        }
        // The count of aimed readings is the same on each scaler pass, so the last pass's count is
        // reported.
        aimed = raws.size();
        for (const double raw : raws) {
            std::optional<uint64_t> bits[3];
            // Every aimed reading runs under all three precisions and must give identical bits in
            // each.
            for (int p = 0; p < 3; ++p) {
                bits[p] = readOnce(host, needle, t, raw, scaler, allPrecisions[p], asksHost);
            }
            if (bits[0] && bits[1] && bits[2]) {
                t.faults(*bits[0] == *bits[1] && *bits[1] == *bits[2],
                         "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
                             ": the result depends on x87 precision");
            }
        }
        // Each random reading runs under one precision, rotating through the three by its index.
        for (size_t i = 0; i < randomValues.size(); ++i) {
            readOnce(host, needle, t, rawReadingFor(gauge.value, randomValues[i], scaler), scaler,
                     allPrecisions[i % 3], asksHost);
        }
    }
    std::string scalerText;
    // Lists the scalers only for a needle that reads one, as "; scaler 4, 2400, 9600 and 14000".
    for (size_t i = 0; t.scalerVariable && i < scalers.size(); ++i) {
        scalerText += (i == 0                    ? "; scaler "
                       : i + 1 == scalers.size() ? " and "
                                                 : ", ") +
                      exactNumber(scalers[i]);
    }
    t.rangeTried = "aimed between the stops: " + std::to_string(aimed) +
                   " from the description (table values, midpoints, the stops and a unit in the "
                   "last place either side, in value and in reading) under 3 precisions, " +
                   std::to_string(RandomDialValues) +
                   " seeded random ones under one precision each in turn" + scalerText;
}

// Readings (and scalers) whose quotient, or product, is subnormal as a double and comes out
// wrong in the last place when rounded twice: first to 53 bits with the room for it as a normal
// number that x87 registers have, then to the subnormal grid, as storing it as a double does.
// Scaling by 2^600 into the normal range and back is exact, so the twice-rounded value is that of
// the scaled step scaled back, in this host's doubles. Found by a fixed search, about one in 25
// subnormal quotients by 144 or 1040; none where the divisors are powers of 2.
std::vector<std::pair<double, double>> inputsRoundedTwice(const ValueSteps& steps) {
    // Each search stops after 8 finds or 20000 tries, whichever comes first; the seed is constant,
    // so the inputs are the same on every run.
    constexpr int Wanted = 8, Tries = 20000;
    std::mt19937_64 random(0x5EED);
    std::uniform_real_distribution<double> significand(1, 2);
    std::uniform_int_distribution<int> binade(0, 3);
    const double unitScaler = steps.scalerDivisor.value_or(1);
    std::vector<std::pair<double, double>> inputs;
    int found = 0;
    for (int i = 0; i < Tries && found < Wanted; ++i) {
        // A significand in [1, 2) times 2 to a power from -1023 down to -1026, multiplied by
        // rawDivisor, so that dividing by rawDivisor lands in the subnormal range.
        const double raw =
            std::ldexp(significand(random), -1023 - binade(random)) * steps.rawDivisor;
        // Keeps the reading only when the direct quotient differs from the route scaled by 2^600
        // and back, which the header comment shows is the twice-rounded value.
        if (raw / steps.rawDivisor != raw * 0x1p600 / steps.rawDivisor * 0x1p-600) {
            inputs.emplace_back(raw, unitScaler);
            // A scaler of 2^1023 carries the quotient up to where the stops may let it through.
            if (steps.scalerDivisor) {
                inputs.emplace_back(raw, 0x1p1023);
            }
            ++found;
        }
    }
    if (steps.scalerDivisor) {
        found = 0;
        // The second search makes the product subnormal instead: a raw quotient near 2^-1000 times
        // a scaler quotient between 2^-27 and 2^-23 lies between 2^-1027 and 2^-1022.
        for (int i = 0; i < Tries && found < Wanted; ++i) {
            const double raw = std::ldexp(significand(random), -1000) * steps.rawDivisor;
            const double scaler =
                std::ldexp(significand(random), -24 - binade(random)) * *steps.scalerDivisor;
            const double a = raw / steps.rawDivisor, b = scaler / *steps.scalerDivisor;
            if (a * b != a * 0x1p600 * b * 0x1p-600) {
                inputs.emplace_back(raw, scaler);
                ++found;
            }
        }
    }
    return inputs;
}

ValueRoutineTrial tryValueRoutine(GaugeHost& host, const ElementRecord& needle,
                                  const GaugeDescription* gauge) {
    // The scaler values tried with the special readings: zero, the ones used between the stops, a
    // negative, a huge value, infinity and NaN.
    const double others[] = {0.0, 4.0, 2400.0, 9600.0, 14000.0, -2400.0, 1e300, INFINITY, NAN};
    ValueRoutineTrial t = startTrial(needle, gauge);
    bool asksHost = true;
    for (const double other : others) {
        // Tested at the top of each pass, so the first scaler value always runs in full; once any
        // reading made no service call, the remaining values are skipped.
        if (!asksHost) {
            break; // the scaler cannot change what it returns
        }
        setScalers(host, gauge, t, other);
        for (const double raw : specialValues()) {
            std::optional<uint64_t> bits[3];
            for (int p = 0; p < 3; ++p) {
                bits[p] = readOnce(host, needle, t, raw, other, allPrecisions[p], asksHost);
            }
            if (bits[0] && bits[1] && bits[2]) {
                t.faults(*bits[0] == *bits[1] && *bits[1] == *bits[2],
                         "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
                             ": the result depends on x87 precision");
            }
        }
    }
    // Only a needle the description covers gets aimed readings and twice-rounded inputs, since
    // both need its formula.
    if (t.formula) {
        tryBetweenStops(host, needle, *gauge, t);
        // A described routine must round a subnormal step once, as the formula does in doubles.
        asksHost = true;
        for (const auto& [raw, other] : inputsRoundedTwice(*t.formula)) {
            setScalers(host, gauge, t, other);
            for (const X87Precision precision : allPrecisions) {
                readOnce(host, needle, t, raw, other, precision, asksHost);
            }
        }
    }
    // Leaves the host at extended precision for whatever runs on it next.
    host.setPrecision(X87Precision::Extended);
    // With no returned value, fewest would still hold the largest uint64; 0 keeps the report
    // readable.
    if (t.counts.calls == 0) {
        t.counts.fewest = 0;
    }
    return t;
}

// Example: fewest 12 and most 12 give "12 instructions per call"; fewest 12 and most 30 give
// "12-30 instructions per call".
std::string instructionText(const InstructionCounts& counts) {
    if (counts.calls == 0) {
        return "no call returned a value to count";
    }
    return (counts.fewest == counts.most
                ? std::to_string(counts.most)
                : std::to_string(counts.fewest) + "-" + std::to_string(counts.most)) +
           " instructions per call";
}

std::vector<RuleFigure> instructionFigures(const InstructionCounts& counts) {
    return {{"calls", static_cast<double>(counts.calls)},
            {"fewest-instructions", static_cast<double>(counts.fewest)},
            {"most-instructions", static_cast<double>(counts.most)}};
}

// Recorded per variable id, so each needle gets its own ValueRoutine result; the detail states
// what the routine was held to, which depends on whether it is described and reads a scaler.
void addValueRoutineRule(RuleLog& log, const ValueRoutineTrial& t) {
    const std::string exactness =
        t.published
            ? (t.scalerVariable ? "the gauge's formula bit for bit, one lookup_var of variable " +
                                      std::to_string(t.scalerVariable) + " each"
                                : std::string("the gauge's formula bit for bit, no service calls"))
            : "exact doubles within [" + exactNumber(t.lower) + ", " + exactNumber(t.upper) + "]";
    const std::string tried =
        t.rangeTried.empty()
            ? "special inputs under 3 precisions (no description to aim readings between the "
              "stops)"
            : "special inputs under 3 precisions and readings " + t.rangeTried;
    std::vector<RuleFigure> figures = instructionFigures(t.counts);
    figures.push_back({"calls-between-stops", static_cast<double>(t.between)});
    log.record({RuleId::ValueRoutine, t.faults.none() ? RuleStatus::Passed : RuleStatus::Failed,
                t.faults.detail(std::to_string(t.counts.calls) + " calls, " +
                                std::to_string(t.between) + " of them between the stops, over " +
                                tried + ": " + exactness + ", " + instructionText(t.counts)),
                std::move(figures), t.variableId});
}

// Passes only when at least one reading returned a value and the most instructions any reading
// took stay within the description's limit.
void addValueRoutineSizeRule(RuleLog& log, const ValueRoutineTrial& t, uint64_t limit) {
    std::vector<RuleFigure> figures = instructionFigures(t.counts);
    figures.push_back({"instruction-limit", static_cast<double>(limit)});
    const bool kept = t.counts.most <= limit && t.counts.calls > 0;
    log.record({RuleId::ValueRoutineSize, kept ? RuleStatus::Passed : RuleStatus::Failed,
                instructionText(t.counts) + " (at most " + std::to_string(limit) + ")",
                std::move(figures), t.variableId});
}

// Connects services and installs once with handle 0 before any reading, so a routine can call
// lookup_var; needles with an empty table are skipped because startTrial reads its ends.
void checkValueRoutines(GaugeHost& host, const GaugeDescription* gauge, ConformanceReport& report,
                        RuleLog& log) {
    host.connectServices();
    host.install(0);
    for (const ElementRecord& needle : host.needles()) {
        if (needle.needle->calibration.empty()) {
            continue;
        }
        const ValueRoutineTrial trial = tryValueRoutine(host, needle, gauge);
        report.valueRoutines.push_back(trial.counts);
        addValueRoutineRule(log, trial);
        if (gauge) {
            addValueRoutineSizeRule(log, trial, gauge->value.instructionLimit);
        }
    }
}

// ---- The whole check ----

// What driving the module taught the check: the inputs of the rules decided after it.
struct ModuleFacts {
    std::string gaugeName;
    const GaugeDescription* gauge = nullptr;
    std::vector<ElementRecord> elements;
    // Tells an element list that was never read apart from one that was read and turned out empty.
    bool elementsRead = false;
    std::vector<Violation> violations; // what the watchers saw module code do
    InstructionsRun instructions;      // what module code ran, on every host
    std::string stopped;               // why the lifecycle rules stopped short
};

// Only the load base and whether module code runs are carried over to the hosts.
HostOptions hostOptionsFor(const CheckOptions& options) {
    HostOptions hostOptions;
    hostOptions.base = options.base;
    hostOptions.runCode = options.runCode;
    return hostOptions;
}

// The gauge's name as its header gives it, or empty when the host cannot read it (the check
// reports why where the module cannot be driven).
std::string gaugeNameOf(const PeImage& image, const HostOptions& hostOptions) {
    // Builds a throwaway host just to read the header; any failure gives an empty name, which
    // fails the export library check and finds no description.
    try {
        return GaugeHost(image, hostOptions).header().name;
    } catch (const std::exception&) {
        return "";
    }
}

// Every record the module hands the host, by what it is, for the placement rule.
std::vector<std::pair<std::string, uint32_t>>
moduleRecords(GaugeHost& host, const GaugeHeaderRecord& header,
              const std::vector<ElementRecord>& elements) {
    // The gauge name and element list entries are addresses read from the header's words, not the
    // header's own address.
    std::vector<std::pair<std::string, uint32_t>> records = {
        {"Linkage", host.linkage()},
        {"ImportTable", host.importTable()},
        {"gauge header", header.address},
        {"gauge name", header.word(layout::gaugeHeader::gaugeName)},
        {"element list", header.word(layout::gaugeHeader::elementList)}};
    for (const ElementRecord& el : elements) {
        // Adds each element, its child list when there is one, and each needle's calibration
        // table.
        records.emplace_back(el.needle ? "needle element" : "dial element", el.address);
        if (el.childList) {
            records.emplace_back("child list", el.childList);
        }
        if (el.needle) {
            records.emplace_back("calibration table", el.needle->calibrationTable);
        }
    }
    return records;
}

// The needles as the module's own records give them: what the line-up rules measure against.
std::vector<NeedleTable> needleTables(const std::vector<ElementRecord>& elements) {
    std::vector<NeedleTable> tables;
    for (const ElementRecord& el : elements) {
        if (el.needle) {
            tables.push_back({el.needle->variableId, el.anchor, el.needle->calibration});
        }
    }
    return tables;
}

// The records at load, the lifecycle and the placement of every record, on one host.
void driveModule(const PeImage& image, const HostOptions& hostOptions, ModuleFacts& facts,
                 ConformanceReport& report, RuleLog& log) {
    // Held in an optional so that, after a failure part way, the host's violations and
    // instructions can still be collected; when construction itself throws, none are.
    std::optional<GaugeHost> host;
    try {
        host.emplace(image, hostOptions);
        report.base = host->base();
        const GaugeHeaderRecord header = host->header();
        report.gaugeName = header.name;
        facts.elements = host->elements();
        facts.elementsRead = true;
        // The at-load checks come first because the lifecycle writes into these records.
        checkRecordsAtLoad(*host, header, facts.elements, log);
        auto records = moduleRecords(*host, header, facts.elements);
        // A lifecycle that throws only sets the stop reason; the described-records and placement
        // checks still run on this host.
        try {
            checkLifecycle(*host, facts.gauge, log, records);
        } catch (const std::exception& error) {
            facts.stopped = std::string("the lifecycle stopped: ") + error.what();
        }
        if (facts.gauge) {
            checkRecordsAsDescribed(*host, *facts.gauge, facts.elements, log);
        }
        // Sorting and removing duplicate name and address pairs drops the lookup_var records
        // re-added on every install round.
        std::sort(records.begin(), records.end());
        records.erase(std::unique(records.begin(), records.end()), records.end());
        checkPlacement(*host, records, log);
    } catch (const std::exception& error) {
        log.add(RuleId::ModuleCanBeDriven, false, error.what());
        facts.stopped = std::string("the host cannot drive the module: ") + error.what();
    }
    if (host) {
        facts.violations = host->violations();
        collectInstructions(*host, facts.gauge, facts.instructions);
    }
    // When nothing threw, the only way a rule stayed undecided is a routine that never returned.
    if (facts.stopped.empty()) {
        facts.stopped = "an earlier routine did not return, so the host went no further";
    }
    // Rules a stop left undecided are listed, and count against the module.
    for (const RuleId id :
         {RuleId::LinkageRecord, RuleId::ImportTableRecord, RuleId::GaugeHeader,
          RuleId::ElementTree, RuleId::CalibrationOrder, RuleId::ModuleEntry,
          RuleId::RoutinesReturnCleanly, RuleId::LifecycleCalls, RuleId::DialSizeForMouseList,
          RuleId::MouseList, RuleId::RecordPlacement}) {
        log.notRun(id, facts.stopped);
    }
    if (facts.gauge) {
        log.notRun(RuleId::RecordsAsDescribed, facts.stopped);
    }
}

// The value routines on a host of their own, which has not run the lifecycle.
void driveValueRoutines(const PeImage& image, const HostOptions& hostOptions, ModuleFacts& facts,
                        ConformanceReport& report, RuleLog& log) {
    // The value routines need the needles read by driveModule; without them no probe host is
    // built.
    std::string stop = "the needles could not be read";
    if (facts.elementsRead) {
        stop.clear();
        try {
            // A fresh host, so the value routines see a module that has not run the lifecycle.
            GaugeHost probe(image, hostOptions);
            checkValueRoutines(probe, facts.gauge, report, log);
            // The host FPU state rule is checked only when module code is run.
            if (hostOptions.runCode) {
                checkHostFpuState(probe, probe.needles(), facts.gauge, log);
            }
            // The probe's violations and instructions join the lifecycle host's, so the watched
            // rules and CPU baseline cover both hosts.
            facts.violations.insert(facts.violations.end(), probe.violations().begin(),
                                    probe.violations().end());
            collectInstructions(probe, facts.gauge, facts.instructions);
        } catch (const std::exception& error) {
            stop = error.what();
        }
    }
    // Needles with an empty table are skipped here as in checkValueRoutines; ValueRoutineSize is
    // passed to notRun only for a described gauge, as it is only added then.
    for (const ElementRecord& needle : facts.elements) {
        if (!needle.needle || needle.needle->calibration.empty()) {
            continue;
        }
        log.notRun(RuleId::ValueRoutine, stop, needle.needle->variableId);
        if (facts.gauge) {
            log.notRun(RuleId::ValueRoutineSize, stop, needle.needle->variableId);
        }
    }
    if (!facts.elementsRead) {
        log.notRun(RuleId::ValueRoutines, stop);
    }
    // With no exception the stop text is empty, so HostFpuState is given the lifecycle's stop
    // reason instead.
    log.notRun(RuleId::HostFpuState, stop.empty() ? "no module code ran: " + facts.stopped : stop);
}

// The watchers' rules: kept unless a watcher saw the module break them, and not run when no
// module code ran for them to see.
void addWatchedRules(const ModuleFacts& facts, const ConformanceReport& report, RuleLog& log) {
    // Module code counts as having run when the clean-return rule ran or any value routine
    // returned a value.
    const bool codeRan = log.ran(RuleId::RoutinesReturnCleanly) ||
                         std::any_of(report.valueRoutines.begin(), report.valueRoutines.end(),
                                     [](const InstructionCounts& c) { return c.calls > 0; });
    struct Watched {
        RuleId id;
        const char* clean;
    };
    // The three rules decided from the watchers' violations, each with its detail for when no
    // violation was seen.
    static const Watched watched[] = {
        {RuleId::ServicesTableReread,
         "the table was replaced before every routine and after every service call"},
        {RuleId::NoSelfWrites, "module code stored nothing into its own image"},
        {RuleId::NoHostMemoryWrites,
         "module code stored nothing into the host's services tables and records"},
    };
    for (const Watched& w : watched) {
        const auto found = std::find_if(facts.violations.begin(), facts.violations.end(),
                                        [&](const Violation& v) { return v.rule == w.id; });
        // Only the first violation of each rule is reported, with the routine that made it.
        if (found != facts.violations.end()) {
            log.add(w.id, false, found->routine + ": " + found->detail);
        } else if (!codeRan) {
            log.record({w.id, RuleStatus::NotRun, "no module code ran: " + facts.stopped});
        } else {
            log.add(w.id, true, w.clean);
        }
    }
}

// Three outcomes: not run when the lifecycle did not run, not tested at the preferred base, and
// otherwise passed only when the image has fixups. Example: preferred base 0x10000000, run at
// 0x20000000 with 0 fixups fails.
void addRelocatableRule(const PeImage& image, uint32_t base, RuleLog& log) {
    const std::string where = hexWord(base) + ", preferred " + hexWord(image.preferredBase()) +
                              ", " + std::to_string(image.relocations().size()) + " fixups";
    const std::vector<RuleFigure> figures = {
        {"fixups", static_cast<double>(image.relocations().size())}};
    if (!log.ran(RuleId::RoutinesReturnCleanly)) {
        log.record({RuleId::Relocatable, RuleStatus::NotRun,
                    "the lifecycle did not run at " + where, figures});
    } else if (base == image.preferredBase()) {
        log.record({RuleId::Relocatable, RuleStatus::NotTested,
                    "loaded at its preferred base " + hexWord(base) +
                        ", so nothing was relocated; run without --base to test it",
                    figures});
    } else {
        log.add(RuleId::Relocatable, !image.relocations().empty(), "ran at " + where, figures);
    }
}

void addArtworkRules(const PeImage& image, const ModuleFacts& facts, RuleLog& log) {
    try {
        // Measures the artwork against the needles as the module's own records give them; any
        // exception fails ArtworkCanBeRead.
        checkArtwork(image, facts.gauge, needleTables(facts.elements), log);
    } catch (const std::exception& error) {
        log.add(RuleId::ArtworkCanBeRead, false, error.what());
    }
}

} // namespace

// The order of steps matters: the name is read first because the description is found by it,
// driveModule fills the facts driveValueRoutines needs, and the watched, CPU and relocation rules
// come after both hosts have run. report.base stays at its initial value when no host could be
// built.
ConformanceReport checkModule(const PeImage& image, const CheckOptions& options,
                              const RuleLog::Observer& observer) {
    ConformanceReport report;
    report.file = image.name();
    RuleLog log(observer);
    const HostOptions hostOptions = hostOptionsFor(options);
    ModuleFacts facts;
    facts.gaugeName = gaugeNameOf(image, hostOptions);
    // The gauge's expectations, found by the name the module gives it.
    const GaugeCatalogue& catalogue = options.gauges ? *options.gauges : GaugeCatalogue::builtIn();
    facts.gauge = catalogue.find(facts.gaugeName);
    if (facts.gauge) {
        report.descriptionFile = facts.gauge->file.string();
    }
    checkExports(image, facts.gaugeName, log);
    checkTlsDirectory(image, log);
    checkDialBitmap(image, log);
    checkVersionResource(image, facts.gaugeName, log);
    checkSystemVersion(image, gaugePlatform(facts.gauge), log);
    checkPeChecksum(image, log);
    driveModule(image, hostOptions, facts, report, log);
    driveValueRoutines(image, hostOptions, facts, report, log);
    addCpuBaselineRule(facts.instructions, gaugePlatform(facts.gauge), facts.stopped, log);
    addWatchedRules(facts, report, log);
    addRelocatableRule(image, report.base, log);
    // Without a description, the gauge-specific rules are marked not applicable, naming the folder
    // searched.
    if (!facts.gauge) {
        log.notApplicable(RuleId::GaugeRules,
                          "no description of gauge \"" + facts.gaugeName + "\" in " +
                              catalogue.folder().string() +
                              ": its value formula, routine size and tooltip are not checked");
    }
    addArtworkRules(image, facts, log);
    // The report's rules are whatever the log holds after every stage has added or marked its
    // rules.
    report.rules = log.results();
    return report;
}

} // namespace panelhost
