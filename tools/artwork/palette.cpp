#include "palette.h"

#include <algorithm>
#include <cmath>

namespace artwork {

uint8_t ColourTable::nearest(Rgb colour) const {
    uint8_t best = drawable.front();
    long bestDistance = -1;
    for (uint8_t index : drawable) {
        const Rgb& entry = entries[index];
        const long dr = long{entry.r} - colour.r;
        const long dg = long{entry.g} - colour.g;
        const long db = long{entry.b} - colour.b;
        const long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

ColourTable sharedColours(Rgb mottle, Rgb red, int mottleEntry, int redEntry) {
    ColourTable table{};
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        table.entries[i] = {grey, grey, grey};
    }
    table.entries.at(static_cast<std::size_t>(mottleEntry)) = mottle;
    table.entries.at(static_cast<std::size_t>(redEntry)) = red;
    // Nothing is drawn darker than entry 5, so that the dark band never comes near the
    // transparent black.
    for (int i = 5; i < 256; ++i) {
        table.drawable.push_back(static_cast<uint8_t>(i));
    }
    return table;
}

ColourTable systemColours(Rgb mottle, Rgb mark, int mottleEntry) {
    ColourTable table{};
    constexpr std::array<Rgb, 10> low = {{{0, 0, 0},
                                          {128, 0, 0},
                                          {0, 128, 0},
                                          {128, 128, 0},
                                          {0, 0, 128},
                                          {128, 0, 128},
                                          {0, 128, 128},
                                          {192, 192, 192},
                                          {192, 220, 192},
                                          {166, 202, 240}}};
    constexpr std::array<Rgb, 10> high = {{{255, 251, 240},
                                           {160, 160, 164},
                                           {128, 128, 128},
                                           {255, 0, 0},
                                           {0, 255, 0},
                                           {255, 255, 0},
                                           {0, 0, 255},
                                           {255, 0, 255},
                                           {0, 255, 255},
                                           {255, 255, 255}}};
    std::copy(low.begin(), low.end(), table.entries.begin());
    std::copy(high.begin(), high.end(), table.entries.begin() + 246);
    // Entries 10 and 239-245 stay black (zero-initialised) and are never drawn.

    // The dial's own colours, 11 to 238: the face's blue-grey at its entry, as in the shared
    // table; 27
    // tints of it towards the mark colour for marks drawn over it; greys for the rest, dense
    // in the darks where the face and band lie. No grey sits at the index of its own value,
    // so this table shares only entries 0, the mottle's and 255 with the shared one.
    const Rgb blueGrey = mottle;
    std::vector<Rgb> own;
    for (int v = 1; v <= 100; ++v) {
        const auto grey = static_cast<uint8_t>(v);
        own.push_back({grey, grey, grey});
    }
    // 101 greys from 101 to 254 but 192, which the system colours hold at entry 7.
    for (int k = 0; own.size() < 200; ++k) {
        const int v = 101 + static_cast<int>(std::lround(k * 153.0 / 100.0));
        if (v == 192) {
            continue;
        }
        const auto grey = static_cast<uint8_t>(v);
        own.push_back({grey, grey, grey});
    }
    for (int k = 1; k <= 27; ++k) {
        const double t = k / 28.0;
        auto mix = [t](uint8_t from, uint8_t to) {
            return static_cast<uint8_t>(std::lround(from + (to - from) * t));
        };
        own.push_back({mix(blueGrey.r, mark.r), mix(blueGrey.g, mark.g), mix(blueGrey.b, mark.b)});
    }
    // Greys sit from 11 upwards; the blue-grey takes its entry and the grey it displaces moves
    // to the end of the block.
    int index = 11;
    for (std::size_t k = 0; k < own.size(); ++k, ++index) {
        if (index == mottleEntry) {
            table.entries.at(static_cast<std::size_t>(mottleEntry)) = blueGrey;
            ++index;
        }
        table.entries[index] = own[k];
    }
    for (int i = 11; i < 238; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        if (table.entries[i] == Rgb{grey, grey, grey}) {
            std::swap(table.entries[i], table.entries[i + 1]);
        }
    }
    table.drawable.push_back(7);
    for (int i = 11; i <= 238; ++i) {
        table.drawable.push_back(static_cast<uint8_t>(i));
    }
    table.drawable.push_back(255);
    return table;
}

} // namespace artwork
