// An output file written so that a failure never touches what its path named before: the bytes
// go to a temporary file beside the destination, which takes the destination's place only when
// every byte is written.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace panelhost::render {

class OutputFile {
public:
    // How the temporary file is made. Anonymous (an unnamed file in the destination's folder,
    // linked in on commit) leaves nothing behind however the process ends; Named (a hidden
    // `.NAME.XXXXXX` beside the destination, removed on failure and on SIGINT, SIGTERM and
    // SIGHUP) serves where the file system has no unnamed files. Automatic tries them in turn.
    enum class Staging { Automatic, Named };

    // Opens `destination` for writing. "-" is standard output, written in place like a device;
    // it is refused when it is a terminal, where a picture's bytes help nobody. A symbolic link is
    // followed to the file it names, which is then replaced (or created, for a dangling link); the
    // link itself stays. A device, FIFO or other file that is not a regular one is written directly
    // and never removed. Throws RenderError naming `destination` when it cannot be opened.
    explicit OutputFile(const std::filesystem::path& destination,
                        Staging staging = Staging::Automatic);
    // Discards what was written unless commit() has completed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where the writer puts the bytes; owned by this object.
    std::FILE* stream() const { return stream_; }
    const std::filesystem::path& destination() const { return destination_; }

    // Flushes every byte to disk and puts the file in the destination's place. Throws
    // RenderError naming the destination when a write failed; the destination is then untouched.
    void commit();

    // Asked once every byte is written, just before the file takes the destination's place:
    // false keeps the destination as it was. The caller's last step that can fail (its report)
    // goes here, so that a command that fails has changed nothing.
    using BeforeCommit = std::function<bool()>;
    // commit() when `ready` (if given) says so; whether the file took the destination's place.
    bool commitWhen(const BeforeCommit& ready);

private:
    void openDirect(const std::filesystem::path& device);
    void openStandardOutput();
    void openAnonymous();
    void openNamed();
    // The stream over `descriptor`, which it then owns; closes it and fails with `failure`.
    void adopt(int descriptor, const char* failure);
    void keepModeOf(int descriptor);
    void linkAnonymous();
    void discard() noexcept;
    [[noreturn]] void fail(const std::string& what, int error);

    std::filesystem::path destination_; // as the user named it, for messages
    std::filesystem::path target_;      // the file that is replaced: links followed
    std::filesystem::path named_;       // the named temporary, if there is one
    std::FILE* stream_ = nullptr;
    bool direct_ = false;    // a device or FIFO, written in place
    bool anonymous_ = false; // an unnamed temporary, linked in on commit
};

} // namespace panelhost::render
