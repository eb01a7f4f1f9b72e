/*
 * Reads a module's records out of emulator memory into host structures: the element tree, the
 * gauge header, Linkage, ImportTable, variable records and mouse rectangle lists. RecordReader
 * checks that each word or byte range is mapped before it reads, and throws RecordError naming the
 * field. The readers build on it and add caps on counts and list lengths, so a malformed record
 * ends in an error rather than an endless loop or an unbounded read. readElementTree walks depth
 * first from a root through each element's null-ended child list and rejects any address reached
 * twice.
 */
#include "host/records.h"

#include "host/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace panelhost {

namespace {
// A tree of 64 elements is accepted; the 65th address throws before it is read.
constexpr size_t MaxElements = 64;
// The limit is checked before entry i is read, so the null end must be among the first 64 words:
// 63 entries plus a null at index 63 pass, but a null at index 64 is never reached.
constexpr size_t MaxListEntries = 64;
// Checked against calibrationCount before any entry is read, so a huge count fails at once instead
// of reading thousands of entries.
constexpr size_t MaxCalibrationPoints = 1024;
// The end record must be among the first 256 records, counting itself.
constexpr size_t MaxMouseRecords = 256;
} // namespace

// `what` only labels the error message, e.g. "element kind at <address> lies outside the module's
// memory".
uint32_t RecordReader::word(uint32_t address, const char* what) const {
    if (!cpu_.isMapped(address, 4)) {
        throw RecordError(std::string(what) + " at " + hexWord(address) +
                          " lies outside the module's memory");
    }
    return cpu_.readWord(address);
}

double RecordReader::real(uint32_t address, const char* what) const {
    // The low half comes from `address` and the high half from `address + 4`. Each half is checked
    // on its own, so a double that runs past mapped memory fails on the second word.
    const uint64_t bits = uint64_t{word(address, what)} | uint64_t{word(address + 4, what)} << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<uint8_t> RecordReader::bytes(uint32_t address, uint32_t size, const char* what) const {
    // The whole range is checked at once, so one unmapped byte rejects the entire read.
    if (!cpu_.isMapped(address, size)) {
        throw RecordError(std::string(what) + " at " + hexWord(address) +
                          " lies outside the module's memory");
    }
    return cpu_.read(address, size);
}

uint32_t ElementRecord::variableAddress() const {
    // This is the same offset readFields uses to find the needle's embedded variable record.
    return address + layout::needle::variable;
}

namespace {

bool allZero(const std::vector<uint8_t>& bytes) {
    // An empty range counts as all zero.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Declared ahead so that readElement can wrap it.
ElementRecord readFields(const RecordReader& read, uint32_t address);

// An element whose fields cannot be read: the error names the element, then the field.
ElementRecord readElement(const RecordReader& read, uint32_t address) {
    try {
        return readFields(read, address);
    } catch (const RecordError& error) {
        // Errors nest by prefixing, e.g. "element at X: calibrationTable entry 3 at Y lies outside
        // the module's memory".
        throw RecordError("element at " + hexWord(address) + ": " + error.what());
    }
}

ElementRecord readFields(const RecordReader& read, uint32_t address) {
    namespace e = layout::element;
    ElementRecord element;
    element.address = address;
    // The kind decides which further fields exist. Any kind other than 0 or 1 throws, but only
    // after the common fields have been read.
    element.kind = read.word(address + e::kind, "element kind");
    element.bitmapId = read.word(address + e::bitmapId, "element bitmapId");
    element.anchor = {read.integer(address + e::anchorX, "element anchor"),
                      read.integer(address + e::anchorY, "element anchor")};
    element.lastAnchor = {read.integer(address + e::lastAnchor, "element lastAnchor"),
                          read.integer(address + e::lastAnchor + 4, "element lastAnchor")};
    element.bitmapAnchor = {read.integer(address + e::bitmapAnchorX, "element bitmapAnchor"),
                            read.integer(address + e::bitmapAnchorY, "element bitmapAnchor")};
    element.ownerGauge = read.word(address + e::ownerGauge, "element ownerGauge");
    element.backLink = read.word(address + e::backLink, "element backLink");
    element.childList = read.word(address + e::children, "element children");
    element.failureRecord = read.word(address + e::failureRecord, "element failureRecord");
    element.drawFlags = read.word(address + e::drawFlags, "element drawFlags");
    element.specialFlags = read.word(address + e::specialFlags, "element specialFlags");
    element.reserved = read.word(address + e::reserved, "element reserved");

    if (element.kind == recordFormat::StaticImageKind) {
        namespace s = layout::staticImage;
        element.loadedImage = read.word(address + s::loadedImage, "dial loadedImage");
        // Covers the bytes from hostArea to the end of the record. Nonzero bytes are only noted in
        // the flag, not rejected.
        element.staticHostAreaZero = allZero(
            read.bytes(address + s::hostArea, s::size - s::hostArea, "static image host area"));
    } else if (element.kind == recordFormat::NeedleKind) {
        namespace n = layout::needle;
        namespace v = layout::moduleVar;
        NeedleFields needle;
        // The variable record sits inside the needle, so its fields are offsets from `var` rather
        // than from the element.
        const uint32_t var = address + n::variable;
        needle.variableId = read.word(var + v::variableId, "needle variableId");
        needle.hostPointer = read.word(var + v::hostPointer, "needle variable hostPointer");
        needle.valueType = read.word(var + v::valueType, "needle variable valueType");
        needle.value = read.real(var + v::value, "needle variable value");
        needle.previousValue = read.real(var + v::previousValue, "needle previousValue");
        needle.valueRoutine = read.word(address + n::valueRoutine, "needle valueRoutine");
        // The number of words comes from the array's own size.
        for (uint32_t i = 0; i < needle.zeroArea.size(); ++i) {
            needle.zeroArea[i] = read.word(address + n::zeroArea + 4 * i, "needle zero area");
        }
        needle.calibrationTable = read.word(address + n::calibrationTable, "calibrationTable");
        needle.calibrationCount = read.word(address + n::calibrationCount, "calibrationCount");
        needle.maxTurnRate = read.integer(address + n::maxTurnRate, "maxTurnRate");
        needle.hostAreaZero =
            allZero(read.bytes(address + n::hostArea, n::size - n::hostArea, "needle host area"));
        // The table address itself is not checked up front; each entry read checks its own
        // mapping.
        if (needle.calibrationCount > MaxCalibrationPoints) {
            throw RecordError("calibrationCount claims " + std::to_string(needle.calibrationCount) +
                              " calibration points");
        }
        namespace c = layout::calibrationEntry;
        for (uint32_t i = 0; i < needle.calibrationCount; ++i) {
            const uint32_t entry = needle.calibrationTable + i * c::size;
            const std::string what = "calibrationTable entry " + std::to_string(i + 1);
            needle.calibration.push_back({{read.integer(entry + c::pointX, what.c_str()),
                                           read.integer(entry + c::pointY, what.c_str())},
                                          read.real(entry + c::dialValue, what.c_str())});
            // Any entry with a nonzero host word clears the flag, and nothing here sets it back.
            if (read.word(entry + c::hostWords, what.c_str()) != 0 ||
                read.word(entry + c::hostWords + 4, what.c_str()) != 0) {
                needle.calibrationHostWordsZero = false;
            }
        }
        element.needle = std::move(needle);
    } else {
        throw RecordError("kind " + std::to_string(element.kind) + " is neither 0 nor 1");
    }

    // A zero childList means no children. Otherwise it points at a list of addresses ended by a
    // null word.
    if (element.childList != 0) {
        for (size_t i = 0;; ++i) {
            if (i == MaxListEntries) {
                throw RecordError("the child list at " + hexWord(element.childList) +
                                  " has no null end within 64 entries");
            }
            const std::string what = "children list entry " + std::to_string(i + 1);
            const uint32_t child =
                read.word(element.childList + 4 * static_cast<uint32_t>(i), what.c_str());
            if (child == 0) {
                break;
            }
            element.children.push_back(child);
        }
    }
    return element;
}

void walk(const RecordReader& read, uint32_t address, uint32_t parent, int depth,
          std::set<uint32_t>& seen, std::vector<ElementRecord>& out) {
    // The address is marked before it is read, so both a cycle and a child shared by two parents
    // throw.
    if (!seen.insert(address).second) {
        throw RecordError("element at " + hexWord(address) +
                          " is reached twice: the element tree has a cycle or a shared element");
    }
    if (out.size() == MaxElements) {
        throw RecordError("the element tree has more than 64 elements");
    }
    // readElement also reads the child list, so a bad list fails here, before any child is
    // visited.
    ElementRecord element = readElement(read, address);
    element.parent = parent;
    element.depth = depth;
    // The list is copied because `element` is moved into `out` on the next line.
    const std::vector<uint32_t> children = element.children;
    out.push_back(std::move(element));
    // The order is preorder: each parent precedes its children, and siblings keep their list
    // order. The recursion depth is bounded by the 64-element cap.
    for (const uint32_t child : children) {
        walk(read, child, address, depth + 1, seen, out);
    }
}

} // namespace

std::vector<ElementRecord> readElementTree(const Emulator& cpu, uint32_t root) {
    RecordReader read(cpu);
    std::set<uint32_t> seen;
    std::vector<ElementRecord> elements;
    // The root gets parent 0 and depth 0.
    walk(read, root, 0, 0, seen, elements);
    return elements;
}

namespace {

std::string nameFrom(const std::vector<uint8_t>& bytes) {
    // The name ends at the first zero byte. With no zero, all 16 bytes become the name.
    return {bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t{0})};
}

} // namespace

// Reads the fixed fields, then the 16 bytes at nameAddress, then the null-ended element list. Any
// failure throws RecordError.
GaugeHeaderRecord readGaugeHeader(const Emulator& cpu, uint32_t address) {
    namespace g = layout::gaugeHeader;
    RecordReader read(cpu);
    const auto field = [&](uint32_t offset, const char* what) {
        return read.word(address + offset, what);
    };
    GaugeHeaderRecord header;
    header.address = address;
    header.version = field(g::headerVersion, "gauge header headerVersion");
    header.nameAddress = field(g::gaugeName, "gauge header gaugeName");
    header.elementListAddress = field(g::elementList, "gauge header elementList");
    for (uint32_t i = 0; i < g::RoutineCount; ++i) {
        header.routines[i] = field(g::queryRoutine + 4 * i, "gauge header routine");
    }
    header.reserved = field(g::reserved, "gauge header reserved");
    header.defaultSize = field(g::defaultSize, "gauge header defaultSize");
    for (uint32_t i = 0; i < header.hostWords.size(); ++i) {
        header.hostWords[i] = field(g::hostWords + 4 * i, "gauge header host words");
    }
    // These checks tie the layout's offsets to the array sizes at compile time: the host words
    // close the record, and the routine slots run up to reserved.
    static_assert(g::hostWords + 4 * std::tuple_size_v<decltype(header.hostWords)> == g::size);
    static_assert(g::queryRoutine + 4 * g::RoutineCount == g::reserved &&
                  g::RoutineCount == gaugeRoutineNames.size());
    const auto nameBytes =
        read.bytes(header.nameAddress, recordFormat::GaugeNameSize, "gauge header gaugeName");
    // The raw bytes are kept as well as the trimmed name, so bytes after the zero stay visible.
    std::copy(nameBytes.begin(), nameBytes.end(), header.nameBytes.begin());
    header.name = nameFrom(nameBytes);
    // The same 64-word rule applies as for child lists.
    for (size_t i = 0;; ++i) {
        if (i == MaxListEntries) {
            throw RecordError("element list at " + hexWord(header.elementListAddress) +
                              " has no null end within 64 entries");
        }
        const uint32_t entry =
            read.word(header.elementListAddress + 4 * static_cast<uint32_t>(i), "element list");
        if (entry == 0) {
            break;
        }
        header.elementList.push_back(entry);
    }
    return header;
}

// Reads only the name pointer and its 16 bytes, not the rest of the header.
std::string readGaugeName(const Emulator& cpu, uint32_t header) {
    RecordReader read(cpu);
    const uint32_t name =
        read.word(header + layout::gaugeHeader::gaugeName, "gauge header gaugeName");
    return nameFrom(read.bytes(name, recordFormat::GaugeNameSize, "gauge header gaugeName"));
}

LinkageRecord readLinkage(const Emulator& cpu, uint32_t address) {
    namespace l = layout::linkage;
    RecordReader read(cpu);
    LinkageRecord linkage;
    linkage.address = address;
    linkage.moduleId = read.word(address + l::moduleId, "Linkage moduleId");
    linkage.initRoutine = read.word(address + l::initRoutine, "Linkage initRoutine");
    linkage.deinitRoutine = read.word(address + l::deinitRoutine, "Linkage deinitRoutine");
    for (uint32_t i = 0; i < linkage.reserved.size(); ++i) {
        linkage.reserved[i] = read.word(address + l::reserved + 4 * i, "Linkage reserved");
    }
    for (uint32_t i = 0; i < linkage.gaugeList.size(); ++i) {
        linkage.gaugeList[i] = read.word(address + l::gaugeList + 4 * i, "Linkage gaugeList");
    }
    // Three reserved words followed by two gaugeList words fill the record exactly.
    static_assert(l::reserved + 4 * 3 == l::gaugeList && l::gaugeList + 4 * 2 == l::size);
    return linkage;
}

ImportTableRecord readImportTable(const Emulator& cpu, uint32_t address) {
    namespace t = layout::importTable;
    RecordReader read(cpu);
    // ImportTable is read as two pairs of words, the entry and then the end entry.
    return {address, read.word(address + t::entryId, "ImportTable entryId"),
            read.word(address + t::tableAddress, "ImportTable tableAddress"),
            read.word(address + t::endEntryId, "ImportTable's end entryId"),
            read.word(address + t::endTableAddress, "ImportTable's end tableAddress")};
}

ModuleVarRecord readModuleVar(const Emulator& cpu, uint32_t address) {
    namespace v = layout::moduleVar;
    RecordReader read(cpu);
    ModuleVarRecord var;
    var.address = address;
    var.variableId = read.word(address + v::variableId, "variable record variableId");
    var.hostPointer = read.word(address + v::hostPointer, "variable record hostPointer");
    var.valueType = read.word(address + v::valueType, "variable record valueType");
    var.value = read.real(address + v::value, "variable record value");
    var.previousValue = read.real(address + v::previousValue, "variable record previousValue");
    return var;
}

std::vector<MouseRectRecord> readMouseRecords(const Emulator& cpu, uint32_t address) {
    namespace m = layout::mouseRect;
    RecordReader read(cpu);
    std::vector<MouseRectRecord> records;
    for (size_t i = 0; i < MaxMouseRecords; ++i) {
        // Records are consecutive at a stride of m::size.
        const uint32_t at = address + static_cast<uint32_t>(i) * m::size;
        MouseRectRecord r;
        r.address = at;
        r.kind = read.word(at + m::kind, "mouse rectangle");
        r.x = read.integer(at + m::boxX, "mouse rectangle");
        r.y = read.integer(at + m::boxY, "mouse rectangle");
        r.width = read.integer(at + m::boxWidth, "mouse rectangle");
        r.height = read.integer(at + m::boxHeight, "mouse rectangle");
        r.cursorShape = read.integer(at + m::cursorShape, "mouse rectangle");
        r.tooltipId = read.word(at + m::tooltipId, "mouse rectangle");
        r.eventMask = read.word(at + m::eventMask, "mouse rectangle");
        r.eventCode = read.word(at + m::eventCode, "mouse rectangle");
        r.clickRoutine = read.word(at + m::clickRoutine, "mouse rectangle");
        r.routineData = read.word(at + m::routineData, "mouse rectangle");
        // The end record is pushed before the test, so it is the last element of the result. Every
        // field of it is read, so the end record must be fully mapped.
        records.push_back(r);
        if (r.kind == recordFormat::MouseListEnd) {
            return records;
        }
    }
    throw RecordError("mouse list at " + hexWord(address) + " has no end record within 256");
}

} // namespace panelhost
