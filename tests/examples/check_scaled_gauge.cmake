# A test gauge whose needles have scalers (the tachometer's description changed) and whose value
# routines take the "_rounded" template: scaled-from-zero, its tables' lowest value moved to 0,
# whose products can be subnormal; scaled-by-144, whose reading's divisor is no power of 2, so
# that a subnormal quotient, carried between the stops by a large scaler, must be rounded once.
# Its generated routines round each step once at a double's own place, and keep the host's rules
# and their described formula on special inputs, subnormal steps among them. Its dial is the
# tachometer's; only the host and gauge rules are checked.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -DPANELHOST=.. -DFOLDER=.. -DGAUGE=..
#         -DLOWER_STOP=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_scaled_gauge SOURCE_DIR TOOLCHAIN_FILE WORK_DIR PANELHOST FOLDER GAUGE
    LOWER_STOP)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
string(TOUPPER ${GAUGE} upper)
build_modules(${build} ${GAUGE} failed -DGAUGE_EXAMPLES=tests/examples/${FOLDER}
    -D${upper}_DIAL_BITMAP=${SOURCE_DIR}/dualtach/dial.bmp)
if(failed)
    message(FATAL_ERROR "check_scaled_gauge: ${GAUGE}: the build failed")
endif()
file(READ ${build}/gauge_sources/${GAUGE}/values.cpp values)
if(NOT values MATCHES "the dial value times 2\\^-15360, rounded once as a double")
    message(FATAL_ERROR "check_scaled_gauge: ${GAUGE}: the routines do not round the product")
endif()
execute_process(COMMAND ${PANELHOST} check ${build}/${GAUGE}.gau --rules host,gauge
        --gauge-data ${SOURCE_DIR}/tests/examples/${FOLDER}
    OUTPUT_VARIABLE report RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT report MATCHES "PASS  behaviour   value routine, variable 135")
    message(FATAL_ERROR "check_scaled_gauge: ${GAUGE}: check gave exit ${result}:\n${report}")
endif()
# A reading and a scaler of 1e-160 make a product of about 6e-325: not 0 in the registers, 0 as
# a double, which gives the lower stop. Unrounded, the routine would hand the host a number that
# is not a double.
execute_process(COMMAND ${PANELHOST} values ${build}/${GAUGE}.gau --var 135=1e-160
        --var 154=1e-160 --var 170=1 --var 189=1
    OUTPUT_VARIABLE values ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT values MATCHES "value ${LOWER_STOP} ")
    message(FATAL_ERROR "check_scaled_gauge: ${GAUGE}: values gave exit ${result}:\n${values}${errors}")
endif()
