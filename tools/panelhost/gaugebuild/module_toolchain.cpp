/*
 * Builds a gauge module with the GNU cross toolchain so that it matches the CMake module build.
 * ModuleKit::find locates the frame sources, the needle bitmap and the linker script, and
 * requireToolchain checks that both programs are on PATH. compileAndLink then writes the generated
 * sources and gauge_bitmaps.rc into a work folder and compiles every source at once through
 * runAll. It links the result with the export list and then copies it to its final path through a
 * ".partial" file and a rename. Every child process goes through start and wait, and any failure
 * is thrown as a BuildError.
 */
#include "gaugebuild/module_toolchain.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

// posix_spawnp takes the environment explicitly, and this passes on the current one unchanged.
extern char** environ;

namespace panelhost::gaugebuild {

namespace fs = std::filesystem;

namespace {

// What the CMake module build (cmake/GaugeModule.cmake, GNU branch, MinSizeRel) gives the
// compiler and the linker, in its order; a module built here must be the one built there.
const std::vector<std::string> CompileFlags = {"-Os",
                                               "-DNDEBUG",
                                               "-Wall",
                                               "-Wextra",
                                               "-Wpedantic",
                                               "-Werror",
                                               "-Os",
                                               "-fomit-frame-pointer",
                                               "-mno-accumulate-outgoing-args",
                                               "-mno-stack-arg-probe",
                                               "-ffreestanding",
                                               "-fno-exceptions",
                                               "-fno-rtti",
                                               "-fno-asynchronous-unwind-tables",
                                               "-fno-unwind-tables",
                                               "-fno-ident",
                                               "-fno-stack-protector",
                                               "-fno-threadsafe-statics",
                                               "-fno-ipa-icf",
                                               "-falign-functions=1",
                                               "-falign-jumps=1",
                                               "-falign-loops=1",
                                               "-march=pentiumpro",
                                               "-mno-mmx",
                                               "-mno-sse",
                                               "-mfpmath=387",
                                               "-std=c++20"};

// This is a function rather than a constant because the linker script's path depends on where the
// kit was found. The fixed image base and the suppressed timestamp keep the same inputs linking to
// the same bytes.
std::vector<std::string> linkFlags(const ModuleKit& kit) {
    return {"-Os",
            "-DNDEBUG",
            "-nostdlib",
            "-Wl,--entry,_ModuleEntry@12",
            "-Wl,--fatal-warnings",
            "-Wl,--no-insert-timestamp",
            "-Wl,--dynamicbase",
            "-Wl,--image-base,0x10000000",
            "-Wl,--disable-auto-import",
            "-Wl,--strip-all",
            "-Wl,-T," + kit.linkerScript.string()};
}

// The program folder's package tree, where an installed or unpacked package keeps the kit.
std::optional<fs::path> installedKit() {
    // /proc/self/exe names the running program on Linux. Where it cannot be read, this returns
    // nothing and find falls back to the checkout.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    // The program sits in a bin folder, so the kit lies two levels up, under
    // share/panelhost/module.
    const fs::path kit = program.parent_path().parent_path() / "share/panelhost/module";
    // With the error_code overload, a failure to check counts as "not installed" instead of
    // throwing.
    if (fs::exists(kit / "frame/gauge_definition.h", error)) {
        return kit;
    }
    return std::nullopt;
}

// Pairs a child's pid with the label that a failure message names it by.
struct Running {
    pid_t pid;
    std::string what;
};

// The argv entries point into `arguments`' strings, which outlive the spawn. posix_spawnp searches
// PATH for argv[0] and returns an error number instead of setting errno, hence strerror(status).
pid_t start(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int status = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (status != 0) {
        throw BuildError(arguments[0] + ": cannot be started: " + std::strerror(status));
    }
    return pid;
}

// Retries after a signal interrupts waitpid; any other waitpid failure gives -1. A child killed by
// a signal gives 128 plus its number, as shells report it: SIGKILL (9) gives 137.
int wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs the commands at once and waits for all; names the first that failed.
void runAll(const std::vector<std::pair<std::string, std::vector<std::string>>>& commands) {
    // Once one start fails, no further commands are started, but those already running are still
    // waited for, so none is left unreaped. A start failure outranks exit codes; otherwise the
    // message names the first failing command in list order, not the first to finish.
    std::vector<Running> running;
    std::string failed;
    for (const auto& [what, arguments] : commands) {
        try {
            running.push_back({start(arguments), what});
        } catch (const BuildError& error) {
            failed = error.what();
            break;
        }
    }
    for (const Running& r : running) {
        const int status = wait(r.pid);
        if (status != 0 && failed.empty()) {
            failed = r.what + " failed (exit " + std::to_string(status) + ")";
        }
    }
    if (!failed.empty()) {
        throw BuildError(failed);
    }
}

} // namespace

// In the order the link takes them.
std::vector<fs::path> ModuleKit::frameSources() const {
    return {includeRoot / "frame/lifecycle.cpp", includeRoot / "frame/linkage.cpp",
            includeRoot / "frame/module_entry.cpp"};
}

// An installed kit wins over the checkout compiled in as PANELHOST_SOURCE_DIR. The two trees keep
// the linker script in different places.
ModuleKit ModuleKit::find() {
    if (const auto kit = installedKit()) {
        return {*kit, *kit / "frame/needle.bmp", *kit / "gnu-module.ld"};
    }
    const fs::path checkout = PANELHOST_SOURCE_DIR;
    std::error_code error;
    if (fs::exists(checkout / "frame/gauge_definition.h", error)) {
        return {checkout, checkout / "frame/needle.bmp", checkout / "cmake/gnu-module.ld"};
    }
    throw BuildError("the module frame is missing: neither ../share/panelhost/module/ beside the "
                     "program nor the checkout " +
                     checkout.string() + " holds frame/gauge_definition.h (reinstall panelhost)");
}

// Splits PATH at ':' and takes an empty entry as the current folder. For example, PATH "/usr/bin:"
// tries /usr/bin/prog, then ./prog. An unset PATH tries only ./prog, since `at <= size` still
// visits the one empty entry.
std::optional<fs::path> findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t at = 0;
    while (at <= folders.size()) {
        const size_t end = std::min(folders.find(':', at), folders.size());
        const fs::path candidate =
            fs::path(end == at ? "." : folders.substr(at, end - at)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Checks both tools before any work, so a missing one is reported with the package to install
// rather than as a failed spawn.
void requireToolchain() {
    for (const char* program : {CrossCompiler, ResourceCompiler}) {
        if (!findOnPath(program)) {
            throw BuildError(std::string(program) +
                             " is not installed: the module is built with the GNU cross "
                             "toolchain; install it with 'apt-get install " +
                             CrossToolchainPackage + "'");
        }
    }
}

// Returns the child's status as wait computes it; only a failure to start throws.
int runProgram(const std::vector<std::string>& arguments) {
    return wait(start(arguments));
}

void compileAndLink(const std::string& gauge, const ModuleSources& sources, const fs::path& dial,
                    const ModuleKit& kit, const fs::path& work, const fs::path& output,
                    const std::function<void(const std::string&)>& step) {
    const fs::path sourceDir = work / "sources";
    const fs::path objectDir = work / "objects";
    // writeSources leaves unchanged files untouched, so their timestamps stay as they were.
    writeSources(sources, sourceDir);
    std::error_code error;
    fs::create_directories(objectDir, error);
    if (error) {
        throw BuildError(objectDir.string() + ": cannot be made: " + error.message());
    }
    // The resources take the bitmaps from a file of their own, as the CMake build's do.
    writeIfChanged(sourceDir / "gauge_bitmaps.rc", bitmapLines(dial, kit.needleBitmap));

    // Objects in the order the CMake build links them: the frame's, then the gauge's.
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
    std::vector<std::string> objects;
    // The gauge's own sources get NAME_EXPORTS, as CMake defines for a shared library target; the
    // frame sources do not.
    const std::string exportsDefine = "-D" + gauge + "_EXPORTS";
    for (const fs::path& source : kit.frameSources()) {
        // The object keeps the source's whole file name, for example lifecycle.cpp.obj.
        const fs::path object = objectDir / (source.filename().string() + ".obj");
        std::vector<std::string> command = {CrossCompiler};
        command.insert(command.end(), CompileFlags.begin(), CompileFlags.end());
        command.insert(command.end(), {"-o", object.string(), "-c", source.string()});
        commands.emplace_back(CrossCompiler + (" " + source.filename().string()), command);
        objects.push_back(object.string());
    }
    for (const std::string& name : sources.compiled()) {
        const fs::path source = sourceDir / name;
        const fs::path object = objectDir / (name + (name.ends_with(".rc") ? ".res" : ".obj"));
        std::vector<std::string> command;
        if (name.ends_with(".rc")) {
            // windres writes a COFF object, which the link takes like the compiled objects.
            command = {ResourceCompiler,
                       "-O",
                       "coff",
                       exportsDefine,
                       "-I",
                       sourceDir.string(),
                       "-I",
                       kit.includeRoot.string(),
                       source.string(),
                       object.string()};
            commands.emplace_back(std::string(ResourceCompiler) + " " + name, command);
        } else {
            command = {CrossCompiler, exportsDefine, "-I" + sourceDir.string(),
                       "-I" + kit.includeRoot.string()};
            command.insert(command.end(), CompileFlags.begin(), CompileFlags.end());
            command.insert(command.end(), {"-o", object.string(), "-c", source.string()});
            commands.emplace_back(std::string(CrossCompiler) + " " + name, command);
        }
        objects.push_back(object.string());
    }
    step("compiling " + std::to_string(commands.size()) + " sources (" + CrossCompiler + ", " +
         ResourceCompiler + ") with the frame in " + kit.includeRoot.string());
    // Throws before the link if any compile failed.
    runAll(commands);

    // Linked beside the sources, then put in place whole: a failed link leaves an earlier
    // module as it was.
    const fs::path linked = work / (gauge + ".gau");
    // The link runs as a single command through runAll, so its failure reads like a compile
    // failure.
    std::vector<std::string> link = {CrossCompiler};
    const std::vector<std::string> flags = linkFlags(kit);
    link.insert(link.end(), flags.begin(), flags.end());
    // The import library goes into the work folder, where nothing else uses it.
    link.insert(link.end(), {(sourceDir / sources.exports()).string(), "-shared", "-o",
                             linked.string(), "-Wl,--out-implib," + (work / "import.a").string(),
                             "-Wl,--major-image-version,0,--minor-image-version,0"});
    // The objects follow the flags, with the frame's first and then the gauge's, as they were
    // collected.
    link.insert(link.end(), objects.begin(), objects.end());
    step("linking " + output.string());
    runAll({{"the link (" + std::string(CrossCompiler) + ")", link}});

    // A rename within one folder replaces `output` in one step, so readers see either the old
    // module or the new one, never a half-copied file.
    const fs::path partial = output.string() + ".partial";
    fs::copy_file(linked, partial, fs::copy_options::overwrite_existing, error);
    if (!error) {
        fs::rename(partial, output, error);
    }
    // The error covers both the copy and the rename; the partial file is removed either way.
    if (error) {
        fs::remove(partial);
        throw BuildError(output.string() + ": cannot be written: " + error.message());
    }
}

} // namespace panelhost::gaugebuild
