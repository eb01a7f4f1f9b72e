# MSVC-style cross toolchain for the 32-bit gauge modules: clang-cl, lld-link and llvm-rc from
# Debian's LLVM, with no Windows SDK (the modules include nothing from one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

find_program(CLANG_CL clang-cl HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(LLD_LINK lld-link HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(LLVM_RC llvm-rc HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(GAUGE_ASSEMBLER clang HINTS /usr/lib/llvm-14/bin REQUIRED)

set(CMAKE_C_COMPILER ${CLANG_CL})
set(CMAKE_CXX_COMPILER ${CLANG_CL})
set(CMAKE_LINKER ${LLD_LINK})
set(CMAKE_RC_COMPILER ${LLVM_RC})
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
# The compiler checks link no test program: there is no run-time library to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# /X keeps the INCLUDE environment variable out; clang's own headers remain.
set(CMAKE_C_FLAGS_INIT "/X")
set(CMAKE_CXX_FLAGS_INIT "/X")

# lld-link 14 numbers a .def file's exports from ordinal base 0 with an empty slot 0.
set(GAUGE_EXPORT_TABLE_FROM_DEF ON)
