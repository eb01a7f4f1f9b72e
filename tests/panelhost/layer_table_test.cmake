# The table of layers refuses what breaks it: each case writes a small source tree (a table and a
# few files), runs the check on it and holds the outcome to what the case expects.
#   cmake -DSOURCE_DIR=.. -DWORK_DIR=.. -P this-file
foreach(variable IN ITEMS SOURCE_DIR WORK_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "layer_table_test: ${variable} is not set")
    endif()
endforeach()
set(checker ${SOURCE_DIR}/tools/panelhost/layer_table.cmake)
set(real_table ${SOURCE_DIR}/docs/architecture.md)
file(REMOVE_RECURSE ${WORK_DIR})

# A table of three layers a, b, c with the rows given (each "NAME|USES|NEVER").
function(write_table root)
    set(text "# Layers\n\n## What each layer may use\n\n| Layer | Uses | Never |\n|---|---|---|\n")
    foreach(row IN LISTS ARGN)
        string(APPEND text "| ${row} |\n")
    endforeach()
    file(WRITE ${root}/docs/layers.md "${text}\n## After the table\n")
endfunction()

# Runs the include check on `root` with `table`; `expected` is "pass" or a text the failure says.
function(expect_check case root table expected)
    execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${table} -DSOURCE_ROOT=${root}
        -P ${checker} RESULT_VARIABLE failed ERROR_VARIABLE said OUTPUT_VARIABLE printed)
    string(REGEX REPLACE "[ \n]+" " " said "${said}")
    if(expected STREQUAL "pass")
        if(failed)
            message(FATAL_ERROR "${case}: refused, where it should pass: ${said}")
        endif()
    elseif(NOT failed)
        message(FATAL_ERROR "${case}: passed, where it should fail saying '${expected}'")
    else()
        string(FIND "${said}" "${expected}" at)
        if(at LESS 0)
            message(FATAL_ERROR "${case}: failed without saying '${expected}': ${said}")
        endif()
    endif()
    message(STATUS "${case}: ${expected}")
endfunction()

# The project's own table over a tree of its layers' folders, one file each, then the same tree
# with one include the table forbids: the panel layer including a rule.
include(${checker})
set(LAYER_FAULTS "")
layer_table_read(${real_table})
if(LAYER_FAULTS OR NOT "host" IN_LIST LAYERS OR NOT "check" IN_LIST LAYERS)
    message(FATAL_ERROR "layer_table_test: ${real_table} does not read as a table with host and "
        "check: ${LAYER_FAULTS}")
endif()
set(root ${WORK_DIR}/project)
foreach(layer IN LISTS LAYERS)
    file(WRITE ${root}/${LAYER_DIR_${layer}}/own.h "#pragma once\n")
    file(WRITE ${root}/${LAYER_DIR_${layer}}/own.cpp "#include \"${layer}/own.h\"\n")
endforeach()
file(APPEND ${root}/tools/panelhost/check/own.cpp "#include \"host/own.h\"\n#include <vector>\n")
expect_check("the project's table over allowed includes" ${root} ${real_table} pass)
file(WRITE ${root}/tools/panelhost/host/gauge_host.cpp
    "#include \"host/own.h\"\n  #  include \"check/check.h\"\n")
expect_check("the host including the check layer" ${root} ${real_table}
    "tools/panelhost/host/gauge_host.cpp: # include \"check/check.h\": the host layer uses only")
file(REMOVE ${root}/tools/panelhost/host/gauge_host.cpp)
file(WRITE ${root}/tools/panelhost/render/scene.h "#include \"dialvalue/scenario.h\"\n")
expect_check("the pixels including the dial-value layer" ${root} ${real_table}
    "tools/panelhost/render/scene.h: #include \"dialvalue/scenario.h\": the render layer uses")
file(REMOVE ${root}/tools/panelhost/render/scene.h)
file(MAKE_DIRECTORY ${root}/tools/panelhost/extra)
expect_check("a folder the table leaves out" ${root} ${real_table}
    "tools/panelhost/extra: a folder with no row")

# Tables that cannot hold, whatever the files do.
set(root ${WORK_DIR}/small)
foreach(layer IN ITEMS a b c)
    file(WRITE ${root}/tools/panelhost/${layer}/${layer}.h "#pragma once\n")
endforeach()
set(table ${root}/docs/layers.md)
write_table(${root} "`a`|`b`|" "`b`|`c`|`a`" "`c`|nothing|")
expect_check("a table that holds" ${root} ${table} pass)
write_table(${root} "`a`|`b`|" "`b`|`c`|" "`c`|`a`|")
expect_check("uses in a cycle" ${root} ${table} "a reaches itself through its uses")
write_table(${root} "`a`|`b`|`c`: never, yet through b" "`b`|`c`|" "`c`|nothing|")
expect_check("a never-layer reached through a use" ${root} ${table}
    "a never uses c, yet reaches it through its uses (b)")
write_table(${root} "`a`|`b`, `d`|" "`b`|nothing|" "`c`|nothing|")
expect_check("a use with no row" ${root} ${table} "the row of a names d, which has no row")
write_table(${root} "`a`|`b`|" "`b`|nothing|" "`c`|nothing|" "`e`|nothing|")
expect_check("a row with no folder" ${root} ${table} "the layer e has no folder")
write_table(${root} "`a`|`b`|" "`b`|nothing|")
expect_check("a folder with no row" ${root} ${table} "tools/panelhost/c: a folder with no row")
write_table(${root} "`a`|`b`" "`b`|nothing|" "`c`|nothing|")
expect_check("a row short of a cell" ${root} ${table} "has 2 cells, not 3")

# Links: a small project whose layer a links b, which a's row does not let it.
set(root ${WORK_DIR}/links)
write_table(${root} "`a`|nothing|" "`b`|nothing|")
file(WRITE ${root}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(layers NONE)\n"
    "add_subdirectory(tools/panelhost/a)\nadd_subdirectory(tools/panelhost/b)\n"
    "include(${checker})\nset(LAYER_FAULTS \"\")\n"
    "layer_table_read(\${PROJECT_SOURCE_DIR}/docs/layers.md)\n"
    "layer_table_check_links(\${PROJECT_SOURCE_DIR} docs/layers.md)\nlayer_table_report()\n")
file(WRITE ${root}/tools/panelhost/a/CMakeLists.txt
    "add_library(panelhost_a INTERFACE)\ntarget_link_libraries(panelhost_a INTERFACE panelhost_b)\n")
file(WRITE ${root}/tools/panelhost/b/CMakeLists.txt "add_library(panelhost_b INTERFACE)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build
    RESULT_VARIABLE failed ERROR_VARIABLE said OUTPUT_QUIET)
string(REGEX REPLACE "[ \n]+" " " said "${said}")
string(FIND "${said}" "panelhost_a (a) links panelhost_b (b): the a layer uses no other layer"
    at)
if(NOT failed OR at LESS 0)
    message(FATAL_ERROR "a link against the table: configured (${failed}), saying: ${said}")
endif()
message(STATUS "a link against the table: refused when the build is generated")
file(REMOVE_RECURSE ${WORK_DIR})
