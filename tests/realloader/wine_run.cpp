/*
 * Starts programs with posix_spawnp, stdin from /dev/null and stdout and stderr sent to files, and
 * waits for each to end. On that rest the Wine steps: a probe script decides whether this machine
 * runs 32-bit code at all, a `wine --version` run and a check for the driver file name what is
 * missing, runWine runs wine under the prefix's environment and reads its captured output back,
 * and windowsPath names a Unix path as drive Z:.
 */
#include "wine_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace realloader {
namespace {

// A file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with stdin from /dev/null and stdout and stderr into files; the exit code, or
// -1 when it could not start or ended by a signal.
int runCapturing(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv,
                 const std::filesystem::path& out, const std::filesystem::path& err) {
    // The child gets the parent's whole environment with extraEnv appended after it.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    // The char pointers point into environment and words, which must live until posix_spawnp has
    // copied them; both last until the function returns.
    std::vector<char*> envp, argv;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // A copy, since the strings of a const command give only const char pointers and argv needs
    // char pointers.
    std::vector<std::string> words = command;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin at /dev/null a child that reads input sees end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    // posix_spawnp searches PATH for argv[0], so a bare "wine" is found there.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // Retries when waitpid fails, as when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0) {
    }
    // A child ended by a signal gives -1, the same as one that could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> wineEnvironment(const WineSetup& setup) {
    // No debug chatter, and no offer to install the .NET or HTML engines into the prefix.
    return {"WINEPREFIX=" + setup.prefix.string(), "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml="};
}

} // namespace

std::optional<std::string> unavailableBecause(const WineSetup& setup) {
    // The process id in the name keeps runs at the same time from sharing one probe file.
    const std::filesystem::path scratch = std::filesystem::temp_directory_path();
    const auto out = scratch / ("realloader-probe-" + std::to_string(getpid()));
    const int probe = runCapturing({setup.probeScript.string()}, {}, out, "/dev/null");
    std::string reason = readFile(out);
    std::filesystem::remove(out);
    // Trailing newlines are cut from the script's message; an empty message falls back to naming
    // the failed probe.
    if (probe != 0) {
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        return reason.empty() ? "the 32-bit probe " + setup.probeScript.string() + " failed"
                              : reason;
    }
    return std::nullopt;
}

std::optional<std::string> missingPrerequisite(const WineSetup& setup) {
    // Exit 0 means wine was found on PATH and ran; a wine that could not start gives -1.
    if (runCapturing({"wine", "--version"}, {}, "/dev/null", "/dev/null") != 0) {
        return "this machine runs 32-bit programs, but Wine is not installed: run "
               "scripts/bootstrap.sh as root";
    }
    if (!std::filesystem::exists(setup.driver)) {
        return "the driver " + setup.driver.string() + " is not built: run scripts/build.sh";
    }
    return std::nullopt;
}

WineResult runWine(const WineSetup& setup, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workDir) {
    std::filesystem::create_directories(workDir);
    // O_TRUNC empties both files at each run, so they hold only the latest run's output.
    const auto out = workDir / "wine.out", err = workDir / "wine.err";
    std::vector<std::string> command = {"wine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    WineResult result;
    result.exitCode = runCapturing(command, wineEnvironment(setup), out, err);
    result.output = readFile(out);
    result.errors = readFile(err);
    return result;
}

std::string windowsPath(const std::filesystem::path& path) {
    // Relative paths resolve against the current directory first: /tmp/w/v.txt becomes
    // Z:\tmp\w\v.txt.
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return text;
}

} // namespace realloader
