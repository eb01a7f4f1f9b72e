// The frame of both modules, as the host sees it: which services each routine calls, with what,
// in what order; how it follows a replaced services table, the dial's loadedImage and the
// header's element list; that it writes nothing of its own; that it runs at any base.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace panelhost {
namespace {

// The dial bitmap our gauges' dial elements name.
constexpr uint32_t DialBitmap = 4096;

using fixtures::ModuleBuild;
using W = ServiceWord;

// Runs every test below once per module build; image() gives the loaded PE image of the build that
// is the current parameter, and each test builds its own GaugeHost from it.
class Lifecycle : public ::testing::TestWithParam<ModuleBuild> {
protected:
    const PeImage& image() const { return fixtures::moduleImage(GetParam()); }
};

// One service call as a routine made it; the defaulted == compares the word and every argument in
// order, so comparing two vectors of Call checks order, count and arguments at once.
struct Call {
    W word;
    std::vector<uint32_t> arguments;
    bool operator==(const Call&) const = default;
};

// Keeps, in recorded order, only the calls attributed to the run's own routine (call.routine equal
// to run.name), so calls recorded under any other routine name do not count against the expected
// list.
std::vector<Call> ownCalls(const RoutineRun& run) {
    std::vector<Call> calls;
    for (const ServiceCall& call : run.calls) {
        if (call.routine == run.name) {
            calls.push_back({call.word, call.arguments});
        }
    }
    return calls;
}

// Builds a failure message: each call as its service name looked up by word, then its arguments in
// hex, each followed by a space, e.g. "name(00000001 ) ".
std::string show(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) {
        text += std::string(describeService(static_cast<uint32_t>(call.word))->name) + "(";
        for (uint32_t a : call.arguments) {
            text += hexWord(a) + " ";
        }
        text += ") ";
    }
    return text;
}

// With no builds listed the Lifecycle suite has no instances and runs nothing, so this plain test
// is where an unset GAUGE_MODULE_DIRS shows up as a failure; it also checks that each listed file
// exists.
TEST(ModuleBuilds, AreConfiguredAndPresent) {
    const auto builds = fixtures::moduleBuilds();
    ASSERT_FALSE(builds.empty()) << "GAUGE_MODULE_DIRS is not set for this test";
    for (const auto& build : builds) {
        EXPECT_TRUE(std::filesystem::exists(build.file)) << build.file;
    }
}

// Runs query through kill three times on one host, once per resource handle: zero, all ones and an
// arbitrary pattern, so install must pass the handle on unchanged, and the second and third passes
// run every routine again after a kill.
TEST_P(Lifecycle, EveryRoutineCallsItsServicesInOrderWithTheirArguments) {
    GaugeHost host(image());
    host.connectServices();
    const uint32_t dial = host.dial();
    const uint32_t header = host.gaugeHeader();

    for (const uint32_t handle : {0u, 0xFFFFFFFFu, 0x00C0FFEEu}) {
        SCOPED_TRACE("resource handle " + hexWord(handle));
        const RoutineRun query = host.query();
        const RoutineRun install = host.install(handle);
        const uint32_t list = host.mouseList();
        // Expected third argument of mouse_list_install: the address of the width field in the
        // dial's loaded record, read after install has run.
        const uint32_t size = host.services().dial().loadedRecord + layout::loadedBitmap::width;
        // The mouse list address goes into the expected argument lists below, so a zero list stops
        // this pass first.
        ASSERT_NE(list, 0u);
        const RoutineRun initialize = host.initialize();
        const RoutineRun update = host.update();
        const RoutineRun generateZero = host.generate(0);
        const RoutineRun generateOnes = host.generate(0xFFFFFFFF);
        const RoutineRun draw = host.draw();
        const RoutineRun kill = host.kill();

        // Each run paired with exactly the calls it must make; generate is tried with 0 and
        // 0xFFFFFFFF to show its argument is forwarded untouched, and kill must unregister the
        // mouse list before it kills the element list.
        const struct {
            const RoutineRun& run;
            std::vector<Call> expected;
        } cases[] = {
            {query, {{W::element_list_query, {dial}}}},
            {install,
             {{W::element_list_install, {dial, handle}},
              {W::mouse_list_install, {list, header, size}},
              {W::mouse_list_register, {list, header}}}},
            {initialize, {{W::element_list_initialize, {dial}}}},
            {update, {{W::element_list_update, {dial}}}},
            {generateZero, {{W::element_list_generate, {dial, 0}}}},
            {generateOnes, {{W::element_list_generate, {dial, 0xFFFFFFFF}}}},
            {draw, {{W::element_list_plot, {dial}}}},
            {kill, {{W::mouse_list_unregister, {list, header}}, {W::element_list_kill, {dial}}}},
        };
        for (const auto& c : cases) {
            // The text after << is built only when the check fails, so problems.front() is read
            // only for a run that is not ok.
            EXPECT_TRUE(c.run.ok()) << c.run.name << ": " << c.run.problems.front();
            EXPECT_EQ(ownCalls(c.run), c.expected)
                << c.run.name << " called " << show(ownCalls(c.run)) << "; expected "
                << show(c.expected);
        }
        // Checked on every pass, since the next pass installs and registers the list again.
        EXPECT_FALSE(host.services().mouse()->registered) << "kill leaves the list registered";
    }
}

// ModuleEntry must return 1 in eax for every reason, unknown ones and 0xFFFFFFFF included, and
// none of these routines may write into the image or call a service.
TEST_P(Lifecycle, ModuleEntryAcceptsEveryReasonAndModuleRoutinesDoNothing) {
    GaugeHost host(image());
    // Snapshot of every mapped byte of the image, compared after all entry, init and deinit runs.
    const auto before = host.cpu().read(host.base(), image().imageSize());
    for (const uint32_t reason : {1u, 2u, 3u, 0u, 4u, 77u, 0xFFFFFFFFu}) {
        const RoutineRun entry = host.moduleEntry(reason);
        EXPECT_TRUE(entry.ok()) << entry.name << ": " << entry.problems.front();
        EXPECT_EQ(entry.result.registers.eax, 1u) << entry.name;
    }
    // Init and deinit in any number and order, before the services table exists.
    for (int i = 0; i < 3; ++i) {
        // Deinit first, then init twice, three rounds over, so unpaired and repeated calls both
        // occur.
        for (RoutineRun run : {host.moduleDeinit(), host.moduleInit(), host.moduleInit()}) {
            EXPECT_TRUE(run.ok()) << run.name << ": " << run.problems.front();
            EXPECT_TRUE(run.calls.empty()) << run.name;
        }
    }
    EXPECT_EQ(host.cpu().read(host.base(), image().imageSize()), before);
    EXPECT_TRUE(host.violations().empty());
}

// The host replaces the table before every routine and after every service call; a module that
// re-reads ImportTable before each call never reaches an old table.
TEST_P(Lifecycle, FollowsATableReplacedBetweenAndWithinRoutines) {
    // Each replacement policy gets a fresh host; the afterService hook records the table address
    // current after every service call.
    for (const TableReplacement replacement :
         {TableReplacement::Never, TableReplacement::BeforeEachRoutine,
          TableReplacement::AfterEveryService}) {
        HostOptions options;
        options.replacement = replacement;
        GaugeHost host(image(), options);
        std::vector<uint32_t> tables;
        host.services().afterService = [&](const ServiceCall&) {
            tables.push_back(host.services().tableAddress());
        };
        // The last run must be ModuleEntry(0); a lifecycle that stopped early ends with another
        // run's name.
        const auto runs = host.runLifecycle(3);
        for (const RoutineRun& run : runs) {
            EXPECT_TRUE(run.ok()) << run.name << ": " << run.problems.front();
        }
        EXPECT_EQ(runs.back().name, "ModuleEntry(0)") << "the lifecycle did not complete";
        EXPECT_TRUE(host.violations().empty()) << host.violations().front().detail;
        for (const RoutineRun& run : runs) {
            for (const ServiceCall& call : run.calls) {
                // staleTable marks a call that came through a table the host had already replaced.
                EXPECT_FALSE(call.staleTable) << call.routine << ": " << call.name;
            }
        }
        // Only under AfterEveryService must each recorded address differ from the one before; at
        // least three are needed because install alone makes three calls.
        if (replacement == TableReplacement::AfterEveryService) {
            // Consecutive calls, GaugeInstall's three included, each came through a new table.
            ASSERT_GE(tables.size(), 3u);
            for (size_t i = 1; i < tables.size(); ++i) {
                EXPECT_NE(tables[i], tables[i - 1]);
            }
        }
    }
}

// loadedImage changes three times: stale before install, pointed at Replacement after
// element_list_install returns, overwritten again after mouse_list_install returns; the module
// must read it between the two services, so the list gets Replacement + 4 and neither stale value.
TEST_P(Lifecycle, InstallHandsOnLoadedImageAsItStandsWhenTheInstallServiceReturns) {
    GaugeHost host(image());
    host.connectServices();
    const uint32_t dial = host.dial();
    const uint32_t loadedImage = dial + layout::staticImage::loadedImage;
    // A record of the host's own, 4 bytes in holding a size, written in place of the one
    // element_list_install wrote, and a value written later that must not reach the list.
    constexpr uint32_t Replacement = hostmemory::Data + 0x3000;
    // Width 302 and height 301 differ so the size check tells the two fields apart.
    host.cpu().writeWord(Replacement + 4, 302);
    host.cpu().writeWord(Replacement + 8, 301);
    host.cpu().writeWord(loadedImage, 0xDEAD0000); // stale before installation
    host.services().afterService = [&](const ServiceCall& call) {
        if (call.word == W::element_list_install) {
            host.cpu().writeWord(loadedImage, Replacement);
        } else if (call.word == W::mouse_list_install) {
            host.cpu().writeWord(loadedImage, 0xDEAD0100);
        }
    };
    const RoutineRun install = host.install(0);
    ASSERT_TRUE(install.ok()) << install.problems.front();
    ASSERT_TRUE(host.services().mouse());
    EXPECT_EQ(host.services().mouse()->sizeAddress, Replacement + 4);
    EXPECT_EQ(host.services().mouse()->size, (PixelPoint{302, 301}));
}

// After install loadedImage must equal the host's loaded record and the list's size address must
// be 4 bytes into it; with bitmap 4096 present the size is 302 by 302, otherwise 0 by 0 with a
// bitmap fault reported.
TEST_P(Lifecycle, InstallHandsTheDialBitmapsSizeToTheMouseList) {
    GaugeHost host(image());
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    const DialState& dial = host.services().dial();
    EXPECT_EQ(host.cpu().readWord(host.dial() + layout::staticImage::loadedImage),
              dial.loadedRecord);
    EXPECT_EQ(host.services().mouse()->sizeAddress, dial.loadedRecord + 4);
    if (image().findResource(recordFormat::BitmapResourceType, DialBitmap)) {
        EXPECT_EQ(host.services().mouse()->size, (PixelPoint{302, 302}));
        // The tooltip covers the whole dial and nothing beyond it.
        const uint32_t tooltip = GetParam().gauge == "dualtach" ? 0xA020 : 0xA021;
        // The centre, both inclusive corners (0,0) and (301,301) give the tooltip; x 302, y -1 and
        // a far point give 0.
        const struct {
            int32_t x, y;
            uint32_t tooltip;
        } points[] = {{151, 151, tooltip}, {0, 0, tooltip}, {301, 301, tooltip},
                      {302, 10, 0},        {10, -1, 0},     {400, 400, 0}};
        for (const auto& p : points) {
            EXPECT_EQ(host.tooltipAt(p.x, p.y), p.tooltip) << "(" << p.x << ", " << p.y << ")";
        }
    } else {
        EXPECT_EQ(host.services().mouse()->size, (PixelPoint{0, 0})) << dial.bitmapFault;
        EXPECT_FALSE(dial.bitmapFault.empty());
    }
}

// Query must read the header's element list at call time: after the header is pointed at the
// host's list, whose first word is OtherElement followed by a zero word, query passes OtherElement
// instead of the dial.
TEST_P(Lifecycle, QueryFollowsTheHeadersElementListAtTheTimeOfTheCall) {
    GaugeHost host(image());
    host.connectServices();
    const uint32_t listField = host.gaugeHeader() + layout::gaugeHeader::elementList;
    // A list of the host's holding another element address.
    constexpr uint32_t OtherList = hostmemory::Data + 0x3100, OtherElement = 0x0BADE1E0;
    host.cpu().writeWord(OtherList, OtherElement);
    host.cpu().writeWord(OtherList + 4, 0);
    const uint32_t dial = host.dial();
    const RoutineRun before = host.query();
    host.cpu().writeWord(listField, OtherList);
    const RoutineRun after = host.query();
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(ownCalls(before), (std::vector<Call>{{W::element_list_query, {dial}}}));
    EXPECT_EQ(ownCalls(after), (std::vector<Call>{{W::element_list_query, {OtherElement}}}));
}

// Only the fields that are the host's change while the host drives the module.
TEST_P(Lifecycle, ModuleWritesNothingIntoItsImage) {
    GaugeHost host(image());
    const auto before = host.cpu().read(host.base(), image().imageSize());
    host.services().setVariable(135, 16384);
    host.services().setVariable(154, 9600);
    host.services().setVariable(152, 30 * 1040);
    const auto runs = host.runLifecycle(4);
    EXPECT_EQ(runs.back().name, "ModuleEntry(0)");
    EXPECT_TRUE(host.violations().empty()) << host.violations().front().detail;

    // The host wrote ImportTable's table address, the dial's loadedImage, the needles' values
    // and lookup_var's records' values; every other byte is as loaded.
    std::set<uint32_t> hostFields = {host.importTable() + layout::importTable::tableAddress,
                                     host.dial() + layout::staticImage::loadedImage};
    for (const ElementRecord& needle : host.needles()) {
        hostFields.insert(needle.variableAddress() + layout::moduleVar::value);
        hostFields.insert(needle.variableAddress() + layout::moduleVar::value + 4);
        hostFields.insert(needle.variableAddress() + layout::moduleVar::previousValue);
        hostFields.insert(needle.variableAddress() + layout::moduleVar::previousValue + 4);
    }
    for (const RoutineRun& run : runs) {
        for (const ServiceCall& call : run.calls) {
            // lookup_var's first argument is the record whose value the host writes.
            if (call.word == W::lookup_var) {
                hostFields.insert(call.arguments[0] + layout::moduleVar::value);
                hostFields.insert(call.arguments[0] + layout::moduleVar::value + 4);
            }
        }
    }
    const auto after = host.cpu().read(host.base(), image().imageSize());
    for (uint32_t offset = 0; offset < after.size(); ++offset) {
        if (!hostFields.contains((host.base() + offset) & ~3u)) {
            ASSERT_EQ(after[offset], before[offset]) << "byte at RVA " << hexWord(offset);
        }
    }
}

// Four bases: the image's preferred one, the default load base and two fixed ones; each needle
// value must come out the same, and the dial's offset from the base must stay the same.
TEST_P(Lifecycle, RunsAtAnyBase) {
    const uint32_t preferred = image().preferredBase();
    std::optional<uint32_t> dialRva;
    for (const uint32_t base : {preferred, defaultLoadBase(image()), 0x00400000u, 0x6EFF0000u}) {
        HostOptions options;
        options.base = base;
        GaugeHost host(image(), options);
        // 16384/16384 × 8000/4 gives 2000 rpm; 20 × 1040 / 1040 gives 20, so the dualtach build
        // shows 2000 and any other build 20.
        host.services().setVariable(152, 20 * 1040);
        host.services().setVariable(187, 20 * 1040);
        host.services().setVariable(135, 16384);
        host.services().setVariable(154, 8000);
        host.services().setVariable(170, 16384);
        host.services().setVariable(189, 8000);
        const auto runs = host.runLifecycle(1);
        for (const RoutineRun& run : runs) {
            EXPECT_TRUE(run.ok()) << hexWord(base) << " " << run.name << ": "
                                  << run.problems.front();
        }
        EXPECT_EQ(runs.back().name, "ModuleEntry(0)") << hexWord(base);
        // Pointers in the records moved with the image.
        EXPECT_EQ(host.dial() - base, dialRva.value_or(host.dial() - base)) << hexWord(base);
        dialRva = host.dial() - base;
        ASSERT_EQ(host.needleViews().size(), 2u);
        for (const NeedleView& needle : host.needleViews()) {
            EXPECT_EQ(needle.value, GetParam().gauge == "dualtach" ? 2000.0 : 20.0)
                << hexWord(base) << ", variable " << needle.variableId;
        }
    }
}

// Each update writes every needle's variable, calls its value routine and turns the needle
// from its lower stop toward the table point of the value, 20 degrees per 1/18 s.
TEST_P(Lifecycle, UpdatePlacesEveryNeedleAtTheTurnRate) {
    HostOptions options;
    options.updateInterval = 1.0 / 18.0;
    GaugeHost host(image(), options);
    // Every needle at its upper stop.
    for (const auto& [variable, value] : std::map<uint32_t, double>{{135, 16384},
                                                                    {154, 4 * 3500},
                                                                    {170, 16384},
                                                                    {189, 4 * 3500},
                                                                    {152, 40 * 1040},
                                                                    {187, 40 * 1040}}) {
        host.services().setVariable(variable, value);
    }
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    std::map<uint32_t, PixelPoint> upperPoint, lowerPoint;
    std::map<uint32_t, PixelPoint> pivot;
    for (const ElementRecord& needle : host.needles()) {
        const auto& table = needle.needle->calibration;
        // A calibration table may run either way; rising decides which end is the upper stop.
        const bool rising = table.back().dialValue > table.front().dialValue;
        upperPoint[needle.address] = (rising ? table.back() : table.front()).point;
        lowerPoint[needle.address] = (rising ? table.front() : table.back()).point;
        pivot[needle.address] = needle.anchor;
    }
    ASSERT_TRUE(host.update().ok());
    ASSERT_EQ(host.needleViews().size(), 2u);
    for (const NeedleView& view : host.needleViews()) {
        const double start = bearing(pivot[view.address], lowerPoint[view.address]);
        const double target = bearing(pivot[view.address], upperPoint[view.address]);
        // direction must reach the target at once, while shown has turned exactly 20 degrees from
        // the lower stop and toward the target.
        EXPECT_NEAR(view.direction, target, 1e-9) << "variable " << view.variableId;
        EXPECT_NEAR(std::fabs(turnBetween(start, view.shown)), 20.0, 1e-9)
            << "variable " << view.variableId;
        EXPECT_LT(std::fabs(turnBetween(view.shown, target)), std::fabs(turnBetween(start, target)))
            << "variable " << view.variableId << " turned away from its value";
    }
    // Ten more updates, eleven in all, allow up to 220 degrees; the test expects every needle to
    // have reached its direction by then.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(host.update().ok());
    }
    for (const NeedleView& view : host.needleViews()) {
        EXPECT_NEAR(view.shown, view.direction, 1e-9) << "variable " << view.variableId;
    }
}

// One instance of each Lifecycle test per build from moduleBuilds, named by buildName.
INSTANTIATE_TEST_SUITE_P(Modules, Lifecycle, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
