// A gauge routine that runs away, for the command-line tests: a module's file bytes with the first
// instruction of its draw routine turned into `jmp $`.
#pragma once

#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace panelhost::fixtures {

inline std::vector<uint8_t> withLoopingDraw(const ModuleBuild& build) {
    const PeImage& image = moduleImage(build);
    HostOptions options;
    options.base = image.preferredBase();
    GaugeHost probe(image, options);
    const uint32_t draw =
        probe.cpu().readWord(probe.gaugeHeader() + layout::gaugeHeader::drawRoutine);
    std::ifstream in(build.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    const uint32_t offset = image.fileOffsetOf(draw - image.preferredBase()).value();
    bytes.at(offset) = 0xEB; // jmp $
    bytes.at(offset + 1) = 0xFE;
    return bytes;
}

} // namespace panelhost::fixtures
