/*
 * Holds the command-line helpers shared by the commands that draw or evaluate gauges. --var
 * assignments are read into a map from variable number to value, with names resolved through the
 * chosen gauge descriptions, followed by warnings for repeated variables and for variables no
 * gauge reads. An output's picture format is chosen from --format, the file's extension, or the
 * command's default for standard output, a device or a FIFO. runPreview wraps a command's work and
 * turns each kind of exception into a message and exit code 1 or 2.
 */
#include "cli/preview_options.h"

#include "cli/command.h"
#include "dialvalue/dial_value_text.h"
#include "dialvalue/scenario.h"
#include "image/image_error.h"
#include "image/pe_image.h"
#include "preview/preview_error.h"
#include "render/render_error.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace panelhost::cli {

// A number is taken as it is. Names are tried only when the text is not a number at all, and only
// if names were given. Any other form, or a name with no list to resolve it, gets the refusal for
// that form.
std::variant<uint32_t, std::string> variableId(std::string_view text, const VariableNames* names) {
    const dialvalue::VariableNumber number = dialvalue::readVariableNumber(text);
    if (number.form == dialvalue::VariableNumber::Form::Number) {
        return number.id;
    }
    if (names && number.form == dialvalue::VariableNumber::Form::NotANumber) {
        return names->resolve(text);
    }
    return dialvalue::variableNumberRefusal(text, number.form);
}

VariableNames describedVariables(const std::string& command,
                                 const std::vector<std::string>& gaugeNames) {
    // When the descriptions cannot be read, a warning is printed once. Every gauge is still added
    // to the names, but with no description and an empty folder.
    const GaugeCatalogue* catalogue = nullptr;
    try {
        catalogue = &GaugeCatalogue::chosen();
    } catch (const GaugeDataError& error) {
        std::cerr << "panelhost " << command << ": warning: the gauge descriptions cannot be read, "
                  << "so variables go by number only: " << error.what() << "\n";
    }
    VariableNames names(catalogue ? catalogue->folder().string() : std::string());
    for (const std::string& gauge : gaugeNames) {
        names.add(gauge, catalogue ? catalogue->find(gauge) : nullptr);
    }
    return names;
}

void addVariableListing(CLI::App& command) {
    addGaugeDataOption(command);
    // The footer is built when the help is shown, after --gauge-data has been parsed, so the
    // listing goes by the chosen folder.
    command.footer([] {
        std::string text = "Variables by name (the gauge descriptions";
        try {
            const GaugeCatalogue& catalogue = GaugeCatalogue::chosen();
            VariableNames names;
            // Every description in the catalogue is listed under its own name, not only those of
            // the module's gauges.
            for (const GaugeDescription* description : catalogue.descriptions()) {
                names.add(description->name, description);
            }
            text += ", " + catalogue.folder().string() + "):\n";
            for (const std::string& line : names.listing()) {
                text += "  " + line + "\n";
            }
        } catch (const GaugeDataError& error) {
            text += std::string(") cannot be read: ") + error.what() + "\n";
        }
        return text + "'panelhost info FILE.gau' names the variables of the module's own gauge.";
    });
}

std::variant<VariableAssignment, std::string> parseVariableAssignment(const std::string& text,
                                                                      const VariableNames* names) {
    // The split is at the first '=', so in "135=1=2" the value text is "1=2", which readRawValue
    // then judges.
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return "write it as ID=VALUE, e.g. --var 135=16384 or --var 0x87=16384";
    }
    const std::string_view whole(text);
    const auto id = variableId(whole.substr(0, equals), names);
    if (const auto* fault = std::get_if<std::string>(&id)) {
        return *fault;
    }
    const std::string_view valueText = whole.substr(equals + 1);
    const dialvalue::RawValueText read = dialvalue::readRawValue(valueText);
    if (read.fault != dialvalue::RawValueText::Fault::None) {
        return "'" + std::string(valueText) + "' " + dialvalue::rawValueRefusal(read);
    }
    // The variant can only hold an id here, because a refusal would already have been returned
    // above.
    return VariableAssignment{std::get<uint32_t>(id), read.value};
}

std::optional<std::map<uint32_t, double>>
parseVariables(const std::string& command, const std::vector<std::string>& assignments,
               const VariableNames* names) {
    std::map<uint32_t, double> variables;
    for (const std::string& text : assignments) {
        const auto parsed = parseVariableAssignment(text, names);
        if (const auto* fault = std::get_if<std::string>(&parsed)) {
            std::cerr << "panelhost " << command << ": --var " << text << ": " << *fault << "\n";
            // The first bad assignment stops the reading, and nothing is returned for any of them.
            return std::nullopt;
        }
        const auto& assignment = std::get<VariableAssignment>(parsed);
        // A repeated id keeps its last value with a warning: --var 135=1 --var 135=2 leaves 2.
        if (variables.contains(assignment.id)) {
            std::cerr << "panelhost " << command << ": warning: variable " << assignment.id
                      << " is set more than once; the last value, "
                      << text.substr(text.find('=') + 1) << ", is used\n";
        }
        variables[assignment.id] = assignment.value;
    }
    return variables;
}

void warnUnreadVariables(const std::string& command, const std::set<uint32_t>& given,
                         const std::vector<std::set<uint32_t>>& read) {
    // A given variable is warned about only if no gauge reads it. For example, given {135, 7} with
    // one gauge reading {135}, the message is "the gauge never reads variable 7; it reads 135".
    std::set<uint32_t> all;
    for (const std::set<uint32_t>& gauge : read) {
        all.insert(gauge.begin(), gauge.end());
    }
    std::string readList;
    for (const uint32_t id : all) {
        readList += (readList.empty() ? "" : ", ") + std::to_string(id);
    }
    const bool one = read.size() == 1;
    for (const uint32_t id : given) {
        if (!all.contains(id)) {
            std::cerr << "panelhost " << command
                      << ": warning: " << (one ? "the gauge never reads" : "no gauge reads")
                      << " variable " << id << "; " << (one ? "it reads " : "they read ")
                      << (readList.empty() ? "none" : readList) << "\n";
        }
    }
}

std::string joinedFiles(const std::vector<std::string>& files) {
    std::string joined;
    for (const std::string& file : files) {
        joined += (joined.empty() ? "" : " + ") + file;
    }
    return joined;
}

// Returns true when the report was written: flushing first makes a failed write show up in the
// stream's fail state.
bool reportReached(std::ostream& report) {
    report.flush();
    return !report.fail();
}

void warnAboutTls(const std::string& command, const PeImage& image) {
    if (!image.tls()) {
        return;
    }
    std::cerr << "panelhost " << command << ": warning: " << image.name()
              << " has a TLS directory with " << image.tls()->callbacks.size()
              << " callback(s), which the loader would run at load; panelhost does not run them, "
                 "so this may not be what a panel shows ('panelhost check' fails it)\n";
}

const CLI::Validator& finiteNumber() {
    // Built once and shared by every option that checks with it. An empty string from the lambda
    // means the text is accepted.
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            const dialvalue::RawValueText read = dialvalue::readRawValue(text);
            // Out-of-range numbers get the specific refusal; any other fault is reported as not a
            // finite number.
            if (read.fault == dialvalue::RawValueText::Fault::TooLarge ||
                read.fault == dialvalue::RawValueText::Fault::TooSmall) {
                return "'" + text + "' " + dialvalue::rawValueRefusal(read);
            }
            if (read.fault != dialvalue::RawValueText::Fault::None) {
                return "'" + text + "' is not a finite number";
            }
            return {};
        },
        "FINITE");
    return validator;
}

std::optional<std::string> overwritesInput(const std::string& output,
                                           const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        std::error_code error;
        // "-" ends the loop on its first pass, so standard output never counts as overwriting an
        // input.
        if (output == "-") {
            break; // standard output, never a file
        }
        // With an error code, a path that cannot be compared, such as an output that does not
        // exist yet, yields false rather than throwing, and is not refused.
        if (std::filesystem::equivalent(output, input, error)) {
            return output + " is also an input of this command; name another output file";
        }
    }
    return std::nullopt;
}

namespace {

// Returns the extension in lower case without its dot: "Out.PNG" gives "png", and a name with no
// extension gives "".
std::string extensionOf(const std::string& output) {
    std::string extension = std::filesystem::path(output).extension().string();
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension.empty() ? extension : extension.substr(1);
}

// Joins the names with commas and a final "or": png and gif with prefix "." give ".png or .gif",
// and three names give "a, b or c".
std::string listOf(const std::vector<std::string>& names, const std::string& prefix) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + prefix + names[i];
    }
    return list;
}

} // namespace

std::variant<PictureFormat, std::string> pictureFormat(const std::string& output,
                                                       const std::optional<std::string>& format,
                                                       const FormatChoice& choice) {
    const auto named = [](const std::string& name) {
        // Any name other than "gif" becomes PNG; callers pass only names the --format check or the
        // allowed list admits.
        return name == "gif" ? PictureFormat::Gif : PictureFormat::Png;
    };
    // Standard output, a device or a FIFO has no extension to go by.
    std::error_code error;
    const auto status = std::filesystem::status(output, error);
    // A status error or a missing path falls through to the extension. Only "-" or an existing
    // path that is neither a regular file nor a directory uses --format or the command's
    // standard-output default.
    if (output == "-" ||
        (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status))) {
        return named(format.value_or(choice.forStandardOutput));
    }
    const std::string extension = extensionOf(output);
    const bool known = extension == "png" || extension == "gif";
    if (format) {
        // An explicit --format may disagree only with an extension that is neither png nor gif:
        // "out.img" with --format png is accepted, while "out.gif" with --format png is refused.
        if (known && extension != *format) {
            return output + " names a ." + extension + " file, but --format is " + *format +
                   "; give one or the other";
        }
        return named(*format);
    }
    // Without --format, the extension must be one the command allows. The hint to give --format is
    // added only for extensions that are neither png nor gif.
    if (std::find(choice.allowed.begin(), choice.allowed.end(), extension) ==
        choice.allowed.end()) {
        return output + ": the file's extension says what to write, and this command writes " +
               listOf(choice.allowed, ".") + " files" +
               (extension.empty() ? "" : ", not ." + extension) + "; name one of those" +
               (known ? "" : ", or give --format " + listOf(choice.allowed, ""));
    }
    return named(extension);
}

void addFormatOption(CLI::App& command, std::optional<std::string>& format,
                     const FormatChoice& choice) {
    // The help text is built from the same allowed list the check enforces.
    command
        .add_option("--format", format,
                    "Format to write: " + listOf(choice.allowed, "") +
                        " (default: the output file's extension; for -o -, standard output, " +
                        "or a device or FIFO, " + choice.forStandardOutput + ")")
        ->check(CLI::IsMember(choice.allowed));
}

void addOverlayOption(CLI::App& command, std::vector<std::string>& names) {
    command
        .add_option("--overlay", names,
                    "Checking aid drawn over the gauge (repeatable): 'calibration' marks each "
                    "calibration point with its value and draws the direction each needle's "
                    "table gives; 'mouse' outlines the mouse rectangles with their tooltips")
        ->check(CLI::IsMember({"calibration", "mouse"}));
}

std::vector<preview::OverlayKind> overlayKinds(const std::vector<std::string>& names) {
    std::vector<preview::OverlayKind> kinds;
    for (const std::string& name : names) {
        // Any name other than "calibration" becomes Mouse, which relies on the --overlay option's
        // check admitting only those two.
        kinds.push_back(name == "calibration" ? preview::OverlayKind::Calibration
                                              : preview::OverlayKind::Mouse);
    }
    return kinds;
}

int runPreview(const std::string& command, const std::string& file,
               const std::function<int()>& work) {
    const std::string prefix = "panelhost " + command + ": ";
    // The catch clauses are tried in order, so the final std::exception clause only takes what the
    // named ones let through. Only a routine failure gives exit 1; every other failure gives exit
    // 2.
    try {
        return work();
    } catch (const ImageError& error) {
        std::cerr << prefix << "cannot load " << error.what() << "\n";
    } catch (const dialvalue::ScenarioError& error) {
        std::cerr << prefix << error.what() << "\n";
    } catch (const preview::RoutineFailure& error) {
        std::cerr << prefix << error.what() << "\nRun 'panelhost check " << file
                  << "' for a full report.\n";
        return ExitRuleFailed;
    } catch (const preview::PreviewError& error) {
        std::cerr << prefix << error.what() << "\n";
    } catch (const render::RenderError& error) {
        std::cerr << prefix << error.what() << "\n";
    } catch (const std::exception& error) {
        // Any other exception is blamed on the module file, with a pointer to the full check
        // report.
        std::cerr << prefix << file << ": " << error.what() << "\nRun 'panelhost check " << file
                  << "' for a full report.\n";
    }
    return ExitCannotLoad;
}

} // namespace panelhost::cli
