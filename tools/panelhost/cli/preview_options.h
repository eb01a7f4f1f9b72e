// Command-line pieces that render and animate share: simulator variables given as ID=VALUE,
// the overlays to draw, and running a preview so that its errors become messages and exit codes.
#pragma once

#include "gauge/variable_names.h"
#include "preview/live_gauge.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace panelhost::cli {

struct VariableAssignment {
    uint32_t id = 0;
    double value = 0;
};

// The variable `text` names in the dial-value language (dialvalue/dial_value_text.h): a number,
// decimal (135) or 0x-hexadecimal (0x87), or a name the gauges' descriptions give (`names`, when
// given); otherwise what is wrong.
std::variant<uint32_t, std::string> variableId(std::string_view text, const VariableNames* names);

// The variables of the gauges `gaugeNames` by their built-in descriptions. Descriptions that
// cannot be read leave the variables to numbers, with a warning for `command`.
VariableNames describedVariables(const std::string& command,
                                 const std::vector<std::string>& gaugeNames);

// After the command's help, the variables of every gauge described at hand, by name; read only
// when the help is shown, so a missing or broken description never stands in the way of a command.
void addVariableListing(CLI::App& command);

// "135=16384", "0x87=16384", "154=9.6e3", "Eng1RpmScaler=9600": a variable, by number (decimal or
// 0x-hexadecimal) or by a name of `names`, and a number. Returns what is wrong with the text, or
// the assignment.
std::variant<VariableAssignment, std::string>
parseVariableAssignment(const std::string& text, const VariableNames* names = nullptr);

// All assignments, later ones winning (with a warning); prints the first fault for `command` and
// returns nothing.
std::optional<std::map<uint32_t, double>>
parseVariables(const std::string& command, const std::vector<std::string>& assignments,
               const VariableNames* names = nullptr);

// Prints a warning for each variable set by the user that no gauge of the command read (`read`
// holds what each gauge read): a mistyped number otherwise shows as a needle that simply stays
// at rest. The one place values, render and animate say it.
void warnUnreadVariables(const std::string& command, const std::set<uint32_t>& given,
                         const std::vector<std::set<uint32_t>>& read);

// The modules a command works on as its report names them: "a.gau + b.gau".
std::string joinedFiles(const std::vector<std::string>& files);

// Flushes `report` and says whether every byte of it got out (standard output remembers a failed
// write: cli/standard_output.h).
bool reportReached(std::ostream& report);

// Prints a warning when the module has a TLS directory: the loader would run its callbacks at
// load, before the entry point, and panelhost does not, so what is shown may not be what a panel
// shows.
void warnAboutTls(const std::string& command, const PeImage& image);

// A number option that must be finite: a range check alone lets "nan" through.
const CLI::Validator& finiteNumber();

// The message for an output that would overwrite one of the inputs, or nothing.
std::optional<std::string> overwritesInput(const std::string& output,
                                           const std::vector<std::string>& inputs);

// What render and animate write: the format is the one --format names, else the output file's
// extension's (.png, .gif, in any case). Standard output ("-"), a device or a FIFO has no
// extension to go by: there the format is --format's or `forStandardOutput`.
enum class PictureFormat { Png, Gif };
struct FormatChoice {
    std::vector<std::string> allowed; // what the command writes: "png", "gif"
    std::string forStandardOutput;
};
// The format, or the message that refuses the output.
std::variant<PictureFormat, std::string> pictureFormat(const std::string& output,
                                                       const std::optional<std::string>& format,
                                                       const FormatChoice& choice);
void addFormatOption(CLI::App& command, std::optional<std::string>& format,
                     const FormatChoice& choice);

// --overlay calibration|mouse, repeatable, into `names`; overlayKinds() reads them once parsed.
void addOverlayOption(CLI::App& command, std::vector<std::string>& names);
std::vector<preview::OverlayKind> overlayKinds(const std::vector<std::string>& names);

// Runs `work` on the module `file` and turns its failures into a message naming the file and an
// exit code: 1 when a gauge routine fails, 2 when the module, a bitmap, a scenario or an output
// file cannot be used.
int runPreview(const std::string& command, const std::string& file,
               const std::function<int()>& work);

} // namespace panelhost::cli
