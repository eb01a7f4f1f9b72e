# The module follows its artwork: a build reconfigured with another dial bitmap, or one whose
# bitmap has new content, rebuilds the module instead of reporting no work to do.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DWORK_DIR=.. -P this-file
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/module_build.cmake)
require_variables(check_bitmap_rebuild SOURCE_DIR TOOLCHAIN_FILE WORK_DIR)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# Two dials, both written before the first build, so the second is older than the module it
# will replace: a build that compares times alone would skip it.
set(first ${WORK_DIR}/first.bmp)
set(second ${WORK_DIR}/second.bmp)
file(COPY_FILE ${SOURCE_DIR}/dualtach/dial.bmp ${first})
file(COPY_FILE ${SOURCE_DIR}/dualpres/dial.bmp ${second})

set(build ${WORK_DIR}/build)
set(module ${build}/dualtach.gau)

# Configures with `dial` and builds the tachometer; `result` gets the module's SHA-256.
function(build_with dial result)
    build_modules(${build} dualtach failed -DDUALTACH_DIAL_BITMAP=${dial})
    if(failed)
        message(FATAL_ERROR "check_bitmap_rebuild: the build with ${dial} failed")
    endif()
    file(SHA256 ${module} hash)
    set(${result} ${hash} PARENT_SCOPE)
endfunction()

build_with(${first} with_first)
build_with(${second} with_second)
if(with_second STREQUAL with_first)
    message(FATAL_ERROR "check_bitmap_rebuild: reconfigured with ${second}, the module kept the "
        "artwork of ${first}")
endif()

# The same path, new content (as an editor saves it): the module must carry the new content,
# which here is the first dial's again.
file(REMOVE ${second})
file(COPY_FILE ${first} ${second})
file(TOUCH ${second})
build_with(${second} with_new_content)
if(NOT with_new_content STREQUAL with_first)
    message(FATAL_ERROR "check_bitmap_rebuild: ${second} got new content, the module kept the "
        "old one")
endif()
message(STATUS "dualtach.gau rebuilt for another bitmap path and for new bitmap content")
file(REMOVE_RECURSE ${WORK_DIR})
