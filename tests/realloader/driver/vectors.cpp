/*
 * Reads a text file of test vectors into Vector records, one per line that is neither blank nor a
 * comment, and turns a vector and its ValueResult back into one result line. readVectors checks
 * each field's width and range with parseHex and parseDecimal and stops at the first bad line,
 * reporting the file and line through error. resultLine writes the vector's fields at the same
 * widths readVectors demands, then the 80-bit ST0 as sign/exponent and significand, the removed
 * bytes, the depth and the lookups.
 */
#include "vectors.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace driver {

namespace {

// Exactly `digits` hex digits.
bool parseHex(const std::string& text, size_t digits, uint64_t& value) {
    // Requiring exactly `digits` digits also bounds the value: 16 digits fill 64 bits, so the
    // shifts below never drop a digit; "27f" fails where 4 digits are asked for.
    if (text.size() != digits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Each digit shifts in four bits: "027f" gives 0x0, 0x02, 0x027, then 0x027F.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

bool parseDecimal(const std::string& text, uint32_t& value) {
    // Ten digits at most keep the uint64_t sum from overflowing, and the check below then turns
    // away 4294967296 to 9999999999.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    if (result > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

} // namespace

std::optional<std::vector<Vector>> readVectors(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::vector<Vector> vectors;
    std::string line;
    // number counts every line, skipped ones too, so an error names the line as an editor shows
    // it.
    for (int number = 1; std::getline(file, line); ++number) {
        // Drops the carriage return of CRLF files, which would otherwise stick to the last field.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        // Stream extraction skips whitespace, so words[0] is never empty; a first word starting
        // with '#' makes the whole line a comment.
        if (words.empty() || words[0][0] == '#') {
            continue;
        }
        // Returns std::nullopt_t, which each `return fail(...)` converts to the empty optional
        // after setting error.
        const auto fail = [&](const std::string& what) {
            error = path + ":" + std::to_string(number) + ": " + what;
            return std::nullopt;
        };
        if (words.size() != 6) {
            return fail("expected VARID CONTROLWORD STATUSFLAGS MXCSR RAWHEX SCALERHEX, found " +
                        std::to_string(words.size()) + " fields");
        }
        Vector vector{};
        if (!parseDecimal(words[0], vector.variableId)) {
            return fail("variable id '" + words[0] + "' is not a decimal 32-bit number");
        }
        uint64_t controlWord = 0, statusFlags = 0, mxcsr = 0;
        // x87 exceptions may be unmasked, as some hosts run: then a flag the routine leaves
        // set traps at the host's next x87 instruction. The host's own flags must be masked,
        // or it would trap before the call.
        if (!parseHex(words[1], 4, controlWord)) {
            return fail("x87 control word '" + words[1] + "' is not 4 hex digits");
        }
        if (!parseHex(words[2], 4, statusFlags) || statusFlags > 0x3F ||
            (statusFlags & ~controlWord) != 0) {
            return fail("x87 exception flags '" + words[2] +
                        "' are not 4 hex digits of flags (0-3f) that the control word masks");
        }
        // SSE exceptions stay masked: the routines run no SSE instruction to raise one.
        if (!parseHex(words[3], 8, mxcsr) || (mxcsr & 0x1F80) != 0x1F80 || mxcsr > 0xFFFF) {
            return fail("MXCSR '" + words[3] +
                        "' is not 8 hex digits of a 16-bit MXCSR with every exception masked");
        }
        // The range checks above keep each value within 16 bits, so these narrowings keep every
        // bit.
        vector.controlWord = static_cast<uint32_t>(controlWord);
        vector.statusFlags = static_cast<uint32_t>(statusFlags);
        vector.mxcsr = static_cast<uint32_t>(mxcsr);
        if (!parseHex(words[4], 16, vector.raw)) {
            return fail("raw value '" + words[4] + "' is not 16 hex digits");
        }
        if (!parseHex(words[5], 16, vector.scaler)) {
            return fail("scaler '" + words[5] + "' is not 16 hex digits");
        }
        vectors.push_back(vector);
    }
    // getline ending at end of file sets only eof and fail; bad alone marks a read that went
    // wrong.
    if (file.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    return vectors;
}

std::string resultLine(const char* pass, const Vector& vector, const ValueResult& result) {
    uint64_t significand = 0;
    // Bytes 0 to 7 hold the significand with byte 7 most significant; bytes 8 and 9 the sign and
    // exponent, low byte first.
    for (int i = 7; i >= 0; --i) {
        significand = significand << 8 | result.st0[i];
    }
    const unsigned signExponent = result.st0[8] | result.st0[9] << 8;
    // snprintf cuts the text to the buffer rather than writing past it if pass is long.
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "%s %u %04x %04x %08x %016" PRIx64 " %016" PRIx64 " %04x:%016" PRIx64 " %d %u ",
                  pass, vector.variableId, vector.controlWord, vector.statusFlags, vector.mxcsr,
                  vector.raw, vector.scaler, signExponent, significand, result.removed,
                  result.depth);
    std::string line = buffer;
    // "-" stands for no lookups, so the last field is never empty; otherwise lookups join with
    // commas, {3, 7} giving "3,7".
    if (result.lookups.empty()) {
        line += "-";
    }
    for (size_t i = 0; i < result.lookups.size(); ++i) {
        line += (i ? "," : "") + std::to_string(result.lookups[i]);
    }
    return line;
}

} // namespace driver
