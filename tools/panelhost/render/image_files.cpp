/*
 * Writes rendered RGBA images to files. A still goes whole to libpng's simplified writer. An
 * animation streams through giflib into an OutputFile, with the Writer's callback doing the
 * writes. The GIF palette is built once from the first frame by median cut; index 0 is kept for
 * transparency, and a 2^24-entry cache maps each colour to its nearest entry. Frames are held one
 * behind in pending_, because a frame's disposal depends on the frame after it: addFrame writes
 * the previous frame, and finish writes the last one, closes giflib and only then commits the
 * output. Failures throw RenderError, with messages that prefer the errno a failed write left.
 */
#include "render/image_files.h"

#include "render/output_file.h"
#include "render/render_error.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace panelhost::render {

namespace {

// The output as messages name it: "-" is standard output (see OutputFile).
std::string nameOf(const std::filesystem::path& file) {
    return file == "-" ? "standard output" : file.string();
}

// What stopped a write, said plainly where the system's reason says more than the library's
// message ("Write failed (disk full?)" for every failed write).
std::string writeFault(const std::string& message, int error) {
    // An error of 0 means no system reason was recorded, so the library's message stands alone;
    // the three named cases drop the library's message, which adds nothing to them.
    switch (error) {
    case 0:
        return message;
    case EPIPE:
        return "the program reading it stopped reading (broken pipe)";
    case EFBIG:
        return "the file reached the size limit on files this process may write (ulimit -f): " +
               std::string(std::strerror(error));
    case ENOSPC:
        return "the device is full: " + std::string(std::strerror(error));
    default:
        return message + " (" + std::strerror(error) + ")";
    }
}

// A library's message for a failed write, with the system's reason when the stream has one.
std::string withSystemReason(const std::string& message, std::FILE* stream) {
    // errno is read before any other call can change it, and it is used only when the stream's
    // error flag shows that writing failed; otherwise a stale errno from an unrelated call would
    // be reported.
    const int error = errno;
    return writeFault(message, std::ferror(stream) ? error : 0);
}

} // namespace

bool writePng(const RgbaImage& image, const std::filesystem::path& file,
              const OutputFile::BeforeCommit& ready) {
    // The pixel count must equal width times height, because libpng reads exactly that many
    // four-byte pixels from the buffer.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
        throw RenderError(nameOf(file) + ": nothing to write, the image is empty or malformed");
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    // The pixel vector is handed to libpng as packed RGBA rows, which only works if Rgba has no
    // padding.
    static_assert(sizeof(Rgba) == 4);
    OutputFile output(file);
    // A row stride of 0 lets libpng take contiguous rows of width pixels; no colour map is needed
    // for RGBA output.
    if (!png_image_write_to_stdio(&png, output.stream(), 0, image.pixels.data(), 0, nullptr)) {
        throw RenderError(nameOf(file) + ": cannot write the PNG: " +
                          withSystemReason(png.message, output.stream()));
    }
    // Reached only when the whole PNG is in the stream; a throw above leaves the OutputFile
    // uncommitted, and its destructor discards it.
    return output.commitWhen(ready);
}

int gifDelay(int frame, double framesPerSecond) {
    // at(n) is when frame n starts, in hundredths of a second, rounded. The first n delays
    // therefore sum to at(n), and rounding error never builds up. At 30 fps: at(0)=0, at(1)=3,
    // at(2)=7, at(3)=10, giving delays 3, 4, 3.
    const auto at = [&](int n) { return std::lround(100.0 * n / framesPerSecond); };
    return static_cast<int>(at(frame + 1) - at(frame));
}

namespace {

constexpr int PaletteSize = 256;
// Index 0 works both as the transparent palette entry and as the "not looked up" mark in nearest_,
// because indexOf never returns 0 for an opaque colour.
constexpr uint8_t TransparentIndex = 0;

uint32_t key(Rgba c) {
    // Alpha is left out, so the key is a 24-bit colour: an index into nearest_ and a tie-break in
    // sorting.
    return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}

struct ColourCount {
    Rgba colour;
    uint64_t count;
};

// Median cut: the box of colours with the widest channel range is split at the pixel-weighted
// median of that channel until there are `limit` boxes; each box gives its weighted mean.
// Ties are broken by the colours themselves, so the result depends on the pixels alone.
std::vector<Rgba> medianCut(std::vector<ColourCount> colours, size_t limit) {
    using Box = std::pair<size_t, size_t>; // [first, last) into `colours`
    const auto channel = [](Rgba c, int axis) { return axis == 0 ? c.r : axis == 1 ? c.g : c.b; };
    const auto widest = [&](Box box) {
        // bestRange starts at -1 so that some axis is always chosen, even when every channel has
        // range 0; on equal ranges the earlier axis wins (red, then green, then blue).
        int bestAxis = 0, bestRange = -1;
        for (int axis = 0; axis < 3; ++axis) {
            int low = 255, high = 0;
            for (size_t i = box.first; i < box.second; ++i) {
                low = std::min<int>(low, channel(colours[i].colour, axis));
                high = std::max<int>(high, channel(colours[i].colour, axis));
            }
            if (high - low > bestRange) {
                bestRange = high - low;
                bestAxis = axis;
            }
        }
        return std::pair{bestAxis, bestRange};
    };
    std::vector<Box> boxes{{0, colours.size()}};
    while (boxes.size() < limit) {
        // boxes.size() marks "none chosen". Starting chosenRange at 0 means only boxes with more
        // than one colour and a positive range qualify. On equal ranges the earliest box wins,
        // which keeps the result deterministic.
        size_t chosen = boxes.size();
        int chosenRange = 0, chosenAxis = 0;
        for (size_t b = 0; b < boxes.size(); ++b) {
            const auto [axis, range] = widest(boxes[b]);
            if (boxes[b].second - boxes[b].first > 1 && range > chosenRange) {
                chosen = b;
                chosenRange = range;
                chosenAxis = axis;
            }
        }
        if (chosen == boxes.size()) {
            break; // every box holds one colour
        }
        auto [first, last] = boxes[chosen];
        std::sort(colours.begin() + first, colours.begin() + last, [&](auto& a, auto& b) {
            const int ca = channel(a.colour, chosenAxis), cb = channel(b.colour, chosenAxis);
            return ca != cb ? ca < cb : key(a.colour) < key(b.colour);
        });
        uint64_t total = 0, running = 0;
        for (size_t i = first; i < last; ++i) {
            total += colours[i].count;
        }
        // The split stops at the first colour where the running weight reaches half the total, and
        // never later than last - 1, so both halves keep a colour. Counts 1, 1, 10 (total 12)
        // never reach half before the loop ends, giving split 2: the heavy colour gets a box of
        // its own.
        size_t split = first + 1;
        for (size_t i = first; i + 1 < last; ++i) {
            running += colours[i].count;
            split = i + 1;
            if (2 * running >= total) {
                break;
            }
        }
        boxes[chosen] = {first, split};
        boxes.push_back({split, last});
    }
    std::vector<Rgba> palette;
    for (const auto& [first, last] : boxes) {
        double r = 0, g = 0, b = 0, n = 0;
        for (size_t i = first; i < last; ++i) {
            const double w = static_cast<double>(colours[i].count);
            r += colours[i].colour.r * w;
            g += colours[i].colour.g * w;
            b += colours[i].colour.b * w;
            n += w;
        }
        // n is never zero, because every box holds at least one colour with a count of at least 1.
        palette.push_back({static_cast<uint8_t>(std::lround(r / n)),
                           static_cast<uint8_t>(std::lround(g / n)),
                           static_cast<uint8_t>(std::lround(b / n)), 255});
    }
    // Sorting by key makes the palette order independent of the order in which boxes were split.
    std::sort(palette.begin(), palette.end(), [](Rgba a, Rgba b) { return key(a) < key(b); });
    return palette;
}

// Counts each distinct colour among pixels at least half opaque, in ascending key order, by
// sorting keys and measuring runs. The result is empty when no pixel is opaque enough.
std::vector<ColourCount> opaqueColours(const RgbaImage& frame) {
    std::vector<uint32_t> keys;
    keys.reserve(frame.pixels.size());
    for (const Rgba& p : frame.pixels) {
        if (p.a >= 128) {
            keys.push_back(key(p));
        }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<ColourCount> colours;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) {
            ++j;
        }
        colours.push_back({{static_cast<uint8_t>(keys[i] >> 16), static_cast<uint8_t>(keys[i] >> 8),
                            static_cast<uint8_t>(keys[i]), 255},
                           j - i});
        i = j;
    }
    return colours;
}

} // namespace

struct AnimatedGif::Writer {
    explicit Writer(const std::filesystem::path& file) : output(file) {}
    // Runs before the members are destroyed, so giflib's closing writes still reach an open
    // stream; the uncommitted OutputFile is then discarded.
    ~Writer() {
        if (gif) {
            int error = 0;
            EGifCloseFile(gif, &error);
        }
    }
    // giflib writes through this, so that the bytes go where the output file says; the
    // system's reason for a short write is kept for the message.
    static int write(GifFileType* gif, const GifByteType* bytes, int length) {
        // UserData is the Writer that the constructor handed to EGifOpen.
        auto* writer = static_cast<Writer*>(gif->UserData);
        const size_t written =
            std::fwrite(bytes, 1, static_cast<size_t>(length), writer->output.stream());
        // Only the first short write's errno is kept, since that one caused the failure giflib
        // reports.
        if (written != static_cast<size_t>(length) && writer->writeError == 0) {
            writer->writeError = errno;
        }
        return static_cast<int>(written);
    }
    std::string fault(int error) const { return writeFault(GifErrorString(error), writeError); }

    OutputFile output; // closed after the GIF, whose closing writes its last byte
    GifFileType* gif = nullptr;
    int writeError = 0;
};

AnimatedGif::AnimatedGif(const std::filesystem::path& file, int width, int height,
                         double framesPerSecond)
    : file_(file), width_(width), height_(height), framesPerSecond_(framesPerSecond) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(framesPerSecond >= 1 && framesPerSecond <= 50)) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", framesPerSecond);
        throw RenderError(nameOf(file) + ": " + rate +
                          " frames per second is not between 1 and 50");
    }
    // GIF stores the screen width and height as 16-bit fields.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        throw RenderError(nameOf(file) + ": a GIF cannot be " + std::to_string(width) + " x " +
                          std::to_string(height) + " pixels");
    }
    writer_ = std::make_unique<Writer>(file);
    int error = 0;
    writer_->gif = EGifOpen(writer_.get(), Writer::write, &error);
    if (writer_->gif == nullptr) {
        throw RenderError(nameOf(file) + ": cannot write a GIF: " + GifErrorString(error));
    }
    // Marks the file GIF89, which the graphics control and application extensions written later
    // require.
    EGifSetGifVersion(writer_->gif, true);
}

// Unfinished, the Writer's output file is discarded: a half-written animation would pass for a
// finished one.
AnimatedGif::~AnimatedGif() = default;

void AnimatedGif::writeHeader(const RgbaImage& firstFrame) {
    std::vector<ColourCount> colours = opaqueColours(firstFrame);
    // Limited to 255 colours, so that the transparent entry inserted next still fits in 256.
    palette_ = colours.empty() ? std::vector<Rgba>{} : medianCut(colours, PaletteSize - 1);
    if (palette_.empty()) {
        // indexOf searches from index 1 and needs at least one opaque entry there.
        palette_.push_back({0, 0, 0, 255}); // a first frame with nothing opaque
    }
    palette_.insert(palette_.begin(), Rgba{0, 0, 0, 0});
    // 16 MiB, one byte per 24-bit colour, all unknown.
    nearest_.assign(size_t{1} << 24, 0);

    std::vector<GifColorType> table;
    for (const Rgba& c : palette_) {
        table.push_back({c.r, c.g, c.b});
    }
    // The colour resolution of 8 bits written next expects a full table of 256 entries.
    table.resize(PaletteSize, GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(PaletteSize, table.data());
    const int status = EGifPutScreenDesc(writer_->gif, width_, height_, 8, TransparentIndex, map);
    GifFreeMapObject(map);
    // Application extension that makes players loop the animation forever (count 0).
    const unsigned char loop[3] = {1, 0, 0};
    // The || chain stops at the first failing call, so giflib's Error still describes that call.
    if (status == GIF_ERROR ||
        EGifPutExtensionLeader(writer_->gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(writer_->gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(writer_->gif, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(writer_->gif) == GIF_ERROR) {
        throw RenderError(nameOf(file_) +
                          ": cannot write the GIF header: " + writer_->fault(writer_->gif->Error));
    }
}

uint8_t AnimatedGif::indexOf(Rgba colour) {
    // Uses the same threshold as opaqueColours, so transparent pixels never need a palette search.
    if (colour.a < 128) {
        return TransparentIndex;
    }
    uint8_t& known = nearest_[key(colour)];
    if (known == 0) {
        int best = 1;
        int bestDistance = INT32_MAX;
        // The search starts at 1 to skip the transparent entry. The strict < gives ties to the
        // lowest index, which is the smallest key because the palette is sorted. The largest
        // distance, 3 × 255², fits in an int.
        for (int i = 1; i < static_cast<int>(palette_.size()); ++i) {
            const int dr = colour.r - palette_[i].r, dg = colour.g - palette_[i].g,
                      db = colour.b - palette_[i].b;
            const int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        known = static_cast<uint8_t>(best);
    }
    return known;
}

void AnimatedGif::addFrame(const RgbaImage& frame) {
    // finish sets gif to null, so no frame can follow it.
    if (writer_->gif == nullptr) {
        throw RenderError(nameOf(file_) + ": the animation is already finished");
    }
    if (frame.width != width_ || frame.height != height_ ||
        frame.pixels.size() != static_cast<size_t>(width_) * height_) {
        throw RenderError(nameOf(file_) + ": frame " + std::to_string(frames_ + 1) + " is " +
                          std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                          ", the animation " + std::to_string(width_) + " x " +
                          std::to_string(height_));
    }
    if (frames_ == 0) {
        writeHeader(frame);
    }
    std::vector<uint8_t> picture(frame.pixels.size());
    std::transform(frame.pixels.begin(), frame.pixels.end(), picture.begin(),
                   [&](Rgba c) { return indexOf(c); });
    const FrameArea whole{0, 0, width_, height_};
    const int delay = gifDelay(frames_, framesPerSecond_);
    if (frames_ == 0) {
        first_ = picture;
        // Nothing is shown beneath the first frame, so every non-transparent pixel in it differs
        // from beneath and is written.
        beneath_.assign(picture.size(), TransparentIndex);
        pending_ = {std::move(picture), whole, delay};
    } else if (uncovers(pending_.picture, picture)) {
        // A pixel that turns transparent cannot be drawn over the one before: show the
        // pending frame whole and clear it away, then draw this one whole.
        writePending(whole, DISPOSE_BACKGROUND);
        // After background disposal the viewer shows transparency everywhere, which is what the
        // next frame is compared against.
        beneath_.assign(beneath_.size(), TransparentIndex);
        pending_ = {std::move(picture), whole, delay};
    } else {
        writePending(pending_.area, DISPOSE_DO_NOT);
        // Left in place by DISPOSE_DO_NOT, the written frame is what the viewer shows beneath the
        // next one.
        beneath_ = std::move(pending_.picture);
        const FrameArea changed = changedArea(beneath_, picture);
        pending_ = {std::move(picture), changed, delay};
    }
    // Incremented last, so while the pending frame is written, frames_ is still its number
    // counting from 1.
    ++frames_;
}

bool AnimatedGif::uncovers(const std::vector<uint8_t>& before,
                           const std::vector<uint8_t>& after) const {
    // Both vectors have width × height entries, which addFrame checks on every frame.
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] != TransparentIndex && after[i] == TransparentIndex) {
            return true;
        }
    }
    return false;
}

AnimatedGif::FrameArea AnimatedGif::changedArea(const std::vector<uint8_t>& before,
                                                const std::vector<uint8_t>& after) const {
    // The bounds start inverted, so any changed pixel replaces them; right staying -1 means
    // nothing changed.
    int left = width_, top = height_, right = -1, bottom = -1;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            const size_t i = static_cast<size_t>(y) * width_ + x;
            if (before[i] != after[i]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return {0, 0, 1, 1}; // nothing moved: one pixel that keeps what lies beneath
    }
    // Changes at x 3 to 5 on row 2 give left 3, top 2, width 3, height 1.
    return {left, top, right - left + 1, bottom - top + 1};
}

void AnimatedGif::writePending(const FrameArea& area, int disposal) {
    GraphicsControlBlock control{};
    control.DisposalMode = disposal;
    control.DelayTime = pending_.delay;
    control.TransparentColor = TransparentIndex;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);

    // Pixels equal to what lies beneath are written transparent: they show the same colour and
    // compress to almost nothing.
    std::vector<GifPixelType> raster;
    raster.reserve(static_cast<size_t>(area.width) * area.height);
    for (int y = area.top; y < area.top + area.height; ++y) {
        for (int x = area.left; x < area.left + area.width; ++x) {
            const size_t i = static_cast<size_t>(y) * width_ + x;
            const uint8_t index = pending_.picture[i];
            raster.push_back(index == beneath_[i] ? TransparentIndex : index);
        }
    }
    if (EGifPutExtension(writer_->gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_ERROR ||
        EGifPutImageDesc(writer_->gif, area.left, area.top, area.width, area.height, false,
                         nullptr) == GIF_ERROR ||
        EGifPutLine(writer_->gif, raster.data(), static_cast<int>(raster.size())) == GIF_ERROR) {
        // The pending frame is the last one added: frame number frames_, counting from 1.
        throw RenderError(nameOf(file_) + ": cannot write frame " + std::to_string(frames_) + ": " +
                          writer_->fault(writer_->gif->Error));
    }
}

bool AnimatedGif::finish(const OutputFile::BeforeCommit& ready) {
    if (writer_->gif == nullptr) {
        throw RenderError(nameOf(file_) + ": the animation is already finished");
    }
    if (frames_ == 0) {
        throw RenderError(nameOf(file_) + ": an animation needs at least one frame");
    }
    // The loop starts again with the first frame drawn over the last: where the first frame is
    // transparent and the last is not, the last is shown whole and cleared away.
    if (uncovers(pending_.picture, first_)) {
        writePending({0, 0, width_, height_}, DISPOSE_BACKGROUND);
    } else {
        writePending(pending_.area, DISPOSE_DO_NOT);
    }
    int error = 0;
    // The handle is cleared before closing, so the Writer's destructor never closes it again and
    // later calls see the animation as finished.
    GifFileType* gif = std::exchange(writer_->gif, nullptr);
    if (EGifCloseFile(gif, &error) == GIF_ERROR) {
        throw RenderError(nameOf(file_) + ": cannot finish the GIF: " + writer_->fault(error));
    }
    // Committed only after EGifCloseFile, whose trailer is the file's last byte.
    return writer_->output.commitWhen(ready);
}

} // namespace panelhost::render
