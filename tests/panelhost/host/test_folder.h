// A folder under the temporary folder that belongs to this test process alone, removed when the
// process ends: ctest runs tests side by side, and another checkout on the same machine may run
// the very same tests at the same time, so no test may take a fixed name there. A process killed
// by a signal (a death test's child) cannot remove its own: the next one removes every such folder
// whose process is gone.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace panelhost::fixtures {

inline const std::filesystem::path& processFolder() {
    struct Owned {
        std::filesystem::path path;
        pid_t owner = getpid();
        Owned() {
            const auto temporary = std::filesystem::temp_directory_path();
            removeThoseOfEndedProcesses(temporary);
            std::string pattern =
                temporary / ("panelhost-test-" + std::to_string(owner) + "-XXXXXX");
            if (!mkdtemp(pattern.data())) {
                throw std::runtime_error("cannot make a folder like " + pattern);
            }
            path = pattern;
        }
        ~Owned() {
            // A forked child that ends leaves the folder to the process that made it.
            if (getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
        static void removeThoseOfEndedProcesses(const std::filesystem::path& temporary) {
            const std::string prefix = "panelhost-test-";
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(temporary, ignored)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind(prefix, 0) != 0) {
                    continue;
                }
                const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
                if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                    std::filesystem::remove_all(entry.path(), ignored);
                }
            }
        }
    };
    static const Owned folder;
    return folder.path;
}

} // namespace panelhost::fixtures
