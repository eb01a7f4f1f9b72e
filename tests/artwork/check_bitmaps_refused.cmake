# The module build refuses a bitmap it cannot carry, naming the file and what is wrong: a dial
# saved as 24-bit colour, a dial of another size than gauge.json states, a needle of another
# size. A good pair of bitmaps, named the same way, builds.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -DPYTHON=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_bitmaps_refused SOURCE_DIR TOOLCHAIN_FILE WORK_DIR PYTHON)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(dial ${WORK_DIR}/dial.bmp)
set(needle ${WORK_DIR}/needle.bmp)

# Writes `path` as an uncompressed bottom-up bitmap of `bits` (8: grey table; 24: no table).
function(write_bitmap path width height bits)
    execute_process(COMMAND ${PYTHON} -c "
import struct, sys
path, width, height, bits = sys.argv[1], *map(int, sys.argv[2:])
table = b''.join(bytes((i, i, i, 0)) for i in range(256)) if bits == 8 else b''
row = (width * bits // 8 + 3) // 4 * 4
pixels = bytes([90]) * row * height
offset = 14 + 40 + len(table)
header = b'BM' + struct.pack('<IHHI', offset + len(pixels), 0, 0, offset)
info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, len(pixels), 2834, 2834,
                   256 if bits == 8 else 0, 256 if bits == 8 else 0)
open(path, 'wb').write(header + info + table + pixels)
" ${path} ${width} ${height} ${bits} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "check_bitmaps_refused: cannot write ${path}")
    endif()
endfunction()

# Builds dualtach; sets `failed` and `output` (the build's messages) in the caller.
function(build_dualtach build)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target dualtach
        OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
    set(failed ${status} PARENT_SCOPE)
    set(output "${text}" PARENT_SCOPE)
endfunction()

file(COPY_FILE ${SOURCE_DIR}/dualtach/dial.bmp ${dial})
file(COPY_FILE ${SOURCE_DIR}/frame/needle.bmp ${needle})
set(build ${WORK_DIR}/build)
build_modules(${build} dualtach failed -DDUALTACH_DIAL_BITMAP=${dial}
    -DGAUGE_NEEDLE_BITMAP=${needle})
if(failed)
    message(FATAL_ERROR "check_bitmaps_refused: the build with good bitmaps failed")
endif()

set(stated "${SOURCE_DIR}/dualtach/gauge.json")
# case: file, width, height, bits, what the build must say
set(cases
    "dial|302|302|24|${dial}: the dial bitmap (resource 4096) is 24 bits per pixel, where a module carries 8-bit indexed bitmaps"
    "dial|300|300|8|${dial}: the dial bitmap (resource 4096) is 300 x 300 pixels, not the 302 x 302 that ${stated} (dialSize) states"
    "needle|90|12|8|${needle}: the needle bitmap (resource 8192) is 90 x 12 pixels, not the 90 x 13 that ${stated} (needleSize) states")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 which)
    list(GET case 1 width)
    list(GET case 2 height)
    list(GET case 3 bits)
    list(GET case 4 expected)
    file(COPY_FILE ${SOURCE_DIR}/dualtach/dial.bmp ${dial})
    file(COPY_FILE ${SOURCE_DIR}/frame/needle.bmp ${needle})
    write_bitmap(${${which}} ${width} ${height} ${bits})
    build_dualtach(${build})
    string(FIND "${output}" "${expected}" at)
    if(NOT failed OR at EQUAL -1)
        message(FATAL_ERROR "check_bitmaps_refused: a ${width} x ${height} ${bits}-bit ${which} "
            "gave exit ${failed}, without\n  ${expected}\nin:\n${output}")
    endif()
endforeach()
