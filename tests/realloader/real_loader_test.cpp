// The real-loader tier: each built module loaded by a real Windows loader (Wine's) and run on
// the real CPU by gauge-driver.exe, a host of our own. The driver checks the loader's and the
// lifecycle's side; here the same value-routine inputs go through panelhost's emulator and
// through the real CPU, and the two must agree bit for bit with each other and with the
// gauge's steps. Where this machine cannot run 32-bit code the tier says so and passes.
#include "gauge/gauge_description.h"
#include "gauge_oracle.h"
#include "host/gauge_host.h"
#include "module_builds.h"
#include "wine_run.h"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

realloader::WineSetup wineSetup() {
    return {REALLOADER_WINE_PREFIX, REALLOADER_PROBE_SCRIPT, REALLOADER_DRIVER};
}

// Random bit patterns a needle and host FPU state, besides the special values.
constexpr int RandomInputs = 2000;

// What the host may have left in the FPU's control registers and x87 exception flags when it
// calls a value routine.
struct FpuState {
    uint16_t controlWord = 0x027F; // x87: exception masks, precision and rounding fields
    uint32_t mxcsr = 0x1F80;       // exceptions masked, rounding, flush-to-zero, denormals-are-zero
    uint16_t statusFlags = 0;      // x87 sticky exception flags, each masked by the control word
};

// x87 precision 24, 53 and 64 bits crossed with its four rounding modes (MXCSR at its default),
// then every MXCSR rounding mode crossed with flush-to-zero and denormals-are-zero (x87 at 64
// bits, round to nearest, as fninit leaves it), then hosts that unmask x87 exceptions or hold
// flags of their own: a flag the routine leaves set that the host unmasks traps at the host's
// next x87 instruction (the driver sees it), and the host's own flags must survive the call.
std::vector<FpuState> hostFpuStates() {
    std::vector<FpuState> states;
    for (const uint16_t precision : {0, 2, 3}) {
        for (const uint16_t rounding : {0, 1, 2, 3}) {
            states.push_back({static_cast<uint16_t>(0x007F | precision << 8 | rounding << 10)});
        }
    }
    for (const uint32_t rounding : {0, 1, 2, 3}) {
        for (const uint32_t flushToZero : {0u, 0x8000u}) {
            for (const uint32_t denormalsAreZero : {0u, 0x0040u}) {
                const uint32_t mxcsr = 0x1F80 | rounding << 13 | flushToZero | denormalsAreZero;
                if (mxcsr != 0x1F80) {
                    states.push_back({0x037F, mxcsr});
                }
            }
        }
    }
    // Invalid, zero-divide and overflow unmasked, as run-time libraries set it (0x1332, which
    // the CPU keeps with its reserved bit 6 set); the host's own inexact, or inexact, underflow
    // and denormal flags set.
    states.push_back({0x1372, 0x1F80, 0x0020});
    states.push_back({0x0372, 0x1F80, 0x0032});
    // Every exception unmasked: at 53 bits rounding to nearest, at 24 bits rounding toward 0.
    states.push_back({0x0240, 0x1F80, 0});
    states.push_back({0x0C40, 0x1F80, 0});
    // Every exception masked, every flag of the host's own set.
    states.push_back({0x037F, 0x1F80, 0x003F});
    return states;
}

struct Vector {
    uint32_t variable = 0;
    FpuState state;
    uint64_t raw = 0, scaler = 0;

    std::string line() const {
        char text[96];
        std::snprintf(text, sizeof text, "%u %04x %04x %08x %016" PRIx64 " %016" PRIx64, variable,
                      state.controlWord, state.statusFlags, state.mxcsr, raw, scaler);
        return text;
    }
};

// One line of the driver's results.
struct RealResult {
    std::string pass;
    Vector vector;
    Float80 st0;
    uint32_t removed = 0, depth = 0;
    std::string lookups;
};

std::string hex(const Float80& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%016" PRIx64, value.signExponent, value.significand);
    return text;
}

// The gauge's steps: for our two gauges the published ones (the oracle), for a gauge of another
// name (an example built from its description alone) the steps its description gives, as
// panelhost's check holds it to them.
struct GaugeSteps {
    const GaugeDescription* description = nullptr; // null: the oracle's gauges

    uint32_t scalerOf(uint32_t variable) const {
        if (!description) {
            return oracle::scalerOf.at(variable);
        }
        const GaugeNeedle* needle = description->needleFor(variable);
        return needle && needle->scaler ? *needle->scaler : 0;
    }
    double expected(uint32_t variable, double raw, double scaler) const {
        return description ? description->value.apply(raw, scaler)
                           : oracle::expected(variable, raw, scaler);
    }
    std::vector<oracle::Input> inputs(uint32_t variable) const {
        if (!description) {
            return oracle::isTachometerNeedle(variable)
                       ? oracle::tachometerInputs(RandomInputs, variable)
                       : oracle::manifoldInputs(RandomInputs, variable);
        }
        // Around both stops with a scaler that makes the factor 1, every special value as the
        // reading and as the scaler, and random readings and bit patterns.
        const ValueSteps& v = description->value;
        const double unitScaler = v.scalerDivisor.value_or(1);
        std::vector<oracle::Input> inputs;
        for (const double raw : oracle::aroundStops(v.rawDivisor, v.lowerStop, v.upperStop)) {
            inputs.push_back({raw, unitScaler});
        }
        const std::vector<double> specials = oracle::specialValues();
        for (const double raw : specials) {
            inputs.push_back({raw, unitScaler});
            if (v.scalerDivisor) {
                for (const double scaler : specials) {
                    inputs.push_back({raw, scaler});
                }
            }
        }
        // Subnormal quotients and products that come out wrong when rounded twice. A quotient
        // of at least 2^-1026 meets a scaler of 2^1023 too, which carries it to at least 1/8
        // times that scaler's quotient, between the stops of a gauge that lets it through.
        for (const double raw : oracle::readingsRoundedTwice(v.rawDivisor, 8, variable)) {
            inputs.push_back({raw, unitScaler});
            if (v.scalerDivisor) {
                inputs.push_back({raw, 0x1p1023});
            }
        }
        if (v.scalerDivisor) {
            for (const oracle::Input& in :
                 oracle::productsRoundedTwice(v.rawDivisor, *v.scalerDivisor, 8, variable)) {
                inputs.push_back(in);
            }
        }
        std::mt19937_64 random(variable);
        std::uniform_real_distribution<double> raw(v.rawDivisor * (v.lowerStop - 10),
                                                   v.rawDivisor * (v.upperStop + 10));
        for (int i = 0; i < RandomInputs; ++i) {
            inputs.push_back(
                i % 2 == 0 ? oracle::Input{raw(random), unitScaler}
                           : oracle::Input{oracle::fromBits(random()), oracle::fromBits(random())});
        }
        return inputs;
    }
};

GaugeSteps stepsOf(const ModuleBuild& build) {
    if (build.gauge == "dualtach" || build.gauge == "dualpres") {
        return {};
    }
    // The examples' folder, or the folder REALLOADER_DESCRIPTIONS names (a test fixture's).
    const char* folder = std::getenv("REALLOADER_DESCRIPTIONS");
    static const GaugeCatalogue examples =
        GaugeCatalogue::fromFolder(folder ? folder : REALLOADER_EXAMPLES_DIR);
    const GaugeDescription* description = examples.find(build.gauge);
    if (!description) {
        throw std::runtime_error("no description of " + build.gauge + " in " +
                                 examples.folder().string());
    }
    return {description};
}

std::vector<Vector> vectorsFor(const GaugeSteps& steps, const std::vector<uint32_t>& variables) {
    std::vector<Vector> vectors;
    for (const uint32_t variable : variables) {
        const auto inputs = steps.inputs(variable);
        for (const FpuState& state : hostFpuStates()) {
            for (const oracle::Input& in : inputs) {
                vectors.push_back({variable, state, std::bit_cast<uint64_t>(in.raw),
                                   std::bit_cast<uint64_t>(in.scaler)});
            }
        }
    }
    return vectors;
}

// "preferred 135 027f 0000 00001f80 40d0... 40a2... 4009:9600000000000000 4 1 154"
std::optional<RealResult> parseResult(const std::string& line) {
    std::istringstream in(line);
    RealResult result;
    std::string controlWord, statusFlags, mxcsr, raw, scaler, st0;
    in >> result.pass >> result.vector.variable >> controlWord >> statusFlags >> mxcsr >> raw >>
        scaler >> st0 >> result.removed >> result.depth >> result.lookups;
    if (!in || st0.size() != 21 || st0[4] != ':') {
        return std::nullopt;
    }
    try {
        result.vector.state.controlWord =
            static_cast<uint16_t>(std::stoul(controlWord, nullptr, 16));
        result.vector.state.statusFlags =
            static_cast<uint16_t>(std::stoul(statusFlags, nullptr, 16));
        result.vector.state.mxcsr = static_cast<uint32_t>(std::stoul(mxcsr, nullptr, 16));
        result.vector.raw = std::stoull(raw, nullptr, 16);
        result.vector.scaler = std::stoull(scaler, nullptr, 16);
        result.st0.signExponent = static_cast<uint16_t>(std::stoul(st0.substr(0, 4), nullptr, 16));
        result.st0.significand = std::stoull(st0.substr(5), nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return result;
}

// The driver's run over one module: its report and the value-routine results it wrote.
struct DriverRun {
    std::vector<Vector> vectors;
    realloader::WineResult wine;
    std::vector<std::string> badLines;
    std::vector<RealResult> results;
};

const DriverRun& driverRun(const ModuleBuild& build) {
    static std::map<std::string, DriverRun> runs;
    if (const auto found = runs.find(build.label()); found != runs.end()) {
        return found->second;
    }
    DriverRun& run = runs[build.label()];
    GaugeHost host(fixtures::moduleImage(build));
    std::vector<uint32_t> variables;
    for (const ElementRecord& needle : host.needles()) {
        variables.push_back(needle.needle->variableId);
    }
    run.vectors = vectorsFor(stepsOf(build), variables);

    const std::filesystem::path work = std::filesystem::path(REALLOADER_WORK_DIR) / build.label();
    std::filesystem::create_directories(work);
    {
        std::ofstream out(work / "vectors.txt");
        out << "# variable, x87 control word and exception flags, MXCSR, raw and scaler as IEEE "
               "double bits\n";
        for (const Vector& vector : run.vectors) {
            out << vector.line() << "\n";
        }
    }
    std::filesystem::remove(work / "results.txt");
    run.wine = realloader::runWine(wineSetup(),
                                   {realloader::windowsPath(wineSetup().driver),
                                    realloader::windowsPath(build.file),
                                    realloader::windowsPath(work / "vectors.txt"),
                                    realloader::windowsPath(work / "results.txt")},
                                   work);
    std::ifstream in(work / "results.txt");
    for (std::string line; std::getline(in, line);) {
        if (const auto result = parseResult(line)) {
            run.results.push_back(*result);
        } else {
            run.badLines.push_back(line);
        }
    }
    return run;
}

class RealLoader : public ::testing::TestWithParam<ModuleBuild> {};

TEST_P(RealLoader, DriverFindsEveryLoaderAndLifecycleCheckKept) {
    const DriverRun& run = driverRun(GetParam());
    std::cout << "[ driver   ] " << GetParam().label() << ": "
              << run.wine.output.substr(run.wine.output.rfind("driver:") == std::string::npos
                                            ? run.wine.output.size()
                                            : run.wine.output.rfind("driver:"));
    EXPECT_EQ(run.wine.exitCode, 0) << run.wine.output << run.wine.errors;
    EXPECT_NE(run.wine.output.find(", 0 failed"), std::string::npos) << run.wine.output;
    // Both loads ran: at the preferred base and relocated.
    EXPECT_NE(run.wine.output.find("preferred"), std::string::npos);
    EXPECT_NE(run.wine.output.find("relocated"), std::string::npos);
}

TEST_P(RealLoader, ValueRoutinesAgreeBitForBitWithTheEmulatorAndTheGaugeSteps) {
    const DriverRun& run = driverRun(GetParam());
    ASSERT_TRUE(run.badLines.empty()) << "unreadable result line: " << run.badLines.front();
    ASSERT_EQ(run.results.size(), 2 * run.vectors.size())
        << "one result a vector for each of the two loads\n"
        << run.wine.errors;

    GaugeHost host(fixtures::moduleImage(GetParam()));
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    std::map<uint32_t, ElementRecord> needles;
    for (const ElementRecord& needle : host.needles()) {
        needles.emplace(needle.needle->variableId, needle);
    }

    const GaugeSteps gaugeSteps = stepsOf(GetParam());
    // The emulator runs each input under the state's whole x87 control word (precision,
    // rounding and exception masks), MXCSR at its default: the routine's result may depend on no
    // part of the host's FPU state, so the real CPU under every state must give what the
    // emulator gives there. Under the control words that unmask exceptions the emulator raises
    // them as the processor does, so a routine that returns on the real CPU must return in the
    // emulator too. Each input is emulated once a control word.
    std::map<std::tuple<uint32_t, uint16_t, uint64_t, uint64_t>, Float80> emulatedResults;
    int mismatches = 0;
    for (size_t i = 0; i < run.results.size(); ++i) {
        const RealResult& real = run.results[i];
        const Vector& vector = run.vectors[i % run.vectors.size()];
        const std::string where = real.pass + " " + vector.line();
        ASSERT_EQ(real.pass, i < run.vectors.size() ? "preferred" : "relocated") << where;
        ASSERT_EQ(real.vector.line(), vector.line()) << "results out of order at " << where;

        const double raw = std::bit_cast<double>(vector.raw);
        const double scaler = std::bit_cast<double>(vector.scaler);
        const uint32_t scalerVariable = gaugeSteps.scalerOf(vector.variable);
        auto [emulated, firstTime] = emulatedResults.try_emplace(
            std::tuple{vector.variable, vector.state.controlWord, vector.raw, vector.scaler});
        if (firstTime) {
            if (scalerVariable != 0) {
                host.services().setVariable(scalerVariable, scaler);
            }
            host.setFpuState(vector.state.controlWord, DefaultMxcsr);
            const ValueReading reading = host.readNeedle(needles.at(vector.variable), raw);
            ASSERT_TRUE(reading.run.ok()) << where << ": " << reading.run.problems.front();
            emulated->second = reading.run.result.st0;
        }

        const double expected = gaugeSteps.expected(vector.variable, raw, scaler);
        const std::optional<double> realValue = real.st0.exactDouble();
        const bool agree = real.st0.signExponent == emulated->second.signExponent &&
                           real.st0.significand == emulated->second.significand;
        const bool steps =
            realValue && std::bit_cast<uint64_t>(*realValue) == std::bit_cast<uint64_t>(expected);
        const std::string lookups = scalerVariable ? std::to_string(scalerVariable) : "-";
        if (!agree || !steps || real.removed != 4 || real.depth != 1 || real.lookups != lookups) {
            ADD_FAILURE() << where << ": real CPU ST0 " << hex(real.st0) << ", emulator "
                          << hex(emulated->second) << ", the steps give " << expected
                          << "; removed " << real.removed << " bytes, x87 depth " << real.depth
                          << ", lookup_var asked for " << real.lookups << " (expected " << lookups
                          << ")";
            ASSERT_LT(++mismatches, 10) << "stopping after 10 mismatches";
        }
    }
    std::cout << "[ vectors  ] " << GetParam().label() << ": " << run.vectors.size()
              << " vectors a load over " << needles.size() << " needles and "
              << hostFpuStates().size() << " host FPU states, agreeing bit for bit at both bases\n";
}

// Our two gauges, or the gauges REALLOADER_GAUGES names (comma-separated), such as an example
// built from its description alone.
std::vector<ModuleBuild> realLoaderBuilds() {
    const char* named = std::getenv("REALLOADER_GAUGES");
    if (!named) {
        return fixtures::moduleBuilds();
    }
    std::vector<std::string> gauges;
    std::stringstream list(named);
    for (std::string gauge; std::getline(list, gauge, ',');) {
        gauges.push_back(gauge);
    }
    return fixtures::moduleBuilds(gauges);
}

INSTANTIATE_TEST_SUITE_P(Modules, RealLoader, ::testing::ValuesIn(realLoaderBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost

int main(int argc, char** argv) {
    const realloader::WineSetup setup = panelhost::wineSetup();
    if (const auto reason = realloader::unavailableBecause(setup)) {
        std::cout << "real-loader tier skipped: " << *reason << "\n";
        return 0;
    }
    if (const auto missing = realloader::missingPrerequisite(setup)) {
        std::cerr << "real-loader tier: " << *missing << "\n";
        return 1;
    }
    if (argc == 2 && std::string(argv[1]) == "--prepare-prefix") {
        // The first start of Wine creates its prefix (about 15 s): once, before the modules run.
        const auto boot = realloader::runWine(setup, {"wineboot", "--init"},
                                              std::filesystem::path(REALLOADER_WORK_DIR));
        std::cout << "Wine prefix " << setup.prefix.string() << ": wineboot exit " << boot.exitCode
                  << "\n";
        return boot.exitCode == 0 ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
