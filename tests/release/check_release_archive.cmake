# The release archive holds what a panel builder needs, and the same files give the same bytes:
# scripts/package.sh runs twice, its archive and its Debian package must come out the same
# each time; the archive is unpacked, the modules inside are the build's, the checksums verify,
# and the guide, example scenario, licence and pictures are there. (check_package.py looks into
# the package.)
#   cmake -DSOURCE_DIR=.. -DVERSION=.. -DWORK_DIR=.. -P this-file
foreach(variable IN ITEMS SOURCE_DIR VERSION WORK_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_release_archive: ${variable} is not set")
    endif()
endforeach()

set(name twin-engine-gauges-${VERSION})
set(archive ${SOURCE_DIR}/build/release/${name}.tar.gz)
set(package ${SOURCE_DIR}/build/release/panelhost_${VERSION}_amd64.deb)

function(package result)
    execute_process(COMMAND ${SOURCE_DIR}/scripts/package.sh
        OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE failed)
    string(STRIP "${printed}" printed)
    if(failed OR NOT printed STREQUAL
            "build/release/${name}.tar.gz\nbuild/release/panelhost_${VERSION}_amd64.deb")
        message(FATAL_ERROR "check_release_archive: package.sh printed '${printed}'\n${errors}")
    endif()
    file(SHA256 ${archive} archiveHash)
    file(SHA256 ${package} packageHash)
    set(${result} "${archiveHash};${packageHash}" PARENT_SCOPE)
endfunction()

package(first)
file(REMOVE ${archive} ${package})
package(second)
list(GET first 0 firstArchive)
list(GET second 0 secondArchive)
if(NOT firstArchive STREQUAL secondArchive)
    message(FATAL_ERROR "check_release_archive: two runs gave different archives")
endif()
list(GET first 1 firstPackage)
list(GET second 1 secondPackage)
if(NOT firstPackage STREQUAL secondPackage)
    message(FATAL_ERROR "check_release_archive: two runs gave different Debian packages")
endif()

# No time, owner or build machine reaches the bytes: gzip's time stamp is zero, and every
# entry belongs to 0/0 at the epoch.
file(READ ${archive} gzipTime OFFSET 4 LIMIT 4 HEX)
if(NOT gzipTime STREQUAL "00000000")
    message(FATAL_ERROR "check_release_archive: the gzip header holds a time stamp, ${gzipTime}")
endif()
execute_process(COMMAND tar -tzvf ${archive} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
foreach(entry IN LISTS entries)
    if(NOT entry MATCHES " 0/0 .* 1970-01-01 00:00 ${name}/")
        message(FATAL_ERROR "check_release_archive: entry with owner or time: ${entry}")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND tar -xzf ${archive} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "check_release_archive: cannot unpack ${archive}")
endif()
set(unpacked ${WORK_DIR}/${name})

execute_process(COMMAND sha256sum -c SHA256SUMS WORKING_DIRECTORY ${unpacked}
    OUTPUT_VARIABLE checked RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "check_release_archive: the checksums do not verify:\n${checked}")
endif()

# Each file of the archive against where it came from; the checksums must cover all but
# themselves.
file(GLOB pictures RELATIVE ${SOURCE_DIR}/docs ${SOURCE_DIR}/docs/previews/*.png
    ${SOURCE_DIR}/docs/previews/*.gif)
set(expected dualtach.gau build/dualtach.gau dualpres.gau build/dualpres.gau
    install.md docs/install.md LICENSE LICENSE runup.scenario docs/previews/runup.scenario)
foreach(picture IN LISTS pictures)
    list(APPEND expected ${picture} docs/${picture})
endforeach()
list(LENGTH expected count)
math(EXPR files "${count} / 2")
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
    math(EXPR sourceIndex "${index} + 1")
    list(GET expected ${index} packed)
    list(GET expected ${sourceIndex} source)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked}/${packed}
        ${SOURCE_DIR}/${source} RESULT_VARIABLE differ)
    if(differ)
        message(FATAL_ERROR "check_release_archive: ${packed} is missing or differs from ${source}")
    endif()
    if(NOT checked MATCHES "(^|\n)${packed}: OK")
        message(FATAL_ERROR "check_release_archive: SHA256SUMS does not cover ${packed}")
    endif()
endforeach()
message(STATUS "${name}.tar.gz and panelhost_${VERSION}_amd64.deb: reproducible; ${files} "
    "files of the archive checked (modules, guide, scenario, licence, pictures)")
file(REMOVE_RECURSE ${WORK_DIR})
