# Fails when a source of panelhost outside the panel layer (host/) includes host/layout.h: the
# records' byte layout is that layer's own, every other layer reads the typed records it hands
# out. Run as: cmake -DSOURCES=<tools/panelhost> -P layout_private.cmake
file(GLOB_RECURSE sources "${SOURCES}/*.cpp" "${SOURCES}/*.h")
set(offenders "")
foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${SOURCES}" "${source}")
    if(relative MATCHES "^host/")
        continue()
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]host/layout\\.h[\">]")
    if(includes)
        list(APPEND offenders "${relative}")
    endif()
endforeach()
if(offenders)
    list(JOIN offenders ", " text)
    message(FATAL_ERROR "host/layout.h is the panel layer's own, yet these include it: ${text}; "
        "read the typed records of host/records.h instead")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources checked: none outside host/ includes host/layout.h")
