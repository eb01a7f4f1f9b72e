# The custom-artwork example of docs/custom-artwork.md, with a dial our generator draws in other greys, at
# another resolution and with an orange red line: the module built with it keeps every rule but
# our dials' look, so `check --rules host,gauge,artwork,lineup` passes, and a full check fails
# only house-style rules.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -DDIAL=.. -DPANELHOST=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_custom_artwork SOURCE_DIR TOOLCHAIN_FILE WORK_DIR DIAL PANELHOST)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
build_modules(${build} dualtach failed -DDUALTACH_DIAL_BITMAP=${DIAL})
if(failed)
    message(FATAL_ERROR "check_custom_artwork: the build with ${DIAL} failed")
endif()
set(module ${build}/dualtach.gau)

execute_process(COMMAND ${PANELHOST} check ${module} --rules host,gauge,artwork,lineup
    OUTPUT_VARIABLE asked RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT asked MATCHES "PASSED: " OR asked MATCHES "house style")
    message(FATAL_ERROR "check_custom_artwork: --rules host,gauge,artwork,lineup gave exit "
        "${result}:\n${asked}")
endif()

execute_process(COMMAND ${PANELHOST} check ${module} OUTPUT_VARIABLE full RESULT_VARIABLE result)
# Semicolons in the details would split CMake's list of matches.
string(REPLACE ";" "," full "${full}")
string(REGEX MATCHALL "\n  FAIL  [^\n]*" failures "${full}")
if(NOT result EQUAL 1 OR NOT failures)
    message(FATAL_ERROR "check_custom_artwork: a full check gave exit ${result}:\n${full}")
endif()
foreach(failure IN LISTS failures)
    if(NOT failure MATCHES "^\n  FAIL  house style ")
        message(FATAL_ERROR "check_custom_artwork: not a house-style rule:${failure}")
    endif()
endforeach()
