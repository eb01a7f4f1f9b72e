// The input vectors of the value routines and the result lines written for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace driver {

// One call of a value routine: the needle's variable, the host's FPU state the routine is called
// under, and the inputs.
struct Vector {
    uint32_t variableId;
    uint32_t controlWord; // x87 control word, 16 bits
    uint32_t statusFlags; // x87 exception flags (status word bits 0-5), each masked
    uint32_t mxcsr;
    uint64_t raw; // IEEE 754 64-bit patterns
    uint64_t scaler;
};

struct ValueResult {
    uint8_t st0[10];
    int32_t removed; // bytes of arguments the routine removed; 4 is right
    uint32_t depth;
    std::vector<uint32_t> lookups;
};

// Reads VARID CONTROLWORD STATUSFLAGS MXCSR RAWHEX SCALERHEX lines; on a fault sets error to
// "FILE:LINE: what".
std::optional<std::vector<Vector>> readVectors(const std::string& path, std::string& error);
std::string resultLine(const char* pass, const Vector& vector, const ValueResult& result);

} // namespace driver
