// The module's end of the bench: what runs in the process the server starts for each module.
#pragma once

#include <string>

namespace panelhost::serve {

// The module process's exit codes, as the command line's: the server closed the pipe, the
// gauge failed, the module cannot be loaded.
inline constexpr int ModuleExitOk = 0, ModuleExitFailed = 1, ModuleExitCannotLoad = 2;

// Checks the module in `file` and runs its gauge, answering the server on standard input and
// output until it closes them. Returns the process's exit code.
int runModuleProcess(const std::string& file);

} // namespace panelhost::serve
