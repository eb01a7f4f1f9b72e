// Writing rendered frames: a still as PNG, a run of frames as a looping animated GIF.
#pragma once

#include "render/output_file.h"
#include "render/scene.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace panelhost::render {

// 8-bit RGBA, non-interlaced, written as an OutputFile: on failure the destination stays as it
// was. Throws RenderError naming the file when it cannot be written. `ready`, if given, is asked
// before the file takes the destination's place (OutputFile::BeforeCommit); returns whether it
// did.
bool writePng(const RgbaImage& image, const std::filesystem::path& file,
              const OutputFile::BeforeCommit& ready = {});

// An animated GIF written frame by frame, so a long animation never sits in memory whole, into an
// OutputFile that takes the destination's place only when finished.
// The colour table is made once, from the first frame, by median cut (at most 255 colours plus
// one transparent entry); later frames map to its nearest colours, so the same frames always give
// the same file and colours do not flicker from frame to frame. Pixels under half opacity become
// transparent. After the first, each frame holds only the rectangle that changed, drawn over the
// frame before, so a gauge whose needles alone move stays small. The animation loops forever.
class AnimatedGif {
public:
    // Frames every 1/framesPerSecond seconds, 1 to 50 per second: GIF delays count hundredths of
    // a second, and players slow down anything shorter than two. Throws RenderError naming the
    // file when it cannot be opened.
    AnimatedGif(const std::filesystem::path& file, int width, int height, double framesPerSecond);
    // Unless finish() has completed the file, the destination stays as it was.
    ~AnimatedGif();
    AnimatedGif(const AnimatedGif&) = delete;
    AnimatedGif& operator=(const AnimatedGif&) = delete;

    // Throws RenderError for a frame of another size or a write that fails.
    void addFrame(const RgbaImage& frame);
    // Ends the file; an animation needs at least one frame. `ready`, if given, is asked before
    // the file takes the destination's place (OutputFile::BeforeCommit); returns whether it did.
    bool finish(const OutputFile::BeforeCommit& ready = {});

    int frameCount() const { return frames_; }

private:
    struct Writer;
    struct FrameArea {
        int left, top, width, height;
    };
    // Frames are written one behind: how a frame is disposed of depends on the frame after it.
    struct PendingFrame {
        std::vector<uint8_t> picture; // the whole frame's colour indices
        FrameArea area;               // the part written: what changed since the frame before
        int delay = 0;
    };
    void writeHeader(const RgbaImage& firstFrame);
    uint8_t indexOf(Rgba colour);
    bool uncovers(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) const;
    FrameArea changedArea(const std::vector<uint8_t>& before,
                          const std::vector<uint8_t>& after) const;
    void writePending(const FrameArea& area, int disposal);

    std::unique_ptr<Writer> writer_;
    std::filesystem::path file_;
    int width_, height_;
    double framesPerSecond_;
    int frames_ = 0;
    std::vector<Rgba> palette_;
    std::vector<uint8_t> nearest_; // by 24-bit colour; 0 = not yet looked up
    PendingFrame pending_;
    std::vector<uint8_t> beneath_; // what the viewer shows under the pending frame
    std::vector<uint8_t> first_;   // the first frame, drawn again when the animation loops
};

// Delays of successive frames in hundredths of a second, rounded so that they add up to the
// animation's length: 30 frames per second gives 3, 4, 3, 3, 4, 3, ...
int gifDelay(int frame, double framesPerSecond);

} // namespace panelhost::render
