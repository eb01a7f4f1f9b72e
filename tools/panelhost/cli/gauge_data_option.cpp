#include "cli/command.h"
#include "gauge/gauge_description.h"

namespace panelhost::cli {

void addGaugeDataOption(CLI::App& command) {
    // Read as the command line is parsed: a folder that cannot be read is a fault of the command
    // line (exit 2), and the help that lists the variables already goes by it.
    command
        .add_option_function<std::string>(
            "--gauge-data",
            [](const std::string& folder) {
                try {
                    GaugeCatalogue::choose(folder);
                } catch (const GaugeDataError& error) {
                    throw CLI::ValidationError("--gauge-data", error.what());
                }
            },
            "Folder of gauge descriptions (*.json, or NAME/gauge.json), found by the gauge name "
            "each module gives (default: the built-in descriptions)")
        ->type_name("DIR");
}

} // namespace panelhost::cli
