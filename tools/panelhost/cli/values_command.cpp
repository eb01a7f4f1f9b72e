// panelhost values FILE.gau --var ID=VALUE... --show ID=VALUE...: each needle's value and
// direction, the needles settled unless --updates asks for a fixed number of updates.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/show_option.h"
#include "cli/whole_number.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

// Filled by the CLI11 options in addValuesCommand when the command line is parsed, then read once
// by values().
struct ValuesArguments {
    std::string file;
    std::vector<std::string> assignments;
    std::vector<std::string> shows;
    std::optional<int> updates; // none: until settled
    // Only 24, 53 and 64 get past the --precision check; values() maps 24 to Single, 53 to Double
    // and anything else to Extended.
    int precision = 64;
};

// Updates run at most while settling: 600 simulated seconds, enough for any turn at one degree
// a second.
constexpr int MaxSettleUpdates = 18 * 600;

// Whether every needle with a direction shows it.
bool settled(const GaugeHost& host) {
    // A needle without a direction never holds settling back; one with a direction must be within
    // 1e-9 of it, as turnBetween measures the turn.
    for (const NeedleView& needle : host.needleViews()) {
        if (needle.hasDirection && std::fabs(turnBetween(needle.shown, needle.direction)) > 1e-9) {
            return false;
        }
    }
    return true;
}

// The steps run in a fixed order: load and describe the module, parse and set the --var values,
// connect services, run query, install and initialize, apply --show, run updates, then report.
int values(const ValuesArguments& arguments) {
    const std::string& file = arguments.file;
    const PeImage image = PeImage::fromFile(file);
    warnAboutTls("values", image);
    HostOptions options;
    options.precision = arguments.precision == 24   ? X87Precision::Single
                        : arguments.precision == 53 ? X87Precision::Double
                                                    : X87Precision::Extended;
    GaugeHost host(image, options);
    // Records the host cannot follow are the module's fault before anything runs (exit 2, as
    // info gives); only what the routines do when run counts as a failed rule.
    const VariableNames names = describedVariables("values", {host.header().name});
    host.elements();
    const auto parsed = parseVariables("values", arguments.assignments, &names);
    // Returns before any routine runs, so no host state from a partial parse is used.
    if (!parsed) {
        return ExitCannotLoad;
    }
    const std::map<uint32_t, double>& variables = *parsed;
    // The variables are set before connectServices and before query, install and initialize, so
    // every routine sees them from its first run.
    for (const auto& [id, value] : variables) {
        host.services().setVariable(id, value);
    }
    host.connectServices();
    // Only the first failure is kept: any number of updates takes bounded memory.
    std::optional<RoutineRun> failed;
    // A run that is ok or follows an earlier failure is dropped; only the first failing run
    // reaches the message.
    const auto keep = [&](RoutineRun run) {
        if (!failed && !run.ok()) {
            failed = std::move(run);
        }
    };
    // All three are called whatever the earlier ones returned; keep only decides which failure is
    // reported.
    keep(host.query());
    keep(host.install(0));
    keep(host.initialize());
    std::vector<ShownValue> shown;
    // --show is applied only when setup succeeded; a returned exit code ends the command with it.
    if (!failed && !arguments.shows.empty()) {
        if (const auto exitCode = applyShowRequests("values", file, host, host.needles(),
                                                    arguments.shows, variables, names, shown)) {
            return *exitCode;
        }
    }
    const int cap = arguments.updates.value_or(MaxSettleUpdates);
    int updates = 0;
    // With --updates 5 exactly five updates run unless one fails. Without it, at least one update
    // runs (updates == 0), then more only while a needle is unsettled, up to 10800; needles
    // already settled after one update stop there.
    while (!failed && updates < cap && (arguments.updates || updates == 0 || !settled(host))) {
        keep(host.update());
        ++updates;
    }
    // A failed reading the host recorded counts only when no earlier run failed.
    if (const auto& reading = host.firstFailedReading()) {
        keep(reading->run);
    }
    if (failed) {
        // Only the first problem of the first failing run is printed; check gives the full report.
        std::cerr << "panelhost values: " << file << ": " << failed->name << ": "
                  << failed->problems.front() << "\nRun 'panelhost check " << file
                  << "' for a full report.\n";
        return ExitRuleFailed;
    }
    // The ids the user set, so warnUnreadVariables can name those no routine read.
    std::set<uint32_t> given;
    for (const auto& [id, value] : variables) {
        given.insert(id);
    }
    warnUnreadVariables("values", given, {host.services().variablesRead()});
    const bool still = settled(host);
    // "settled after" appears only without --updates and with every needle settled; with --updates
    // the suffix says whether they settled within the fixed count.
    std::cout << file << ": " << (arguments.updates || !still ? "after " : "settled after ")
              << updates << " update(s), " << format("%.3f", host.simulatedTime()) << " s simulated"
              << (arguments.updates ? still ? "; every needle settled"
                                            : "; needles still turning, shown behind direction"
                  : still           ? ""
                                    : "; not settled, a needle still turning")
              << "\n";
    printShownValues(std::cout, shown, names);
    for (const NeedleView& needle : host.needleViews()) {
        const std::string value =
            needle.hasValue ? format("value %-12.10g", needle.value) : "no value          ";
        const std::string direction =
            needle.hasDirection
                ? format("direction %7.3f deg  shown %7.3f deg", needle.direction, needle.shown)
                : std::string("no direction (no calibration table)");
        // The symbol is printed only when the described names know the variable.
        const GaugeVariable* named = names.find(needle.variableId);
        std::cout << format("  needle at 0x%08x  variable %-4u ", needle.address, needle.variableId)
                  << (named ? named->symbol + "  " : "")
                  << format("raw %-12g ", host.services().variable(needle.variableId)) << value
                  << " " << direction << "\n";
    }
    std::cout << "  value: the value routine's result, in the dial's unit; direction: the bearing "
                 "the calibration table gives for that value; shown: where the needle points "
                 "after its turn-rate limit.\n"
                 "  bearing: degrees clockwise from straight up, seen from the needle's pivot.\n";
    return ExitOk;
}

} // namespace

// The shared pointer is captured by both returned callbacks, so the arguments CLI11 fills outlive
// this function until values() reads them.
Command addValuesCommand(CLI::App& app) {
    auto arguments = std::make_shared<ValuesArguments>();
    CLI::App* command = app.add_subcommand(
        "values",
        "Install the gauge, set simulator variables, run updates until every needle has turned "
        "to its direction, and print each needle's value (in the dial's unit), direction (the "
        "bearing its calibration table gives for that value) and shown bearing (where it "
        "points after its turn-rate limit). Bearings are degrees clockwise from straight up, "
        "seen from the needle's pivot.\n"
        "Example: panelhost values dualtach.gau --show 135=2400rpm --var 154=9600");
    command->add_option("file", arguments->file, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    addVariableOptions(*command, arguments->assignments, arguments->shows);
    // Added with transform rather than check so that wholeNumber's decimal rewrite reaches the
    // int; accepted range 1 to 100000.
    command
        ->add_option("--updates", arguments->updates,
                     "Run exactly N updates, 1/18 s apart (without it: until the needles settle, "
                     "at most 10800 updates or 600 s)")
        ->transform(wholeNumber(1, 100000));
    command
        ->add_option("--precision", arguments->precision,
                     "x87 precision control: 24, 53 or 64 bits")
        ->check(CLI::IsMember({24, 53, 64}));
    return {command, [arguments] { return values(*arguments); },
            [arguments] { return arguments->file; }};
}

} // namespace panelhost::cli
