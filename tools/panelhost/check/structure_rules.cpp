// The structure rules: what the module file and its records say, read before and at load,
// before the host writes anything: exports, imports, TLS, the dial bitmap, the version resource,
// the optional header's system version and checksum, and the records (Linkage, ImportTable, gauge
// header, element tree, calibration order, placement).
#include "check/structure_rules.h"

#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <iterator>
#include <set>

namespace panelhost {

namespace {

// Each byte goes through unsigned char before std::tolower, because a negative char value, as
// bytes above 127 are where char is signed, would be undefined behaviour for tolower.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The address is a virtual address, and subtracting the base gives the RVA. Checking for an
// address below the base first keeps the unsigned subtraction from wrapping into a huge RVA. A
// null section, where no section holds that RVA, counts as not code.
bool inExecutableSection(const PeImage& image, uint32_t base, uint32_t address) {
    if (address < base) {
        return false;
    }
    const Section* section = image.sectionAt(address - base);
    return section && section->executable();
}

} // namespace

// ---- Structure: what the file says, before anything runs ----

DrawnBitmaps drawnBitmaps(const PeImage& image, const std::vector<ElementRecord>& elements) {
    // With no element records, the result comes back without known set, so the later checks report
    // the dial bitmap as unreadable rather than testing made-up ids.
    DrawnBitmaps drawn;
    if (elements.empty()) {
        return drawn;
    }
    // `resources` holds the ids of every bitmap resource and `needles` the bitmap ids that needle
    // elements name. Both are std::set, so they are sorted, which std::set_difference below needs.
    std::set<uint32_t> resources, needles;
    for (const Resource& r : image.resources()) {
        if (r.type == recordFormat::BitmapResourceType) {
            resources.insert(r.id);
        }
    }
    for (const ElementRecord& el : elements) {
        if (el.needle) {
            needles.insert(el.bitmapId);
        }
    }
    // The one bitmap resource left when `taken` are set aside, if exactly one is.
    const auto onlyOneBesides = [&](const std::set<uint32_t>& taken) -> std::optional<uint32_t> {
        // Example: resources {1, 2, 3} minus taken {2} leaves {1, 3}, which gives nullopt.
        // Resources {1, 2} minus {2} leaves {1}, which gives 1.
        std::vector<uint32_t> left;
        std::set_difference(resources.begin(), resources.end(), taken.begin(), taken.end(),
                            std::back_inserter(left));
        return left.size() == 1 ? std::optional(left.front()) : std::nullopt;
    };
    // The root element, the dial, names its own bitmap. That name is kept only if it is a real
    // bitmap resource that no needle also uses. Otherwise the one resource no needle uses is
    // taken, and failing that the named id stands as it is. Example: root names 5, resources {7,
    // 8}, needles {8}, so the dial is 7.
    const uint32_t named = elements.front().bitmapId;
    drawn.dial = resources.contains(named) && !needles.contains(named)
                     ? named
                     : onlyOneBesides(needles).value_or(named);
    // All needles share one bitmap only when they name a single id that exists as a resource and
    // is not the dial. Otherwise the needle is the one resource left besides the dial, else the
    // smallest needle id, else 0 when there are no needles. Example: resources {7, 8}, dial 7,
    // needles {9}: 9 is not a resource, so the needle becomes 8.
    const bool shared = needles.size() == 1 && resources.contains(*needles.begin()) &&
                        *needles.begin() != drawn.dial;
    drawn.needle =
        shared ? *needles.begin()
               : onlyOneBesides({drawn.dial}).value_or(needles.empty() ? 0 : *needles.begin());
    drawn.known = true;
    return drawn;
}

// Gives the dial's width and row count, or nullopt when the ids are unknown, the resource is
// absent or its DIB does not parse. A parse error is swallowed here, not passed on.
std::optional<PixelPoint> dialBitmapSize(const PeImage& image, const DrawnBitmaps& bitmaps) {
    const Resource* dial = bitmaps.known
                               ? image.findResource(recordFormat::BitmapResourceType, bitmaps.dial)
                               : nullptr;
    if (!dial) {
        return std::nullopt;
    }
    try {
        const Dib dib = parseDib(dial->data, "bitmap " + std::to_string(bitmaps.dial));
        return PixelPoint{dib.width, dib.rows()};
    } catch (const ImageError&) {
        return std::nullopt;
    }
}

// Two rules are logged: Exports, which gathers every fault about the export directory, and
// NoImports, which depends on the import directory alone.
void checkExports(const PeImage& image, const std::string& gaugeName, RuleLog& log) {
    Faults faults;
    const auto importTable = image.exportByName("ImportTable");
    const auto linkage = image.exportByName("Linkage");
    faults(importTable && importTable->ordinal == 1, "ImportTable is not exported as ordinal 1");
    faults(linkage && linkage->ordinal == 2, "Linkage is not exported as ordinal 2");
    // Every export entry is counted, including ordinal-only ones, which are labelled "#ordinal".
    // So `named` is the number of all exports, and the rule wants exactly 2.
    size_t named = 0;
    for (const Export& e : image.exports()) {
        named += 1;
        // `e.rva` is used as an RVA. Each export must land in a section that is writable and not
        // executable, because both exports are data records, not routines.
        const Section* section = image.sectionAt(e.rva);
        faults(section && section->writable() && !section->executable(),
               "export " + (e.name.empty() ? "#" + std::to_string(e.ordinal) : e.name) +
                   " is not a record in writable data");
    }
    faults(named == 2, "the module exports " + std::to_string(named) + " names, not 2");
    // The library is named after its gauge, whatever the file is called now.
    const std::string library = lowercase(gaugeName) + ".gau";
    // The comparison is case-insensitive on both sides. An empty gauge name always fails, so that
    // a bare ".gau" is never accepted.
    faults(!gaugeName.empty() && lowercase(image.exportLibraryName()) == library,
           "the export directory names the library \"" + image.exportLibraryName() + "\", not \"" +
               library + "\" after the gauge's name");
    log.add(RuleId::Exports, faults.none(),
            faults.detail("ImportTable @1 and Linkage @2, data only, library \"" +
                          image.exportLibraryName() + "\""));

    // Any import directory at all is a fault: the module links against nothing of the host.
    const auto libraries = image.importedLibraries();
    // Only whether the directory exists decides pass or fail, so an import directory that lists no
    // library still fails. The three-way text just says which case was met.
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
    if (!image.tls()) {
        log.add(RuleId::NoTlsDirectory, true, "no TLS directory: no thread data, no callbacks");
        return;
    }
    const TlsDirectory& tls = *image.tls();
    std::string callbacks;
    for (size_t i = 0; i < tls.callbacks.size(); ++i) {
        // Callbacks are held as virtual addresses, and the RVA shown beside each is that address
        // minus the preferred base.
        callbacks += (i ? ", " : "") + hexWord(tls.callbacks[i]) + " (RVA " +
                     hexWord(tls.callbacks[i] - image.preferredBase()) + ")";
    }
    // Any TLS directory fails the rule, even one with no callbacks at all.
    log.add(RuleId::NoTlsDirectory, false,
            "a TLS directory at RVA " + hexWord(tls.rva) + " with " +
                (tls.callbacks.empty()
                     ? std::string("no callbacks")
                     : std::to_string(tls.callbacks.size()) + " callback(s) at " + callbacks) +
                ": the loader would run its callbacks at load, before the module entry, and "
                "set up its thread data; panelhost does neither, so none of it is checked, and "
                "a gauge module needs none");
}

void checkDialBitmap(const PeImage& image, const DrawnBitmaps& bitmaps, RuleLog& log) {
    // When drawnBitmaps could not name the dial, the rule is recorded as NotRun rather than
    // failed, since there is no id to test.
    if (!bitmaps.known) {
        log.record({RuleId::DialBitmap, RuleStatus::NotRun,
                    "the element records could not be read to name the dial's bitmap"});
        return;
    }
    const std::string name = std::to_string(bitmaps.dial);
    const Resource* dial = image.findResource(recordFormat::BitmapResourceType, bitmaps.dial);
    // A missing resource fails the rule here, while the host's own install goes on with a 0 x 0
    // size, as the message says.
    if (!dial) {
        log.add(RuleId::DialBitmap, false,
                "no bitmap resource " + name +
                    ": the host loads the dial from it and hands its size to the mouse list "
                    "(installation proceeds with a size of 0 x 0)");
        return;
    }
    try {
        // parseDib throws ImageError on a malformed bitmap. The error text then becomes the
        // failing detail.
        const Dib dib = parseDib(dial->data, "bitmap " + name);
        log.add(RuleId::DialBitmap, true,
                "resource " + name + ", " + std::to_string(dib.width) + " x " +
                    std::to_string(dib.rows()));
    } catch (const ImageError& error) {
        log.add(RuleId::DialBitmap, false, error.what());
    }
}

// The version resource: one, English (United States), version 1.0.0.0 of an application, its
// strings naming the maker and the gauge.
void checkVersionResource(const PeImage& image, const std::string& gaugeName, RuleLog& log) {
    // These are the Windows resource type for version information, its usual id, the English
    // (United States) language id and the UTF-16 code page 1200.
    constexpr uint32_t VersionType = 16, VersionId = 1, English = 0x0409, Unicode = 1200;
    const Resource* resource = image.findResource(VersionType, VersionId);
    if (!resource) {
        log.add(RuleId::VersionResource, false, "no version resource (type 16, id 1)");
        return;
    }
    Faults faults;
    // Every type-16 resource is counted whatever its id or language, so a second language copy of
    // the same id also makes the count 2.
    size_t count = 0;
    for (const Resource& r : image.resources()) {
        count += r.type == VersionType ? 1 : 0;
    }
    faults(count == 1, std::to_string(count) + " version resources, not 1");
    faults(resource->language == English,
           "language " + hexWord(resource->language) + ", not 0x0409");
    try {
        // A parse failure is added as one more fault instead of ending the check, so the count and
        // language faults found above still appear in the log.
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
        // The key is the language 0409 followed by the code page 1200 written as hex 04b0.
        faults(v.stringTableKeys == std::vector<std::string>{"040904b0"},
               "the string tables are not exactly one keyed \"040904b0\"");
        // The order matters: CompanyName must come first and must not be empty, then ProductName,
        // with no third string.
        faults(v.strings.size() == 2 && v.strings[0].first == "CompanyName" &&
                   !v.strings[0].second.empty() && v.strings[1].first == "ProductName",
               "the strings are not exactly a non-empty CompanyName, then ProductName");
        // Unlike the library name in checkExports, ProductName must equal the gauge's name
        // exactly, case included.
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

namespace {

bool inCode(const GaugeHost& host, uint32_t address) {
    return inExecutableSection(host.image(), host.base(), address);
}

void checkLinkageRecord(GaugeHost& host, const GaugeHeaderRecord& header, RuleLog& log) {
    const LinkageRecord linkage = host.linkageRecord();
    Faults faults;
    // The message and the detail text give this value as 19, which is 0x13.
    faults(linkage.moduleId == recordFormat::ModuleId,
           "moduleId is " + std::to_string(linkage.moduleId) + ", not 19");
    faults(inCode(host, linkage.initRoutine), "initRoutine does not point into code");
    faults(inCode(host, linkage.deinitRoutine), "deinitRoutine does not point into code");
    // Each non-zero reserved word adds its own copy of the same fault.
    for (const uint32_t word : linkage.reserved) {
        faults(word == 0, "reserved words not 0");
    }
    // A zero in slot 1 ends the gauge list after its first entry, so the module offers at most one
    // gauge.
    faults(linkage.gaugeList[1] == 0, "gaugeList lists more than one gauge");
    log.add(RuleId::LinkageRecord, faults.none(),
            faults.detail("module 0x13, one gauge at " + host.describeAddress(header.address)));
}

void checkImportTableRecord(GaugeHost& host, RuleLog& log) {
    const ImportTableRecord table = host.importTableRecord();
    Faults faults;
    faults(table.entryId == recordFormat::PanelServicesEntry, "first entryId is not 0x0F");
    // The host fills tableAddress in later, so a non-zero value here means the file itself carries
    // one.
    faults(table.tableAddress == 0, "tableAddress is not 0 before the host writes it");
    faults(table.endEntryId == 0 && table.endTableAddress == 0,
           "the list does not end after one entry");
    log.add(RuleId::ImportTableRecord, faults.none(),
            faults.detail("panel-services entry 0x0F, table 0 until the host writes it"));
}

void checkGaugeHeader(GaugeHost& host, const GaugeHeaderRecord& header, RuleLog& log) {
    Faults faults;
    faults(header.version == recordFormat::HeaderVersion,
           "headerVersion is " + std::to_string(header.version) + ", not 610");
    // The name must have a zero terminator somewhere in its fixed array and must not be empty.
    const bool terminated =
        std::find(header.nameBytes.begin(), header.nameBytes.end(), 0) != header.nameBytes.end();
    faults(terminated && !header.name.empty(), "gaugeName is not a terminated name");
    // This scan starts at the end of the decoded name, so it takes the terminator and every byte
    // after it, and assumes the name is no longer than the array. Example: an 8-byte array holding
    // "ab" must have zeros in bytes 2 through 7.
    faults(std::all_of(header.nameBytes.begin() + static_cast<std::ptrdiff_t>(header.name.size()),
                       header.nameBytes.end(), [](uint8_t b) { return b == 0; }),
           "gaugeName's array holds bytes after the name");
    faults(header.elementList.size() == 1, "the element list holds " +
                                               std::to_string(header.elementList.size()) +
                                               " elements, not one dial");
    // gaugeRoutineNames is indexed in parallel with `routines`, so it needs at least as many names
    // as there are routine slots.
    for (size_t i = 0; i < header.routines.size(); ++i) {
        faults(inCode(host, header.routines[i]),
               std::string(gaugeRoutineNames[i]) + " routine does not point into code");
    }
    faults(header.reserved == 0, "reserved is not 0");
    for (const uint32_t word : header.hostWords) {
        faults(word == 0, "the host's words from offset 48 are not 0");
    }
    log.add(RuleId::GaugeHeader, faults.none(),
            faults.detail("\"" + header.name + "\", version 610, default size " +
                          std::to_string(header.defaultSize) + " mm"));
}
// What every element of the tree holds at load, the dial at its root and needles below it.
void checkElementCommon(GaugeHost& host, const GaugeHeaderRecord& header, const ElementRecord& el,
                        bool root, const DrawnBitmaps& bitmaps, const std::string& who,
                        Faults& faults) {
    // Every element must point back at the gauge header and keep its runtime fields zero until the
    // host uses them.
    faults(el.ownerGauge == header.address, who + ": ownerGauge is not the gauge header");
    faults(el.lastAnchor == PixelPoint{} && el.backLink == 0 && el.failureRecord == 0 &&
               el.specialFlags == 0 && el.reserved == 0,
           who + ": a field that must be 0 is not");
    // A non-null child list must hold at least one child, so an empty list is written as a null
    // pointer.
    faults(el.childList == 0 || !el.children.empty(),
           who + ": children points at an empty list instead of being null");
    faults(el.blackTransparent(), who + ": black is not transparent (drawFlags bit 0)");
    // The root is held to the dial's id and every other element to the needle's id, both as chosen
    // by drawnBitmaps. Because that choice can fall back to the named id, the next check also
    // demands that the resource exists.
    const uint32_t bitmap = root ? bitmaps.dial : bitmaps.needle;
    faults(el.bitmapId == bitmap, who + ": bitmapId is " + std::to_string(el.bitmapId) + ", not " +
                                      std::to_string(bitmap));
    faults(host.image().findResource(recordFormat::BitmapResourceType, el.bitmapId) != nullptr,
           who + ": the module has no bitmap resource " + std::to_string(el.bitmapId));
}

void checkDialElement(const ElementRecord& el, const std::string& who, Faults& faults) {
    faults(el.isStaticImage(), who + ": the root is not a static image");
    // Both the screen anchor and the bitmap anchor must be (0, 0), so the dial covers the gauge
    // from its top-left corner.
    faults(el.anchor == PixelPoint{} && el.bitmapAnchor == PixelPoint{},
           who + ": the dial is not placed at (0, 0)");
    faults(el.drawFlags == recordFormat::DialFlags, who + ": drawFlags is not 0x4001");
    faults(el.loadedImage == 0, who + ": loadedImage is not 0 at load");
    faults(el.staticHostAreaZero, who + ": the host's area is not 0");
}

void checkNeedleElement(GaugeHost& host, const ElementRecord& el, const std::string& who,
                        Faults& faults) {
    // Callers reach this only for elements that carry needle fields, so dereferencing `needle` is
    // sound here.
    const NeedleFields& n = *el.needle;
    faults(el.drawFlags == recordFormat::NeedleFlags, who + ": drawFlags is not 0x4003");
    // bit_cast compares raw bits, so only +0.0 passes. A -0.0 or any NaN counts as non-zero.
    faults(n.hostPointer == 0 && n.valueType == 0 && std::bit_cast<uint64_t>(n.value) == 0 &&
               std::bit_cast<uint64_t>(n.previousValue) == 0,
           who + ": the host's fields of its variable are not 0 at load");
    faults(std::all_of(n.zeroArea.begin(), n.zeroArea.end(), [](uint32_t w) { return w == 0; }) &&
               n.hostAreaZero && n.calibrationHostWordsZero,
           who + ": an area that must be 0 is not");
    faults(inCode(host, n.valueRoutine), who + ": valueRoutine does not point into code");
    faults(n.maxTurnRate > 0, who + ": maxTurnRate is not positive");
}

void checkElementTree(GaugeHost& host, const GaugeHeaderRecord& header,
                      const std::vector<ElementRecord>& elements, const DrawnBitmaps& bitmaps,
                      RuleLog& log) {
    Faults faults;
    int needles = 0;
    for (const ElementRecord& el : elements) {
        const std::string who = "element at " + host.describeAddress(el.address);
        // The root is found by comparing addresses with the first record, not by kind. Each
        // non-root element must be a needle kind.
        const bool root = el.address == elements.front().address;
        checkElementCommon(host, header, el, root, bitmaps, who, faults);
        if (root) {
            checkDialElement(el, who, faults);
        } else {
            faults(el.kind == recordFormat::NeedleKind, who + ": below the dial but not a needle");
        }
        // The needle checks run for any element that has needle fields, and `needles` counts those
        // elements for the detail text.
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
                           const DrawnBitmaps& bitmaps, RuleLog& log) {
    Faults faults;
    std::string detail;
    // The dial's size is read once. If it is unknown, every needle fails the on-dial test, because
    // `dial` is empty.
    const std::optional<PixelPoint> dial = dialBitmapSize(image, bitmaps);
    for (const ElementRecord& el : elements) {
        if (!el.needle) {
            continue;
        }
        // The pivot must lie inside the pixel grid, from 0 inclusive to the size exclusive. For a
        // 100 x 80 dial, (99, 79) is on it and (100, 0) is not.
        const bool onDial = dial && el.anchor.x >= 0 && el.anchor.y >= 0 && el.anchor.x < dial->x &&
                            el.anchor.y < dial->y;
        faults(onDial, "needle of variable " + std::to_string(el.needle->variableId) +
                           ": the pivot " + pointText(el.anchor) + " lies outside the dial bitmap");
        // calibrationOrderFault gives a message when the table is out of order and nullopt when it
        // is in order. Only needles without such a fault reach the detail text.
        const auto fault = calibrationOrderFault(el.anchor, el.needle->calibration);
        faults(!fault, "needle of variable " + std::to_string(el.needle->variableId) + ": " +
                           fault.value_or(""));
        if (!fault) {
            const Calibration calibration(el.anchor, el.needle->calibration);
            // The span is the sweep angle at positive infinity minus the one at negative infinity,
            // shown as rounded absolute degrees. Example: -120 to 120 gives "240 deg".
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

} // namespace

// Each check logs its own rule and none depends on another's result. They only read the records,
// so this runs before the host writes into them, and their log entries follow this order.
void checkRecordsAtLoad(GaugeHost& host, const GaugeHeaderRecord& header,
                        const std::vector<ElementRecord>& elements, const DrawnBitmaps& bitmaps,
                        RuleLog& log) {
    checkLinkageRecord(host, header, log);
    checkImportTableRecord(host, log);
    checkGaugeHeader(host, header, log);
    checkElementTree(host, header, elements, bitmaps, log);
    checkCalibrationOrder(host.image(), elements, bitmaps, log);
}

// Every record lies in writable data of the image, on an 8-byte boundary.
void checkPlacement(GaugeHost& host, const RecordList& records, RuleLog& log) {
    Faults faults;
    for (const auto& [name, address] : records) {
        // The range test comes before sectionAt so that an address below the base, or past the
        // image, is never turned into a wrapped or out-of-range RVA.
        const bool inside =
            address >= host.base() && address - host.base() < host.image().imageSize();
        const Section* section = inside ? host.image().sectionAt(address - host.base()) : nullptr;
        faults(section && section->writable(),
               name + " at " + host.describeAddress(address) + " is not in writable data");
        // Example: with the 8-byte alignment the message states, 0x10008 passes and 0x1000C fails.
        faults(address % recordFormat::RecordAlignment == 0,
               name + " at " + host.describeAddress(address) + " is not on an 8-byte boundary");
    }
    log.add(RuleId::RecordPlacement, faults.none(),
            faults.detail(std::to_string(records.size()) +
                          " records in writable data, each on an 8-byte boundary"));
}

// ---- Structure: what the optional header asks of the loader ----

const Platform& gaugePlatform(const GaugeDescription* gauge) {
    // With no gauge description, or one that names no platform, the default platform is used.
    return gauge && gauge->platform ? *gauge->platform : defaultPlatform();
}

std::string platformText(const Platform& platform) {
    return std::string(platform.name) + " (" + std::string(platform.processors) + ")";
}

void checkSystemVersion(const PeImage& image, const Platform& platform, RuleLog& log) {
    // The platform's own system version is the newest that either header version may ask for. An
    // equal version passes because of `<=`.
    const HeaderVersion newest{platform.systemMajor, platform.systemMinor};
    Faults faults(2);
    faults(image.systemVersion() <= newest,
           "the headers ask for operating system " + image.systemVersion().text() +
               ", newer than the " + newest.text() + " of platform " + platformText(platform) +
               ": a loader of that system refuses the module");
    faults(image.subsystemVersion() <= newest,
           "the headers ask for subsystem " + image.subsystemVersion().text() +
               ", newer than the " + newest.text() + " of platform " + platformText(platform));
    log.add(RuleId::SystemVersion, faults,
            "operating system " + image.systemVersion().text() + " and subsystem " +
                image.subsystemVersion().text() + ", none newer than platform " +
                std::string(platform.name) + "'s " + newest.text());
}

void checkPeChecksum(const PeImage& image, RuleLog& log) {
    const uint32_t stated = image.checksum(), computed = image.computedChecksum();
    // A stated checksum of 0 means the file carries none, so the rule passes. The computed value
    // is still shown for reference.
    if (stated == 0) {
        log.add(RuleId::PeChecksum, true,
                "0: the file carries no checksum, so there is nothing to hold it to (its bytes "
                "give " +
                    hexWord(computed) + ")");
        return;
    }
    // Any other stated value must equal the checksum computed over the whole file, whose byte
    // count is shown either way.
    log.add(RuleId::PeChecksum, stated == computed,
            stated == computed
                ? hexWord(stated) + ", as the file's " + std::to_string(image.fileSize()) +
                      " bytes give it"
                : "the header states " + hexWord(stated) + ", the file's " +
                      std::to_string(image.fileSize()) + " bytes give " + hexWord(computed));
}

} // namespace panelhost
