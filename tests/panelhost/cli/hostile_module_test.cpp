// Modules that attack the host, made by writing a few bytes over a built module's update
// routine (run by check, values, render and animate alike): whatever they do, panelhost names
// it, exits 1 and goes on with the other files.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"
#include "patched_module.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace panelhost {
namespace {

using fixtures::code;
using fixtures::le32;

// One hostile case: the bytes written over the start of the update routine, whether they can run
// at any load address, and the fragments that check's output must hold.
struct Hostile {
    const char* what;
    std::vector<uint8_t> body;       // the update routine's new first bytes
    bool positionIndependent;        // runs loaded anywhere, so values can load it
    std::vector<std::string> output; // what check reports
};

// A privileged or I/O instruction at the start of the update routine, then its return.
Hostile privileged(const char* what, std::vector<uint8_t> instruction, const std::string& fault,
                   const std::string& named) {
    // The appended 0xC3 is a return, so the routine ends right after the one instruction under
    // test; the expected output holds only the fault and the instruction's description.
    instruction.push_back(0xC3);
    // Such a body holds no absolute addresses, so it is always marked as able to run loaded
    // anywhere, and values, render and animate get it too.
    return {what,
            std::move(instruction),
            true,
            {"GaugeUpdate: CPU exception: " + fault + " raised by the instruction at", named}};
}

// importTable and dial are addresses taken from a host loaded at the module's preferred base. The
// last three cases embed them as absolute 32-bit operands through le32, so they are marked not
// position independent and are run only by check with --base at that same base.
std::vector<Hostile> hostileModules(uint32_t importTable, uint32_t dial) {
    // This is the FAIL line for bodies that stop the host outright. Those cases also expect
    // "aborted", and the far jump and far call also expect NOT RUN for the rules left after the
    // death.
    const std::string died = "FAIL  behaviour   module runs without killing the host";
    const std::string gp = "general protection (#GP, vector 13)";
    const std::string ud = "invalid opcode (#UD, vector 6)";
    // Order matters: the test of other files takes the first entry, the far jmp, as the module
    // that kills the host. syscall is expected as an invalid opcode, the other privileged
    // instructions as general protection. The three address-based bodies reach a host service
    // through the pointer read at importTable + 4: one after loading 0x12345678 into esp, one in a
    // loop that jumps back until the service-call limit of HostOptions is passed, and one that
    // writes zero into the table itself.
    return {
        {"far jmp through a register",
         {0xFF, 0xE8},
         true,
         {died, "aborted", "while running GaugeUpdate", "NOT RUN"}},
        {"far call through a register",
         {0xFF, 0xD8},
         true,
         {died, "aborted", "while running GaugeUpdate", "NOT RUN"}},
        {"lock cmp", {0xF0, 0x38, 0x00, 0xC3}, true, {died, "aborted", "GaugeUpdate"}},
        {"lock cmpsd", {0xF0, 0xA7, 0xC3}, true, {died, "aborted", "GaugeUpdate"}},
        {"int3",
         {0xCC, 0xC3},
         true,
         {"GaugeUpdate: CPU exception: breakpoint (#BP, vector 3) raised by the instruction at",
          "(cc)"}},
        {"ud2", {0x0F, 0x0B}, true, {"GaugeUpdate: CPU exception: invalid opcode (#UD, vector 6)"}},
        {"div by zero",
         {0x31, 0xC9, 0xF7, 0xF1, 0xC3},
         true,
         {"GaugeUpdate: CPU exception: divide error (#DE, vector 0)", "(f7 f1)"}},
        {"null selector into ss",
         {0x31, 0xC0, 0x8E, 0xD0, 0xC3},
         true,
         {"GaugeUpdate: CPU exception: general protection (#GP, vector 13)", "(8e d0)"}},
        {"hlt", {0xF4, 0xC3}, true, {"GaugeUpdate: hlt: the instruction at"}},
        // A process may not run privileged or I/O instructions: each is the fault it would get.
        privileged("cli", {0xFA}, gp, "(fa): cli, needs I/O privilege"),
        privileged("sti", {0xFB}, gp, "(fb): sti, needs I/O privilege"),
        privileged("mov eax, cr0", {0x0F, 0x20, 0xC0}, gp, "(0f 20 c0): mov eax, cr0, privileged"),
        privileged("clts", {0x0F, 0x06}, gp, "(0f 06): clts, privileged"),
        privileged("wbinvd", {0x0F, 0x09}, gp, "(0f 09): wbinvd, privileged"),
        privileged("in al, 0x80", {0xE4, 0x80}, gp, "(e4 80): in al, 0x80, needs I/O privilege"),
        privileged("out dx, al", {0xEE}, gp, "(ee): out dx, al, needs I/O privilege"),
        privileged("rdmsr", {0x0F, 0x32}, gp, "(0f 32): rdmsr, privileged"),
        privileged("wrmsr", {0x0F, 0x30}, gp, "(0f 30): wrmsr, privileged"),
        privileged("sysenter", {0x0F, 0x34}, gp, "(0f 34): sysenter, a fast system call"),
        privileged("syscall", {0x0F, 0x05}, ud, "(0f 05): syscall, a fast system call"),
        privileged("lgdt", {0x0F, 0x01, 0x10}, gp, "(0f 01 10): lgdt [eax], privileged"),
        privileged("mov eax, dr7", {0x0F, 0x21, 0xF8}, gp, "(0f 21 f8): mov eax, dr7, privileged"),
        {"junk esp at a service call",
         code({{0xA1}, le32(importTable + 4), {0xBC}, le32(0x12345678), {0xFF, 0x60, 0x6C}}),
         false,
         {"GaugeUpdate: reached the host's service at", "stack pointer at 0x12345678"}},
        {"endless element_list_update",
         code({{0x68}, le32(dial), {0xA1}, le32(importTable + 4), {0xFF, 0x50, 0x6C, 0xEB, 0xF1}}),
         false,
         {"GaugeUpdate: made more than " + std::to_string(HostOptions{}.maxServiceCalls) +
          " service calls in one call from the host"}},
        {"write into the services table",
         code({{0xA1}, le32(importTable + 4), {0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC3}}),
         false,
         {"FAIL  behaviour   no host-memory writes", "GaugeUpdate: the instruction at"}},
    };
}

class HostileModule : public ::testing::Test {
protected:
    // Each hostile module gets its own subfolder here, so all of them can keep the module's file
    // name dualtach.gau.
    static std::filesystem::path folder() {
        return fixtures::processFolder() / "panelhost-hostile-test";
    }
    static fixtures::ModuleBuild build() { return fixtures::moduleBuilds({"dualtach"}).at(0); }
    // The preferred base as a hex word, passed to --base so that the absolute operands in the
    // address-based bodies point where they were computed to.
    static std::string base() { return hexWord(fixtures::moduleImage(build()).preferredBase()); }
    // Builds every hostile module afresh on each call, writing case i to hostile-i in the order
    // hostileModules returns them. The probe host is used only to read the import table and dial
    // addresses.
    static std::vector<std::pair<Hostile, std::filesystem::path>> written() {
        const PeImage& image = fixtures::moduleImage(build());
        GaugeHost probe(image, fixtures::atPreferredBase(image));
        std::vector<std::pair<Hostile, std::filesystem::path>> modules;
        int i = 0;
        for (Hostile& hostile : hostileModules(probe.importTable(), probe.dial())) {
            const auto path = folder() / ("hostile-" + std::to_string(i++)) / "dualtach.gau";
            // A copy of the built module with hostile.body as the code of the update routine.
            fixtures::writeFile(path, fixtures::withGaugeRoutine(build(),
                                                                 layout::gaugeHeader::updateRoutine,
                                                                 hostile.body));
            modules.emplace_back(std::move(hostile), path);
        }
        return modules;
    }
};

TEST_F(HostileModule, EachIsReportedAsTheModulesDoingWithExitOne) {
    for (const auto& [hostile, path] : written()) {
        SCOPED_TRACE(hostile.what);
        // check must exit 1 and print every fragment of the case, together with the summary line
        // checked next.
        const Outcome checked = expectPanelhost(
            "check --base " + base() + " \"" + path.string() + "\"", 1, hostile.output);
        EXPECT_NE(checked.output.find("FAILED: "), std::string::npos) << checked.output;
        // None of the emulator library's own error text may reach the user.
        for (const char* raw : {"uc_emu_start", "Unhandled CPU exception", "tcg fatal error"}) {
            EXPECT_EQ(checked.output.find(raw), std::string::npos) << checked.output;
        }
        // Only bodies that run at any base go through the commands that load without --base. Each
        // of these must also exit 1 and name the file and the routine.
        if (hostile.positionIndependent) {
            const Outcome values = expectPanelhost("values \"" + path.string() + "\" --updates 3",
                                                   1, {path.string(), "GaugeUpdate"});
            EXPECT_EQ(values.output.find("uc_emu_start"), std::string::npos) << values.output;
            const auto picture = path.parent_path() / "picture.png";
            // Any picture or animation left by an earlier run is removed first, so the checks that
            // no file exists test this run alone.
            std::filesystem::remove(picture);
            expectPanelhost("render \"" + path.string() + "\" -o \"" + picture.string() + "\"", 1,
                            {path.string(), "GaugeUpdate"});
            EXPECT_FALSE(std::filesystem::exists(picture));
            // An animation whose module dies or faults leaves no file, not even an empty one.
            const auto scenario = path.parent_path() / "scenario.txt";
            // Sets variables 135 and 154 at time 0, the readings the tachometer needs.
            std::ofstream(scenario) << "0 135 16384\n0 154 9600\n";
            const auto animation = path.parent_path() / "animation.gif";
            std::filesystem::remove(animation);
            expectPanelhost("animate \"" + path.string() + "\" --script \"" + scenario.string() +
                                "\" --seconds 1 -o \"" + animation.string() + "\"",
                            1, {path.string(), "GaugeUpdate"});
            EXPECT_FALSE(std::filesystem::exists(animation));
        }
    }
}

// The file around a module that kills its process is checked and reported in full, and every
// rule of the killed one is listed, decided or not run.
TEST_F(HostileModule, OtherFilesOfTheCommandAreCheckedInFull) {
    const auto modules = written();
    const std::string good = build().file.string();
    const std::string bad = modules.front().second.string(); // the far jmp
    // The good module, the killer and the good module again, in one run. Only the exit code is
    // required here; the counts below check the rest.
    const Outcome outcome = expectPanelhost(
        "check --base " + base() + " \"" + good + "\" \"" + bad + "\" \"" + good + "\"", 1, {});
    // Counts every occurrence of text in the output. Stepping on by one from each match also
    // counts matches that overlap.
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = outcome.output.find(text); at != std::string::npos;
             at = outcome.output.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // Both good copies must pass in full. Each report holds 52 rules: 51 kept and 1 not tested.
    EXPECT_EQ(count("PASSED: 51 of 51 rules kept, 1 not tested"), 2u) << outcome.output;
    EXPECT_EQ(count("FAILED: "), 1u) << outcome.output;
    // The killed module's report lists as many rules as a good one's, plus its death.
    EXPECT_EQ(count("  PASS  ") + count("  FAIL  ") + count("  NOT RUN  ") +
                  count("  NOT TESTED  "),
              3u * 52 + 1)
        << outcome.output;
    // Reports follow the order of the arguments, so the first good file is named before the bad
    // one.
    EXPECT_LT(outcome.output.find(good), outcome.output.find(bad));
}

TEST_F(HostileModule, ADllWithoutAGaugeCannotBeLoaded) {
    std::vector<uint8_t> bytes = fixtures::fileBytes(build().file);
    const std::string name = "Linkage";
    // The first occurrence of the name in the file's bytes is taken as the export name and is
    // changed by one letter.
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    *at = 'X'; // the export is now "Xinkage"
    const auto plain = fixtures::writeFile(folder() / "plain" / "plain.dll", bytes);
    // Each command must refuse the file with exit 2, naming the file and the missing export.
    for (const char* command : {"check", "values", "info"}) {
        expectPanelhost(std::string(command) + " \"" + plain.string() + "\"", 2,
                        {plain.string(), "does not export Linkage"});
    }
}

} // namespace
} // namespace panelhost
