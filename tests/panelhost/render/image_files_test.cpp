// PNG and animated GIF files read back with libpng and giflib: size, pixels, transparency,
// frame count, delays, looping; and an animation whose frames follow the caller's needles.

#include "render/animation.h"
#include "render/frame.h"
#include "render/image_files.h"
#include "render/render_error.h"
#include "synthetic_gauge.h"

#include <gif_lib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

namespace panelhost::render {
namespace {

using namespace synthetic;

// Every call with the same name gives the same path under gtest's temporary directory, so a later
// test's write replaces an earlier file of that name.
std::filesystem::path tempFile(const std::string& name) {
    return std::filesystem::path(testing::TempDir()) / name;
}

// If the file cannot be opened, a non-fatal failure is recorded and an empty image is returned, so
// the caller's size checks fail instead of reading garbage. Setting format to RGBA before
// finishing makes libpng convert whatever the file stores into four 8-bit channels.
RgbaImage readPng(const std::filesystem::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) {
        ADD_FAILURE() << file << ": " << png.message;
        return {};
    }
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image{static_cast<int32_t>(png.width), static_cast<int32_t>(png.height), {}};
    // PNG_IMAGE_SIZE counts bytes, four per RGBA pixel; a 302 x 302 image gives 364816 bytes and
    // 91204 Rgba values. A row stride of 0 lets libpng use tightly packed rows.
    image.pixels.resize(PNG_IMAGE_SIZE(png) / 4);
    EXPECT_TRUE(png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr))
        << png.message;
    return image;
}

// The deleter closes the giflib handle on every exit path and discards the close error.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifClose>;

// DGifSlurp loads every frame and its extension blocks into SavedImages, which shownFrame and
// loopsForever read. On an open failure the null handle is returned so the caller's ASSERT_TRUE
// stops the test.
GifFile readGif(const std::filesystem::path& file) {
    int error = 0;
    GifFile gif(DGifOpenFileName(file.c_str(), &error));
    if (!gif) {
        ADD_FAILURE() << file << ": " << GifErrorString(error);
        return gif;
    }
    EXPECT_EQ(DGifSlurp(gif.get()), GIF_OK) << GifErrorString(gif->Error);
    return gif;
}

// What a viewer shows at frame `frame`: every frame from the first drawn over the canvas in
// its own rectangle, transparent pixels leaving what lies beneath, each disposed of as it asks.
RgbaImage shownFrame(const GifFileType* gif, int frame) {
    // The canvas starts with alpha 0 everywhere, so any pixel that no frame covers reads back as
    // transparent.
    RgbaImage canvas{gif->SWidth, gif->SHeight, {}};
    canvas.pixels.assign(static_cast<size_t>(gif->SWidth) * gif->SHeight, Rgba{0, 0, 0, 0});
    for (int f = 0; f <= frame; ++f) {
        const SavedImage& image = gif->SavedImages[f];
        const GifImageDesc& area = image.ImageDesc;
        GraphicsControlBlock control{};
        DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif), f, &control);
        // Restoring the previous canvas would need a saved copy that this composition never keeps,
        // so that mode is only flagged.
        EXPECT_NE(control.DisposalMode, DISPOSE_PREVIOUS) << "frame " << f;
        EXPECT_LE(area.Left + area.Width, gif->SWidth) << "frame " << f;
        EXPECT_LE(area.Top + area.Height, gif->SHeight) << "frame " << f;
        for (int y = 0; y < area.Height; ++y) {
            for (int x = 0; x < area.Width; ++x) {
                // RasterBits is row-major inside the frame's own rectangle, so rows advance by
                // area.Width while canvas positions are offset by Left and Top.
                const int index = image.RasterBits[y * area.Width + x];
                if (index == control.TransparentColor) {
                    continue;
                }
                // Colours are looked up in the global colour map only.
                const GifColorType c = gif->SColorMap->Colors[index];
                canvas.pixels[(area.Top + y) * gif->SWidth + area.Left + x] = {c.Red, c.Green,
                                                                               c.Blue, 255};
            }
        }
        // Disposal happens after a frame has been shown, so the requested frame itself is never
        // cleared. For frame 2, frames 0 and 1 may clear their rectangles before frame 2 is drawn.
        if (f < frame && control.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = area.Top; y < area.Top + area.Height; ++y) {
                for (int x = area.Left; x < area.Left + area.Width; ++x) {
                    canvas.pixels[y * gif->SWidth + x] = {0, 0, 0, 0};
                }
            }
        }
    }
    return canvas;
}

// Frame `frame`'s pixel as a viewer shows it, alpha 0 where nothing is drawn.
Rgba gifPixel(const GifFileType* gif, int frame, int x, int y) {
    // Each call composes the canvas again from frame 0, so the cost grows with the frame index.
    return shownFrame(gif, frame).at(x, y);
}

// Only the first frame's extensions are searched. The application block must be followed by its
// 3-byte data sub-block: id 1, then a little-endian loop count where 0 means repeat forever. If
// the block is missing, the result is false.
bool loopsForever(const GifFileType* gif) {
    const SavedImage& first = gif->SavedImages[0];
    for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
        const ExtensionBlock& block = first.ExtensionBlocks[i];
        const ExtensionBlock& next = first.ExtensionBlocks[i + 1];
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3) {
            return next.Bytes[0] == 1 && next.Bytes[1] == 0 && next.Bytes[2] == 0;
        }
    }
    return false;
}

// scene.elements[0] is the needle at bearing 250, the one the animation test moves. The dial is
// 302 pixels square.
class GaugeFiles : public testing::Test {
protected:
    Dib dial = makeDial(302, true);
    Dib needle = makeNeedle();
    Scene scene{StaticImage{&dial, {0, 0}, {0, 0}, true},
                {needleAt(needle, 250), needleAt(needle, 110)}};
};

TEST_F(GaugeFiles, PngKeepsEveryPixelAndTheTransparentCorners) {
    // At scale 3 the image is 906 pixels square. The corner (0, 0) must stay fully transparent and
    // the centre (453, 453) fully opaque.
    for (const int scale : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const RgbaImage frame = renderScene(scene, scale);
        const std::filesystem::path file = tempFile("gauge.png");
        writePng(frame, file);
        const RgbaImage back = readPng(file);
        EXPECT_EQ(back.width, 302 * scale);
        EXPECT_EQ(back.height, 302 * scale);
        // Comparing every pixel exactly shows that the PNG round trip is lossless, alpha included.
        EXPECT_EQ(back.pixels, frame.pixels);
        EXPECT_EQ(back.at(0, 0).a, 0);
        EXPECT_EQ(back.at(151 * scale, 151 * scale).a, 255);
    }
}

TEST_F(GaugeFiles, GifHoldsEveryFrameWithDelaysThatAddUp) {
    const std::filesystem::path file = tempFile("gauge.gif");
    const RgbaImage frame = renderScene(scene);
    {
        AnimatedGif gif(file, 302, 302, 30);
        for (int i = 0; i < 7; ++i) {
            gif.addFrame(frame);
        }
        gif.finish();
        EXPECT_EQ(gif.frameCount(), 7);
    }
    const GifFile gif = readGif(file);
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->SWidth, 302);
    EXPECT_EQ(gif->SHeight, 302);
    ASSERT_EQ(gif->ImageCount, 7);
    EXPECT_TRUE(loopsForever(gif.get()));
    int total = 0;
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock control{};
        ASSERT_EQ(DGifSavedExtensionToGCB(gif.get(), i, &control), GIF_OK);
        // Delays are in hundredths of a second. Frames 1 and 4 get 4 and the rest get 3, giving
        // 3+4+3+3+4+3+3 = 23, so the running total stays within a hundredth of frame n at n/30 s.
        EXPECT_EQ(control.DelayTime, i % 3 == 1 ? 4 : 3) << "frame " << i;
        total += control.DelayTime;
    }
    EXPECT_EQ(total, 23); // 7 frames at 30 per second: 0.2333 s
    // Few enough colours to keep every one: pixels come back exactly, corners transparent.
    for (const auto& [x, y] : {std::pair{0, 0}, {150, 149}, {150, 30}, {20, 150}, {70, 120}}) {
        EXPECT_EQ(gifPixel(gif.get(), 6, x, y), frame.at(x, y)) << x << ", " << y;
    }
}

// Frames after the first are stored as the rectangle that changed; a viewer must still see
// every frame exactly, also where a pixel turns transparent and where the loop starts again.
TEST(GifFrames, ViewerSeesEveryFrameWhileOnlyChangesAreStored) {
    const Rgba clear{0, 0, 0, 0}, grey{90, 90, 90, 255}, red{250, 0, 0, 255};
    const auto canvas = [&] {
        RgbaImage image{32, 32, {}};
        image.pixels.assign(32 * 32, grey);
        image.pixels[0] = clear;         // a transparent corner, as outside a dial
        image.pixels[32 * 32 - 1] = red; // the colour table comes from the first frame
        return image;
    };
    const auto withSquare = [&](int left, int top) {
        RgbaImage image = canvas();
        for (int y = top; y < top + 3; ++y) {
            for (int x = left; x < left + 3; ++x) {
                image.pixels[y * 32 + x] = red;
            }
        }
        return image;
    };
    // Frame 0 is the plain canvas. Frames 1 and 2 move the 3 x 3 square, frame 3 repeats frame 2,
    // frame 4 moves the square to (12, 12), frame 5 clears pixel (20, 20), and frame 6 fills the
    // corner that frame 0 left transparent.
    std::vector<RgbaImage> frames = {canvas(), withSquare(5, 5), withSquare(10, 10),
                                     withSquare(10, 10), withSquare(12, 12)};
    frames.push_back(withSquare(12, 12));
    frames.back().pixels[20 * 32 + 20] = clear; // a pixel that turns transparent
    frames.push_back(canvas());
    frames.back().pixels[0] = grey; // the last frame covers what the first leaves transparent

    const std::filesystem::path file = tempFile("changes.gif");
    {
        AnimatedGif writer(file, 32, 32, 10);
        for (const RgbaImage& frame : frames) {
            writer.addFrame(frame);
        }
        writer.finish();
    }
    const GifFile gif = readGif(file);
    ASSERT_TRUE(gif);
    ASSERT_EQ(gif->ImageCount, static_cast<int>(frames.size()));
    for (int f = 0; f < gif->ImageCount; ++f) {
        // Composing each frame exactly as a viewer would, then comparing whole frames, catches any
        // wrong rectangle, transparency or disposal.
        EXPECT_EQ(shownFrame(gif.get(), f).pixels, frames[f].pixels) << "frame " << f;
    }
    // Returns the stored rectangle of frame f as Left, Top, Width, Height.
    const auto area = [&](int f) {
        const GifImageDesc& d = gif->SavedImages[f].ImageDesc;
        return std::array{d.Left, d.Top, d.Width, d.Height};
    };
    // The old square covers columns 5 to 7 and the new one 10 to 12, so the changed rectangle
    // starts at 5 and is 12 - 5 + 1 = 8 wide.
    EXPECT_EQ(area(2), (std::array{5, 5, 8, 8})) << "the old and the new square";
    // A frame identical to the one before is still stored, keeping the frame count and timing, but
    // only as one pixel at the origin.
    EXPECT_EQ(area(3), (std::array{0, 0, 1, 1})) << "nothing changed";
    EXPECT_EQ(area(4), (std::array{0, 0, 32, 32})) << "whole, cleared before the pixel uncovered";
    EXPECT_EQ(area(6), (std::array{0, 0, 32, 32})) << "whole, cleared before the loop";
}

TEST(GifColours, ManyColoursAreCutToTheNearestOfAtMost255) {
    // Red runs 0..252 across and green 0..252 down while blue stays 128, giving 4096 distinct
    // colours, far more than a GIF colour table holds. The pixels are pushed in row-major order
    // onto the empty vector.
    RgbaImage gradient{64, 64, {}};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            gradient.pixels.push_back(
                {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 128, 255});
        }
    }
    const std::filesystem::path file = tempFile("gradient.gif");
    AnimatedGif writer(file, 64, 64, 10);
    writer.addFrame(gradient);
    writer.finish();
    const GifFile gif = readGif(file);
    ASSERT_TRUE(gif);
    // worst holds the largest single-channel error over all 4096 pixels.
    int worst = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Rgba back = gifPixel(gif.get(), 0, x, y), original = gradient.at(x, y);
            worst = std::max({worst, std::abs(back.r - original.r), std::abs(back.g - original.g),
                              std::abs(back.b - original.b)});
        }
    }
    EXPECT_LE(worst, 16); // 255 cells over a 256 x 256 plane leave 8 at best
}

TEST_F(GaugeFiles, AnimationFramesFollowTheNeedlesTheCallerSets) {
    const std::filesystem::path file = tempFile("swing.gif");
    std::vector<double> calledAt;
    // The bearing starts at 220 and turns 60 degrees per second. Frame 11, at 11/12 s, gets 275.
    const auto bearingAt = [](double seconds) { return 220 + 60 * seconds; };
    writeAnimation(
        scene, {}, AnimationSettings{.framesPerSecond = 12, .frameCount = 12, .scale = 1},
        [&](int frame, double seconds, Scene& s, Overlay&) {
            EXPECT_EQ(frame, static_cast<int>(calledAt.size()));
            calledAt.push_back(seconds);
            std::get<Needle>(s.elements[0]).bearing = bearingAt(seconds);
        },
        nullptr, file);
    ASSERT_EQ(calledAt.size(), 12u);
    EXPECT_DOUBLE_EQ(calledAt[6], 0.5);

    const GifFile gif = readGif(file);
    ASSERT_TRUE(gif);
    ASSERT_EQ(gif->ImageCount, 12);
    for (const int frame : {0, 5, 11}) {
        // A pixel 70 along the bearing set for that frame must be red. This shows each frame was
        // drawn after its callback changed the needle.
        const Along pointer = along(bearingAt(calledAt[frame]), 70);
        const Rgba shown = gifPixel(gif.get(), frame, int(pointer.x), int(pointer.y));
        EXPECT_GE(shown.r, 240) << "frame " << frame;
    }
}

TEST_F(GaugeFiles, FailuresNameTheFileAndLeaveNoAnimation) {
    // The missing top-level folder makes opening fail with "No such file or directory".
    const std::filesystem::path nowhere = "/nonexistent-folder/gauge.png";
    try {
        writePng(renderScene(scene), nowhere);
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent-folder/gauge.png: cannot open for writing: No such "
                               "file or directory");
    }
    try {
        AnimatedGif gif("/nonexistent-folder/gauge.gif", 302, 302, 30);
        ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
        EXPECT_STREQ(e.what(),
                     "/nonexistent-folder/gauge.gif: cannot open for writing: No such file or "
                     "directory");
    }

    // Every case must throw and leave nothing at `file`. The remove keeps the cases independent
    // even if one does leave a file.
    const std::filesystem::path file = tempFile("refused.gif");
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    // The messages state the accepted ranges: 1 to 50 frames per second and 1 to 30000 frames.
    const Case cases[] = {
        {"rate 0", [&] { AnimatedGif(file, 302, 302, 0); },
         file.string() + ": 0 frames per second is not between 1 and 50"},
        {"rate 60", [&] { AnimatedGif(file, 302, 302, 60); },
         file.string() + ": 60 frames per second is not between 1 and 50"},
        {"frame of another size",
         [&] {
             // Frames are counted from 1 in the message, so the first frame added is frame 1.
             AnimatedGif gif(file, 300, 300, 30);
             gif.addFrame(renderScene(scene));
         },
         file.string() + ": frame 1 is 302 x 302, the animation 300 x 300"},
        {"no frame", [&] { AnimatedGif(file, 302, 302, 30).finish(); },
         file.string() + ": an animation needs at least one frame"},
        {"no frames asked",
         [&] { writeAnimation(scene, {}, {.frameCount = 0}, nullptr, nullptr, file); },
         file.string() + ": 0 frames is not between 1 and 30000"},
        {"the caller's update fails",
         [&] {
             // The callback throws at frame 3, after earlier frames have been handled. Its
             // RenderError must reach the caller unchanged and no partial file may remain.
             writeAnimation(
                 scene, {}, {.frameCount = 5},
                 [](int frame, double, Scene&, Overlay&) {
                     if (frame == 3) {
                         throw RenderError("value routine failed at frame 3");
                     }
                 },
                 nullptr, file);
         },
         "value routine failed at frame 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const RenderError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The check runs after every case, including the rate cases, where construction itself
        // throws.
        EXPECT_FALSE(std::filesystem::exists(file));
        std::filesystem::remove(file);
    }
}

} // namespace
} // namespace panelhost::render
