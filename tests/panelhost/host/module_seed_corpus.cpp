// Writes the module fuzzer's seed corpus: each given module, and copies whose update routine
// starts with an instruction that stops the host (int3, ud2, a divide by zero, a bad segment
// load, hlt, an endless loop) or aborts the emulator library (which the fuzzer must skip).
// Usage: module_seed_corpus OUTPUT_DIR MODULE.gau...

#include "host/gauge_host.h"
#include "host/layout.h"
#include "image/pe_image.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace fs = std::filesystem;
using namespace panelhost;

namespace {

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: module_seed_corpus OUTPUT_DIR MODULE.gau...\n";
        return 2;
    }
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir);
    const struct {
        const char* name;
        std::vector<uint8_t> body;
    } bodies[] = {
        {"int3", {0xCC, 0xC3}},
        {"ud2", {0x0F, 0x0B}},
        {"div0", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}},
        {"ss", {0x31, 0xC0, 0x8E, 0xD0, 0xC3}},
        {"hlt", {0xF4, 0xC3}},
        {"loop", {0xEB, 0xFE}},
        {"farjmp", {0xFF, 0xE8}},
        {"farcall", {0xFF, 0xD8}},
        {"lockcmp", {0xF0, 0x38, 0x00, 0xC3}},
        {"lockcmpsd", {0xF0, 0xA7, 0xC3}},
    };
    for (int i = 2; i < argc; ++i) {
        const fs::path module = argv[i];
        std::ifstream in(module, std::ios::binary);
        const std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
        if (original.empty()) {
            std::cerr << "missing module " << module << "\n";
            return 1;
        }
        const std::string stem = std::to_string(i - 1) + "-" + module.stem().string();
        write(dir / (stem + ".gau"), original);
        const PeImage image = PeImage::fromBytes(original, module.string());
        HostOptions options;
        options.base = image.preferredBase();
        GaugeHost probe(image, options);
        const uint32_t update =
            probe.cpu().readWord(probe.gaugeHeader() + layout::gaugeHeader::updateRoutine);
        const uint32_t offset = image.fileOffsetOf(update - image.preferredBase()).value();
        for (const auto& b : bodies) {
            std::vector<uint8_t> bytes = original;
            std::copy(b.body.begin(), b.body.end(), bytes.begin() + offset);
            write(dir / (stem + "-" + b.name + ".gau"), bytes);
        }
    }
    return 0;
}
