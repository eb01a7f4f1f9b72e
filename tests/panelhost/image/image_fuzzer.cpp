// Fuzzes everything the image layer reads from untrusted bytes. Each input is tried as a whole
// module file, as a version resource and as a bitmap; only ImageError may come out.

#include "image/pe_image.h"

#include <cstddef>
#include <cstdint>

using namespace panelhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        const PeImage image = PeImage::fromBytes(bytes, "fuzz.gau");
        image.layOut(image.preferredBase());
        try {
            image.layOut(0x00400000);
        } catch (const ImageError&) {
        }
        for (const Resource& r : image.resources()) {
            try {
                if (r.type == 16)
                    parseVersionInfo(r, image.name());
                else if (r.type == 2)
                    parseDib(r.data, "fuzz bitmap");
            } catch (const ImageError&) {
            }
        }
    } catch (const ImageError&) {
    }
    try {
        parseVersionInfo(Resource{16, 1, 1033, 0, bytes}, "fuzz version");
    } catch (const ImageError&) {
    }
    try {
        const Dib dib = parseDib(bytes, "fuzz bitmap");
        for (int y = 0; y < dib.rows(); ++y)
            for (int x = 0; x < dib.width; ++x)
                dib.colour(x, y);
    } catch (const ImageError&) {
    }
    return 0;
}
