// Writes the fuzzer's seed corpus: the test fixtures and copies of the given module files.
// Usage: image_seed_corpus OUTPUT_DIR [MODULE.gau...]

#include "test_dll.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;
using namespace panelhost::fixtures;

namespace {
// If the open fails, the write is skipped and the stream stays failed, so one check covers both
// steps and throws.
void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: image_seed_corpus OUTPUT_DIR [MODULE.gau...]\n";
        return 2;
    }
    const fs::path dir = argv[1];
    // Clears the output folder first, so files from an earlier run never stay in the corpus.
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(dir / "test.gau", TestDll::build().bytes);
    write(dir / "version.bin", testVersionResource());
    write(dir / "bottom-up.dib", makeDib(5, 3, 0, testPixel));
    // A negative height and 16 palette entries seed the top-down layout and a short palette beside
    // the bottom-up 256-entry one.
    write(dir / "top-down.dib", makeDib(3, -2, 16, testPixel));
    for (int i = 2; i < argc; ++i) {
        const fs::path module = argv[i];
        if (!fs::exists(module)) {
            std::cerr << "missing module " << module << "\n";
            return 1;
        }
        // The argument index in the prefix keeps two modules with the same file name from
        // different folders apart; copy_file throws if the target exists.
        fs::copy_file(module, dir / (std::to_string(i - 1) + "-" + module.filename().string()));
    }
    return 0;
}
