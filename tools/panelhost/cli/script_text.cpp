#include "cli/script_text.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace panelhost::cli {

// A --script file, "-" for standard input: a file's size is looked at before it is read; a pipe
// or device is read up to the limit, a FIFO's writer waited for, and what has not come within a
// few seconds never waited on.
std::string readScriptText(const std::string& path, size_t limit, std::string& text) {
    const int fd = path == "-" ? dup(0) : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat about {};
    if (fstat(fd, &about) != 0 || S_ISDIR(about.st_mode)) {
        close(fd);
        return "it is a folder";
    }
    const std::string tooLarge = "larger than " + std::to_string(limit / 1024) + " KiB";
    if (S_ISREG(about.st_mode) && static_cast<uint64_t>(about.st_size) > limit) {
        close(fd);
        return tooLarge;
    }
    // Standard input's flags are shared with whoever else holds it: put back as they were.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A FIFO reads as ended before its writer has opened it: until a writer shows (by data, or
    // by leaving), an end is waited on like data, within the same bound.
    bool writerSeen = !S_ISFIFO(about.st_mode);
    std::string why;
    for (;;) {
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            writerSeen = true;
            text.append(chunk, static_cast<size_t>(n));
            if (text.size() > limit) {
                why = tooLarge;
                break;
            }
            continue;
        }
        if (n == 0 && writerSeen) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            why = std::strerror(errno);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) == 0) {
            why = writerSeen ? "its writer sent no end within 5 s"
                             : "no program opened it for writing within 5 s";
            break;
        }
        // Woken by data or by a writer that came and went: either way a writer was there.
        writerSeen = writerSeen || (waiting.revents & (POLLIN | POLLHUP)) != 0;
    }
    fcntl(fd, F_SETFL, flags);
    close(fd);
    return why;
}

} // namespace panelhost::cli
