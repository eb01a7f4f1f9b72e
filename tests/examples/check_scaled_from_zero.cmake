# A gauge whose needles have scalers and whose lower stop is 0 (the tachometer's description,
# its tables' lowest value moved to 0): its generated value routines round the product through
# memory, and keep the host's rules and their described formula on special inputs, subnormal
# products among them. Its dial is the tachometer's; only the host and gauge rules are checked.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -DPANELHOST=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_scaled_from_zero SOURCE_DIR TOOLCHAIN_FILE WORK_DIR PANELHOST)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
build_modules(${build} scaledzero failed -DGAUGE_EXAMPLES=tests/examples/scaled-from-zero
    -DSCALEDZERO_DIAL_BITMAP=${SOURCE_DIR}/dualtach/dial.bmp)
if(failed)
    message(FATAL_ERROR "check_scaled_from_zero: the build failed")
endif()
file(READ ${build}/gauge_sources/scaledzero/values.cpp values)
if(NOT values MATCHES "the dial value times 2\\^-15360, rounded once as a double")
    message(FATAL_ERROR "check_scaled_from_zero: the routines do not round the product")
endif()
execute_process(COMMAND ${PANELHOST} check ${build}/scaledzero.gau --rules host,gauge
        --gauge-data ${SOURCE_DIR}/tests/examples/scaled-from-zero
    OUTPUT_VARIABLE report RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT report MATCHES "PASS  behaviour   value routine, variable 135")
    message(FATAL_ERROR "check_scaled_from_zero: check gave exit ${result}:\n${report}")
endif()
# A reading and a scaler of 1e-160 make a product of about 6e-325: not 0 in the registers, 0 as
# a double. Unrounded, the routine would hand the host a number that is not a double.
execute_process(COMMAND ${PANELHOST} values ${build}/scaledzero.gau --var 135=1e-160
        --var 154=1e-160 --var 170=1 --var 189=1
    OUTPUT_VARIABLE values ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT values MATCHES "value 0 ")
    message(FATAL_ERROR "check_scaled_from_zero: values gave exit ${result}:\n${values}${errors}")
endif()
