#include "cli/standard_output.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace panelhost::cli {

StandardOutput::StandardOutput()
    : previous_(std::cout.rdbuf(this)), byLine_(::isatty(STDOUT_FILENO) == 1) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StandardOutput::~StandardOutput() {
    drain();
    std::cout.rdbuf(previous_);
}

bool StandardOutput::drain() {
    const char* next = pbase();
    while (next < pptr() && error_ == 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, static_cast<size_t>(pptr() - next));
        if (written < 0 && errno != EINTR) {
            error_ = errno;
        } else if (written > 0) {
            next += written;
        }
    }
    // Bytes that could not be written are dropped: the failure is reported once, at the end.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        if (byLine_ && traits_type::to_char_type(c) == '\n') {
            drain();
        }
    }
    return traits_type::not_eof(c);
}

std::streamsize StandardOutput::xsputn(const char* text, std::streamsize count) {
    const std::streamsize put = std::streambuf::xsputn(text, count);
    if (byLine_ && std::memchr(text, '\n', static_cast<size_t>(count)) != nullptr) {
        drain();
    }
    return put;
}

// A failed write shows on std::cout as its bad bit once flushed: a command can ask before it
// commits to anything else.
int StandardOutput::sync() {
    return drain() ? 0 : -1;
}

std::string StandardOutput::finish() {
    std::cout.flush();
    drain();
    return error_ != 0 ? std::strerror(error_) : "";
}

} // namespace panelhost::cli
