# A gauge maker's folder named to the module build by GAUGE_EXAMPLES, as an absolute path:
# descriptions the gauge layer refuses stop the configure with its message (file and field)
# before a compiler sees them; and the dial follows the description's folder when another folder
# is named, with no stale path kept from the first configure.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DGAUGE_SOURCE_GENERATOR=.. -DWORK_DIR=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_gauge_folders SOURCE_DIR TOOLCHAIN_FILE GAUGE_SOURCE_GENERATOR WORK_DIR)

file(REMOVE_RECURSE ${WORK_DIR})
file(READ ${SOURCE_DIR}/dualtach/gauge.json tachometer)

# A folder holding the tachometer's description with the name `name` and one change, the
# member at the path `...` set to `value` (a JSON text), and `dial` as its dial.bmp.
function(gauge_folder folder name dial)
    string(JSON json SET "${tachometer}" name "\"${name}\"")
    if(ARGN)
        set(path ${ARGN})
        list(POP_BACK path value)
        string(JSON json SET "${json}" ${path} "${value}")
    endif()
    file(WRITE ${folder}/gauge.json "${json}")
    file(COPY_FILE ${dial} ${folder}/dial.bmp)
endfunction()

# Each case: folder, the change (path..., JSON value) and what the configure must say, after
# the description's path.
set(dial ${SOURCE_DIR}/dualtach/dial.bmp)
gauge_folder(${WORK_DIR}/taken dualtach ${dial})
gauge_folder(${WORK_DIR}/spaced oiltwin ${dial} needles left routine "\"Eng1 OilValue\"")
gauge_folder(${WORK_DIR}/twice oiltwin ${dial} needles right routine "\"Eng1RpmValue\"")
gauge_folder(${WORK_DIR}/keyword oiltwin ${dial} needles right routine "\"double\"")
gauge_folder(${WORK_DIR}/forest oiltwin ${dial} needles tree "\"forest\"")
set(cases
    "taken|name: \"dualtach\" is the name of the gauge that ${SOURCE_DIR}/dualtach/gauge.json describes"
    "spaced|needles.left.routine: \"Eng1 OilValue\" is not a routine name"
    "twice|needles.right.routine: \"Eng1RpmValue\" is the left needle's routine too"
    "keyword|needles.right.routine: \"double\" is a word of C++"
    "forest|needles.tree: \"forest\" is neither \"siblings\"")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 folder)
    list(GET parts 1 expected)
    set(build ${WORK_DIR}/build-${folder})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=MinSizeRel
            -DGAUGE_SOURCE_GENERATOR=${GAUGE_SOURCE_GENERATOR}
            -DGAUGE_EXAMPLES=${WORK_DIR}/${folder}
        OUTPUT_QUIET ERROR_VARIABLE said RESULT_VARIABLE status)
    string(REGEX REPLACE "[ \n]+" " " said "${said}")
    string(FIND "${said}" "${WORK_DIR}/${folder}/gauge.json: ${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
        message(FATAL_ERROR "check_gauge_folders: ${folder}: configure exit ${status}, "
            "expected it to say '${expected}':\n${said}")
    endif()
endforeach()

# The same gauge name in two folders, each with a dial of its own: the module carries the dial
# of the folder named last. A bitmap resource is the file without its 14-byte file header.
gauge_folder(${WORK_DIR}/first oiltwin ${SOURCE_DIR}/dualtach/dial.bmp)
gauge_folder(${WORK_DIR}/second oiltwin ${SOURCE_DIR}/dualpres/dial.bmp)
set(build ${WORK_DIR}/build-follow)
foreach(folder IN ITEMS first second)
    build_modules(${build} oiltwin failed -DGAUGE_EXAMPLES=${WORK_DIR}/${folder})
    if(failed)
        message(FATAL_ERROR "check_gauge_folders: the build of ${folder}/ failed")
    endif()
    file(READ ${build}/oiltwin.gau module HEX)
    file(READ ${WORK_DIR}/${folder}/dial.bmp resource HEX OFFSET 14)
    string(FIND "${module}" "${resource}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "check_gauge_folders: after ${folder}/ was named, oiltwin.gau does "
            "not carry ${folder}/dial.bmp")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
