// The child process module code runs in: how it ended, what it handed back and where it was.
#include "isolation/isolation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace panelhost {
namespace {

TEST(Isolation, TheChildsExitCodeAndMessagesComeBack) {
    const ChildEnd end = runIsolated([](const ChildChannel& channel) {
        channel.send("first ");
        channel.send(std::string(200'000, 'x')); // more than a pipe holds at once
        return 7;
    });
    EXPECT_TRUE(end.clean());
    EXPECT_EQ(end.exitCode, 7);
    EXPECT_EQ(end.messages.size(), 6u + 200'000u);
    EXPECT_EQ(end.messages.substr(0, 6), "first ");
}

// A death names the signal, and the routine and addresses that the child's emulator left in
// the shared trace.
TEST(Isolation, AnAbortIsReportedWithWhereTheModuleWas) {
    const ChildEnd end = runIsolated([](const ChildChannel&) -> int {
        Emulator cpu;
        ExecutionTrace* trace = cpu.trace();
        std::snprintf(trace->routine, sizeof trace->routine, "GaugeDraw");
        trace->routineAddress = 0x10001000;
        trace->lastInstruction = 0x10001004;
        std::abort();
    });
    EXPECT_FALSE(end.clean());
    EXPECT_EQ(end.signal, SIGABRT);
    const std::string text = end.describe({});
    for (const char* fragment : {"SIGABRT", "GaugeDraw", "0x10001000", "0x10001004"}) {
        EXPECT_NE(text.find(fragment), std::string::npos) << text;
    }
}

TEST(Isolation, LimitsOnMemoryAndCpuTimeEndTheChild) {
    ChildLimits limits;
    limits.addressSpaceBytes = uint64_t{256} << 20;
    limits.cpuSeconds = 1;
    const ChildEnd memory = runIsolated(
        [](const ChildChannel&) {
            // Called, not a new-expression: the compiler may not leave the allocation out.
            void* hog = ::operator new (size_t{1} << 30);
            ::operator delete(hog);
            return 0;
        },
        limits);
    EXPECT_TRUE(memory.outOfMemory);
    EXPECT_NE(memory.describe(limits).find("ran out of memory (the limit is 256 MiB"),
              std::string::npos)
        << memory.describe(limits);

    const ChildEnd time = runIsolated(
        [](const ChildChannel&) {
            for (volatile uint64_t i = 0;; i = i + 1) {
            }
            return 0;
        },
        limits);
    EXPECT_FALSE(time.exited);
    EXPECT_TRUE(time.signal == SIGXCPU || time.signal == SIGKILL) << time.signal;
    EXPECT_NE(time.describe(limits).find("after 1 s of CPU time"), std::string::npos)
        << time.describe(limits);
}

} // namespace
} // namespace panelhost
