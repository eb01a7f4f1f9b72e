// Standard output that remembers why a write failed: the commands print through std::cout, and a
// report that never reached its reader must fail the command with the reason.
#pragma once

#include <array>
#include <streambuf>
#include <string>

namespace panelhost::cli {

class StandardOutput : public std::streambuf {
public:
    // Puts itself behind std::cout until destroyed.
    StandardOutput();
    ~StandardOutput() override;
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // Writes what is buffered; returns the reason the first failed write gave, or nothing when
    // every byte was written.
    std::string finish();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    bool drain();

    std::array<char, 1 << 16> buffer_;
    std::streambuf* previous_;
    bool byLine_;   // a terminal shows each line as it is printed
    int error_ = 0; // errno of the first write that failed
};

} // namespace panelhost::cli
