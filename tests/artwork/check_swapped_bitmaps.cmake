# A panel builder's own bitmaps, named at configure time, reach the module, and panelhost check
# names the rule that they break. Here the manifold dial goes into the tachometer and a needle
# with one shank pixel drawn into both modules.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -DPYTHON=.. -DPANELHOST=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_swapped_bitmaps SOURCE_DIR TOOLCHAIN_FILE WORK_DIR PYTHON PANELHOST)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# The needle with pixel (30, 6), in its shank, set to entry 200: row 6 is stored 7th from the
# bottom, after the 14-byte file header, 40-byte header and 1024 bytes of colours.
set(needle ${WORK_DIR}/needle.bmp)
execute_process(COMMAND ${PYTHON} -c "
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[14 + 40 + 1024 + (12 - 6) * 92 + 30] = 200
open(sys.argv[2], 'wb').write(data)
" ${SOURCE_DIR}/frame/needle.bmp ${needle} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "check_swapped_bitmaps: cannot write ${needle}")
endif()
set(dial ${SOURCE_DIR}/dualpres/dial.bmp)

set(build ${WORK_DIR}/build)
build_modules(${build} all failed -DDUALTACH_DIAL_BITMAP=${dial}
    -DGAUGE_NEEDLE_BITMAP=${needle})
if(failed)
    message(FATAL_ERROR "check_swapped_bitmaps: the build with swapped bitmaps failed")
endif()

# The resources hold the swapped files, less their 14-byte file headers.
execute_process(COMMAND ${PYTHON} -c "
import sys, pefile
pe = pefile.PE(sys.argv[1])
found = {(t.id, e.id): pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
         for t in pe.DIRECTORY_ENTRY_RESOURCE.entries for e in t.directory.entries
         for l in e.directory.entries}
for key, path in (((2, 4096), sys.argv[2]), ((2, 8192), sys.argv[3])):
    if found.get(key) != open(path, 'rb').read()[14:]:
        sys.exit(f'resource {key[1]} is not {path}')
" ${build}/dualtach.gau ${dial} ${needle} RESULT_VARIABLE failed ERROR_VARIABLE error)
if(failed)
    message(FATAL_ERROR "check_swapped_bitmaps: ${error}")
endif()

execute_process(COMMAND ${PANELHOST} check ${build}/dualtach.gau ${build}/dualpres.gau
    OUTPUT_VARIABLE report RESULT_VARIABLE status)
foreach(rule IN ITEMS "needle shape" "dial colour table" "red mark")
    if(NOT report MATCHES "FAIL +house style +${rule}")
        message(FATAL_ERROR "check_swapped_bitmaps: panelhost check does not fail "
            "'${rule}':\n${report}")
    endif()
endforeach()
if(NOT status EQUAL 1)
    message(FATAL_ERROR "check_swapped_bitmaps: panelhost check exited ${status}, not 1")
endif()
message(STATUS "panelhost check names the broken rules of the swapped bitmaps")
file(REMOVE_RECURSE ${WORK_DIR})
