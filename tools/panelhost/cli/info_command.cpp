// panelhost info FILE.gau: the module's image and records, readably.
#include "cli/command.h"
#include "gauge/variable_names.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <cmath>
#include <iostream>
#include <memory>

namespace panelhost::cli {
namespace {

// The version resource's numbers and strings, or why there are none.
void printVersion(const PeImage& image, const std::string& file) {
    // Type 16 is the PE version resource type; only id 1 is looked up, so a version resource filed
    // under another id is reported as none.
    const Resource* resource = image.findResource(16, 1);
    if (!resource) {
        std::cout << "  version: no version resource\n";
        return;
    }
    VersionInfo v;
    // An unreadable version resource is reported on its own line and the rest of the info still
    // prints; only ImageError is caught here, and other exceptions go on to the caller.
    try {
        v = parseVersionInfo(*resource, file);
    } catch (const ImageError& error) {
        std::cout << "  version: unreadable: " << error.what() << "\n";
        return;
    }
    // Each 32-bit word holds two 16-bit parts, high half first: MS 0x00010002 with LS 0x00030004
    // prints as 1.2.3.4.
    const auto version = [](uint32_t high, uint32_t low) {
        return format("%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
    };
    std::cout << format("  version (language 0x%04x): file %s, product %s, flags 0x%x of 0x%x, "
                        "OS 0x%08x, type %u, subtype %u, date 0x%x/0x%x\n",
                        resource->language, version(v.fileVersionMS, v.fileVersionLS).c_str(),
                        version(v.productVersionMS, v.productVersionLS).c_str(), v.fileFlags,
                        v.fileFlagsMask, v.fileOS, v.fileType, v.fileSubtype, v.fileDateMS,
                        v.fileDateLS);
    // String-table keys, strings and translations all go on one line after three spaces, so a
    // resource with none of them still ends with a line break.
    std::cout << "   ";
    for (const std::string& key : v.stringTableKeys) {
        std::cout << " strings " << key << ":";
    }
    for (const auto& [key, value] : v.strings) {
        std::cout << " " << key << " \"" << value << "\"";
    }
    for (const auto& [language, codePage] : v.translations) {
        std::cout << format("; translation 0x%04x, code page %u", language, codePage);
    }
    std::cout << "\n";
}

// What a mouse rectangle covers, where its numbers alone do not say: the outermost rectangle
// with no extent takes the dial's size, an inner one with none covers nothing, and closing and
// end records have no box at all.
std::string boxMeaning(const MouseRectRecord& r, bool outermost, PixelPoint dial) {
    // Closing and end records carry no box, so they get no note at all.
    if (!r.opens()) {
        return "";
    }
    // Only the first record with zero width and height takes the dial's size. With a 200 x 150
    // dial, such a record at (0, 0) prints as the whole dial, and at (10, 5) as the dial's size
    // from (10, 5). An inner 0 x 0 record prints as nothing.
    const bool sizedByDial = outermost && r.width == 0 && r.height == 0;
    const int32_t width = sizedByDial ? dial.x : r.width, height = sizedByDial ? dial.y : r.height;
    // An explicit box that exactly matches the dial is also called the whole dial, not just a
    // zero-sized outermost one.
    if (r.x == 0 && r.y == 0 && width == dial.x && height == dial.y) {
        return format(" = the whole dial, %d x %d", dial.x, dial.y);
    }
    if (sizedByDial) {
        return format(" = the dial's size, %d x %d, from (%d, %d)", dial.x, dial.y, r.x, r.y);
    }
    return width == 0 && height == 0 ? " = nothing" : "";
}

// The built-in description of the gauge, or null when there is none or the descriptions cannot be
// read (said once, by printDescription).
const GaugeDescription* descriptionOf(const std::string& gaugeName) {
    // A GaugeDataError is swallowed here, so callers only see a null; printDescription is the one
    // that states the error.
    try {
        return GaugeCatalogue::chosen().find(gaugeName);
    } catch (const GaugeDataError&) {
        return nullptr;
    }
}

// Prints one of three outcomes: the matching description's file and dial unit, the folder that
// lacks this gauge, or why the descriptions cannot be read.
void printDescription(const std::string& gaugeName) {
    try {
        const GaugeCatalogue& catalogue = GaugeCatalogue::chosen();
        if (const GaugeDescription* description = catalogue.find(gaugeName)) {
            std::cout << "    description " << description->file.string() << ": dial in "
                      << description->dialUnit << "\n";
        } else {
            std::cout << "    no description of \"" << gaugeName << "\" in "
                      << catalogue.folder().string() << ": variables go by number only\n";
        }
    } catch (const GaugeDataError& error) {
        std::cout << "    no description: " << error.what() << "\n";
    }
}

// The needle's variable and the scaler its routine also reads, as the description names them.
void printNeedleVariables(const std::string& indent, uint32_t variableId,
                          const std::string& gaugeName) {
    const GaugeDescription* description = descriptionOf(gaugeName);
    const GaugeNeedle* needle = description ? description->needleFor(variableId) : nullptr;
    // Without a description, or without a needle entry for this variable, nothing is printed and
    // the needle line stands alone.
    if (!needle) {
        return;
    }
    if (const GaugeVariable* variable = description->variable(variableId)) {
        std::cout << indent << "variable " << describe(*variable) << "\n";
    }
    // The scaler is optional, and it is printed only when the description also defines that
    // variable.
    if (needle->scaler) {
        if (const GaugeVariable* scaler = description->variable(*needle->scaler)) {
            std::cout << indent << "scaler " << describe(*scaler) << "\n";
        }
    }
    std::cout << indent << "value in " << description->dialUnit << "\n";
}

// The TLS directory: the loader runs its callbacks at load; panelhost does not (check says so).
void printTls(const PeImage& image) {
    if (!image.tls()) {
        std::cout << "  TLS directory: none\n";
        return;
    }
    const TlsDirectory& tls = *image.tls();
    std::cout << format("  TLS directory at RVA 0x%x: ", tls.rva);
    if (tls.callbacks.empty()) {
        std::cout << "no callbacks";
    }
    for (size_t i = 0; i < tls.callbacks.size(); ++i) {
        // Callbacks are stored as addresses at the preferred base, so subtracting that base gives
        // the RVA. For example, callback 0x10001234 with base 0x10000000 shows RVA 0x1234. The
        // separator is written only before the second and later callbacks.
        std::cout << format("%scallback 0x%08x (RVA 0x%x)", i ? ", " : "", tls.callbacks[i],
                            tls.callbacks[i] - image.preferredBase());
    }
    std::cout << "; the loader runs callbacks at load, panelhost does not\n";
}

// The image as the file lays it out: sizes, sections, exports, resources, TLS and version.
void printImage(const PeImage& image, const std::string& file) {
    // The file size is cast to unsigned so that it matches the %u in the pattern.
    std::cout << format("  image: %u bytes in the file, %u in memory, preferred base 0x%08x, "
                        "entry RVA 0x%x, %zu fixups\n",
                        static_cast<unsigned>(image.fileSize()), image.imageSize(),
                        image.preferredBase(), image.entryPointRva(), image.relocations().size());
    for (const Section& s : image.sections()) {
        // Section names are padded to eight characters so the columns line up. Each flag prints as
        // its letter, or as '-' when it is absent.
        std::cout << format("  section %-8s RVA 0x%05x, %5u bytes, %c%c%c\n", s.name.c_str(),
                            s.virtualAddress, s.virtualSize, s.readable() ? 'r' : '-',
                            s.writable() ? 'w' : '-', s.executable() ? 'x' : '-');
    }
    std::cout << "  exports of \"" << image.exportLibraryName() << "\":";
    for (const Export& e : image.exports()) {
        std::cout << format(" %s @%u (RVA 0x%x)", e.name.c_str(), e.ordinal, e.rva);
    }
    std::cout << "\n  resources:";
    for (const Resource& r : image.resources()) {
        std::cout << format(" type %u id %u (%zu bytes)", r.type, r.id, r.data.size());
    }
    std::cout << "\n";
    printTls(image);
    printVersion(image, file);
}

// The Linkage, ImportTable and gauge header records, with the gauge's description and routines;
// the header, read after the records before it are printed.
GaugeHeaderRecord printHeaderRecords(GaugeHost& host) {
    // Only the first entry of the Linkage's gauge list is shown.
    const LinkageRecord linkage = host.linkageRecord();
    std::cout << format("  Linkage at 0x%08x: moduleId 0x%x, init 0x%08x, deinit 0x%08x, "
                        "gauge 0x%08x\n",
                        linkage.address, linkage.moduleId, linkage.initRoutine,
                        linkage.deinitRoutine, linkage.gaugeList[0]);
    const ImportTableRecord table = host.importTableRecord();
    std::cout << format("  ImportTable at 0x%08x: entry 0x%x, table 0x%08x\n", table.address,
                        table.entryId, table.tableAddress);
    // The header is read only after the Linkage and ImportTable lines are written. If reading it
    // throws, those lines are already out before the exception reaches runCommand.
    const GaugeHeaderRecord header = host.header();
    std::cout << format("  GaugeHeader at 0x%08x: \"%s\", version %u, default size %u mm\n",
                        header.address, header.name.c_str(), header.version, header.defaultSize);
    printDescription(header.name);
    std::cout << "    routines:";
    // Each routine address is labelled with the name at the same index of gaugeRoutineNames.
    for (size_t i = 0; i < header.routines.size(); ++i) {
        std::cout << format(" %s 0x%08x", std::string(gaugeRoutineNames[i]).c_str(),
                            header.routines[i]);
    }
    std::cout << "\n";
    return header;
}

// One needle: its fields, its variables as the description names them, and its calibration
// points with their bearings.
void printNeedle(const ElementRecord& el, const std::string& indent, const std::string& gaugeName) {
    // printElementTree calls this only for elements that are not static images.
    const NeedleFields& n = *el.needle;
    std::cout << indent
              << format("needle at 0x%08x: bitmap %u, pivot %s, bitmap pivot %s, flags 0x%x, "
                        "variable %u, value routine 0x%08x, turn rate %d deg/s\n",
                        el.address, el.bitmapId, point(el.anchor).c_str(),
                        point(el.bitmapAnchor).c_str(), el.drawFlags, n.variableId, n.valueRoutine,
                        n.maxTurnRate);
    printNeedleVariables(indent + "  ", n.variableId, gaugeName);
    for (const CalibrationPoint& p : n.calibration) {
        // Distance is the straight line from the pivot, and bearing follows the legend printed
        // after the tree. For example, with the pivot at (100, 100) and a point at (100, 40), the
        // bearing is 0 and the distance is 60.0 px.
        std::cout << indent
                  << format("  %10g at %-10s bearing %6.2f deg, %5.1f px\n", p.dialValue,
                            point(p.point).c_str(), bearing(el.anchor, p.point),
                            // Wide: coordinates anywhere in 32 bits.
                            std::hypot(static_cast<double>(p.point.x) - el.anchor.x,
                                       static_cast<double>(p.point.y) - el.anchor.y));
    }
}

void printElementTree(const GaugeHost& host, const std::string& gaugeName) {
    std::cout << "  element tree (each needle's calibration points: dial value, point, bearing "
                 "and distance from the pivot):\n";
    for (const ElementRecord& el : host.elements()) {
        // Indentation grows by two spaces per nesting level from a base of four: depth 0 gives 4
        // spaces and depth 2 gives 8.
        const std::string indent(4 + 2 * static_cast<size_t>(el.depth), ' ');
        if (el.isStaticImage()) {
            std::cout << indent
                      << format("static image at 0x%08x: bitmap %u at %s, flags 0x%x\n", el.address,
                                el.bitmapId, point(el.anchor).c_str(), el.drawFlags);
            continue;
        }
        printNeedle(el, indent, gaugeName);
    }
    std::cout
        << "    (bearing: degrees clockwise from straight up, seen from the needle's pivot)\n";
}

// The mouse list, known only once the gauge installs it: each record and what its box covers.
void printMouseList(GaugeHost& host) {
    // Services are connected before install(0) runs. The mouse list is read from them only
    // afterwards, because it exists only once the gauge has installed it.
    host.connectServices();
    const RoutineRun install = host.install(0);
    const auto& mouse = host.services().mouse();
    if (!mouse) {
        // When installation failed, only the first of its problems is quoted.
        std::cout << "  mouse list: none installed"
                  << (install.ok() ? "" : " (GaugeInstall: " + install.problems.front() + ")")
                  << "\n";
        return;
    }
    std::cout << format("  mouse list at 0x%08x (dial size %d x %d):\n", mouse->list, mouse->size.x,
                        mouse->size.y);
    // Indexed by record kind: kind 2 has no name here, and any kind of 4 or more also prints as
    // "?".
    const char* kinds[] = {"ListEnd", "ParentOpen", "?", "ParentClose"};
    for (const MouseRectRecord& r : mouse->parsed.records) {
        // The outermost record is recognised by being the same object as the list's first record,
        // which is what boxMeaning needs for the dial-size rule.
        const bool outermost = &r == &mouse->parsed.records.front();
        std::cout << format("    %-11s box (%d, %d, %d, %d)", r.kind < 4 ? kinds[r.kind] : "?", r.x,
                            r.y, r.width, r.height)
                  << boxMeaning(r, outermost, mouse->size) << format(", cursor %d, ", r.cursorShape)
                  << (r.tooltipId ? format("tooltip 0x%x (%u)", r.tooltipId, r.tooltipId)
                                  : std::string("no tooltip"))
                  << "\n";
    }
    // All records are listed even when the list is invalid, and the fault follows them.
    if (!mouse->parsed.valid()) {
        std::cout << "    not a valid list: " << mouse->parsed.fault << "\n";
    }
    std::cout << "    (box: x, y, width, height in pixels of the dial; a tooltip is a string "
                 "number of the panel system's own, which supplies its text)\n";
}

int info(const std::string& file) {
    const PeImage image = PeImage::fromFile(file);
    std::cout << file << "\n";
    printImage(image, file);
    // The records as the host reads them, at the preferred base so addresses match the file.
    HostOptions options;
    // The preferred base is used only when loadBaseFault finds nothing wrong with it. Otherwise
    // the host keeps its default base, and the addresses shown differ from the file's.
    if (!loadBaseFault(image.preferredBase(), image.imageSize())) {
        options.base = image.preferredBase();
    }
    GaugeHost host(image, options);
    // The header's gauge name feeds the element tree's variable names. The mouse list comes last
    // because it runs the gauge's install routine.
    const GaugeHeaderRecord header = printHeaderRecords(host);
    printElementTree(host, header.name);
    printMouseList(host);
    // Load and record failures leave as exceptions, which runCommand turns into exit 2, so
    // reaching this line is always success.
    return ExitOk;
}

} // namespace

Command addInfoCommand(CLI::App& app) {
    // The file name is shared between the parser, which fills it during parsing, and the two
    // closures that read it later.
    auto file = std::make_shared<std::string>();
    CLI::App* command = app.add_subcommand(
        "info", "Show a module's image, exports and records (Linkage, ImportTable, gauge header, "
                "element tree with calibration tables, mouse list) readably.");
    command->add_option("file", *file, "Gauge module")->required()->check(CLI::ExistingFile);
    addGaugeDataOption(*command);
    // The other Command fields keep their defaults here; main sets whether the command runs module
    // code and how much CPU time it gets.
    return {command, [file] { return info(*file); }, [file] { return *file; }};
}

} // namespace panelhost::cli
