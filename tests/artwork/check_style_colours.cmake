# gauge-artwork dial --style refuses a colour the dial's colour table cannot keep, naming the
# colour and the table, rather than drawing it as the nearest grey; the face's mottle, which
# takes an entry of its own, is kept.
#   cmake -DARTWORK=gauge-artwork -DWORK_DIR=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_style_colours ARTWORK WORK_DIR)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(table "(\"shared\": 249 greys from (5, 5, 5) to (255, 255, 255), (32, 41, 57) and (255, 0, 0))")
# case: style, what gauge-artwork must say
set(cases
    "{\"markColour\": [255, 215, 120]}|markColour (255, 215, 120) is not in the dualtach dial's colour table ${table} and would be drawn as (197, 197, 197)"
    "{\"numeralColour\": [0, 255, 0]}|numeralColour (0, 255, 0) is not in the dualtach dial's colour table ${table} and would be drawn as (85, 85, 85)")
set(n 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 style)
    list(GET case 1 expected)
    math(EXPR n "${n} + 1")
    file(WRITE ${WORK_DIR}/style${n}.json "${style}")
    execute_process(COMMAND ${ARTWORK} dial dualtach ${WORK_DIR}/dial${n}.bmp
            --style ${WORK_DIR}/style${n}.json
        ERROR_VARIABLE error RESULT_VARIABLE result)
    string(FIND "${error}" "${WORK_DIR}/style${n}.json: ${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1 OR EXISTS ${WORK_DIR}/dial${n}.bmp)
        message(FATAL_ERROR "check_style_colours: ${style} gave exit ${result} without\n"
            "  ${expected}\nin: ${error}")
    endif()
endforeach()

# The mottle (60, 30, 30) takes entry 40: blue, green, red and a zero byte at 14 + 40 + 4 * 40.
file(WRITE ${WORK_DIR}/mottle.json "{\"faceMottle\": [60, 30, 30]}")
execute_process(COMMAND ${ARTWORK} dial dualtach ${WORK_DIR}/mottle.bmp
        --style ${WORK_DIR}/mottle.json RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_style_colours: faceMottle [60, 30, 30] gave exit ${result}")
endif()
file(READ ${WORK_DIR}/mottle.bmp entry OFFSET 214 LIMIT 4 HEX)
if(NOT entry STREQUAL "1e1e3c00")
    message(FATAL_ERROR "check_style_colours: entry 40 of the mottled dial is ${entry}")
endif()
