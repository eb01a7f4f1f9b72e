#include "render/output_file.h"

#include "render/render_error.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace panelhost::render {

namespace {

// A named temporary is removed when an interrupt or a termination request ends the process; the
// handler may only use async-signal-safe calls, so the path is prepared before it is armed. One
// named temporary at a time: panelhost writes one output per run.
constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
char pendingTemporary[PATH_MAX];
volatile std::sig_atomic_t temporaryPending = 0;
struct sigaction previousActions[std::size(CleanupSignals)];

extern "C" void removeTemporaryAndEnd(int signal) {
    if (temporaryPending) {
        ::unlink(pendingTemporary);
    }
    // The handler was reset on entry (SA_RESETHAND): raising again ends the process as the
    // signal would have.
    ::raise(signal);
}

void armCleanup(const std::filesystem::path& temporary) {
    const std::string& name = temporary.native();
    if (temporaryPending || name.size() >= sizeof pendingTemporary) {
        return;
    }
    std::memcpy(pendingTemporary, name.c_str(), name.size() + 1);
    temporaryPending = 1;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndEnd;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(CleanupSignals); ++i) {
        ::sigaction(CleanupSignals[i], nullptr, &previousActions[i]);
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN) {
            ::sigaction(CleanupSignals[i], &action, nullptr);
        }
    }
}

void disarmCleanup() {
    if (!temporaryPending) {
        return;
    }
    for (size_t i = 0; i < std::size(CleanupSignals); ++i) {
        ::sigaction(CleanupSignals[i], &previousActions[i], nullptr);
    }
    temporaryPending = 0;
}

// The file a path finally names, every symbolic link on the way followed; a dangling link gives
// the path the link names.
std::filesystem::path followLinks(const std::filesystem::path& destination) {
    std::filesystem::path current = destination;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(current, error);
        if (error) {
            throw RenderError(destination.string() +
                              ": cannot follow the link: " + error.message());
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    throw RenderError(destination.string() + ": cannot open for writing: " + std::strerror(ELOOP));
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// `.NAME.XXXXXX` beside `file`: hidden, and unlikely to be anyone else's.
std::filesystem::path hiddenNameBeside(const std::filesystem::path& file) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char Letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, ' ');
    for (char& c : suffix) {
        c = Letters[random() % (sizeof Letters - 1)];
    }
    return folderOf(file) / ("." + file.filename().string() + "." + suffix);
}

} // namespace

OutputFile::OutputFile(const std::filesystem::path& destination, Staging staging)
    : destination_(destination == "-" ? "standard output" : destination),
      target_(destination == "-" ? destination : followLinks(destination)) {
    if (destination == "-") {
        openStandardOutput();
        return;
    }
    struct stat status {};
    if (::stat(target_.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            fail("cannot open for writing", EISDIR);
        }
        if (!S_ISREG(status.st_mode)) {
            openDirect(target_);
            return;
        }
        // Replacing a file is a way round its permissions; a file we may not write stays.
        if (::access(target_.c_str(), W_OK) != 0) {
            fail("cannot open for writing", errno);
        }
    }
    if (staging == Staging::Automatic) {
        openAnonymous();
    }
    if (stream_ == nullptr) {
        openNamed();
    }
}

bool OutputFile::commitWhen(const BeforeCommit& ready) {
    if (ready && !ready()) {
        return false;
    }
    commit();
    return true;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::adopt(int descriptor, const char* failure) {
    stream_ = ::fdopen(descriptor, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(descriptor);
        fail(failure, error);
    }
}

void OutputFile::openDirect(const std::filesystem::path& device) {
    // A reader that goes away makes the write fail with a message, rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Neither created nor truncated: a device or FIFO is written as it is. A FIFO nobody reads
    // yet is waited for (opening it blocks until a reader comes), and the wait is said.
    int descriptor = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0 && errno == ENXIO) {
        std::cerr << destination_.string()
                  << ": waiting for a program to open this FIFO for reading (Ctrl-C stops)\n";
        descriptor = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (descriptor < 0) {
        fail("cannot open for writing", errno);
    }
    // Written in blocking mode, as any file.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
    direct_ = true;
    adopt(descriptor, "cannot open for writing");
}

void OutputFile::openStandardOutput() {
    if (::isatty(STDOUT_FILENO)) {
        throw RenderError("standard output is a terminal, where a picture's bytes help nobody: "
                          "redirect it (-o - > picture.png), pipe it into a program, or name a "
                          "file with -o");
    }
    // A reader that goes away makes the write fail with a message, rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A copy of the descriptor, so that closing the stream leaves standard output open.
    const int descriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (descriptor < 0) {
        fail("cannot write", errno);
    }
    direct_ = true;
    adopt(descriptor, "cannot write");
}

void OutputFile::openAnonymous() {
    const int descriptor =
        ::open(folderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        // File systems without unnamed files answer one of these; the named way serves them.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return;
        }
        fail("cannot open for writing", errno);
    }
    anonymous_ = true;
    keepModeOf(descriptor);
    adopt(descriptor, "cannot open for writing");
}

void OutputFile::openNamed() {
    int descriptor = -1;
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        named_ = hiddenNameBeside(target_);
        descriptor = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) {
            const int error = errno;
            named_.clear();
            fail("cannot open for writing", error);
        }
    }
    if (descriptor < 0) {
        named_.clear();
        fail("cannot open for writing", EEXIST);
    }
    armCleanup(named_);
    keepModeOf(descriptor);
    adopt(descriptor, "cannot open for writing");
}

void OutputFile::keepModeOf(int descriptor) {
    // A new file gets what the umask allows (the 0666 it was opened with); a file replaced keeps
    // its mode and, where we may give it, its owner.
    struct stat status {};
    if (::stat(target_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    ::fchmod(descriptor, status.st_mode & 07777);
    if (status.st_uid != ::geteuid() || status.st_gid != ::getegid()) {
        [[maybe_unused]] const int ignored = ::fchown(descriptor, status.st_uid, status.st_gid);
    }
}

void OutputFile::commit() {
    if (stream_ == nullptr) {
        throw RenderError(destination_.string() + ": the file is already written");
    }
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
        fail("cannot write", errno != 0 ? errno : EIO);
    }
    if (direct_) {
        const int closed = std::fclose(std::exchange(stream_, nullptr));
        if (closed != 0) {
            fail("cannot write", errno);
        }
        return;
    }
    // On disk before it takes the old file's place, so a crash leaves the old file or the new.
    if (::fsync(fileno(stream_)) != 0) {
        fail("cannot write", errno);
    }
    if (anonymous_) {
        linkAnonymous();
        std::fclose(std::exchange(stream_, nullptr));
        return;
    }
    if (std::fclose(std::exchange(stream_, nullptr)) != 0) {
        fail("cannot write", errno);
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) {
        fail("cannot replace the file", errno);
    }
    named_.clear();
    disarmCleanup();
}

void OutputFile::linkAnonymous() {
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_));
    const auto link = [&](const std::filesystem::path& name) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        // Without /proc, a process with the privilege may link the descriptor itself.
        const int error = errno;
        if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
            return ::linkat(fileno(stream_), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
        }
        errno = error;
        return false;
    };
    if (link(target_)) {
        return;
    }
    if (errno != EEXIST) {
        fail("cannot write", errno);
    }
    // A file is there: link beside it under a hidden name, then rename over it, which replaces
    // it in one step.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path beside = hiddenNameBeside(target_);
        if (link(beside)) {
            if (::rename(beside.c_str(), target_.c_str()) != 0) {
                const int error = errno;
                ::unlink(beside.c_str());
                fail("cannot replace the file", error);
            }
            return;
        }
        if (errno != EEXIST) {
            fail("cannot write", errno);
        }
    }
    fail("cannot write", EEXIST);
}

void OutputFile::discard() noexcept {
    if (stream_ != nullptr) {
        std::fclose(std::exchange(stream_, nullptr));
    }
    if (!named_.empty()) {
        ::unlink(named_.c_str());
        named_.clear();
        disarmCleanup();
    }
}

void OutputFile::fail(const std::string& what, int error) {
    discard();
    throw RenderError(destination_.string() + ": " + what + ": " + std::strerror(error));
}

} // namespace panelhost::render
