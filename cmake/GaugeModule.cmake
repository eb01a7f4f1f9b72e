# How a gauge module is built: freestanding C++, no run-time library, no imports, the two data
# exports of its .def file, and the same layout from either toolchain.

set(GAUGE_IMAGE_BASE 0x10000000 CACHE STRING "Preferred load address of the modules")
# The needle bitmap that both modules carry as resource 8192; a panel builder may name their own.
set(GAUGE_NEEDLE_BITMAP ${PROJECT_SOURCE_DIR}/frame/needle.bmp CACHE FILEPATH
    "Needle bitmap built into both modules (resource 8192)")

# Compiler options for code that runs inside the host with nothing but its own records.
function(gauge_freestanding target)
    target_compile_features(${target} PRIVATE cxx_std_20)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    if(MSVC)
        # The value routines' x87 code is GNU-style inline assembly, which clang-cl takes and
        # MSVC's own compiler does not.
        if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            message(FATAL_ERROR "The gauge modules build with clang-cl or GCC, not with "
                "${CMAKE_CXX_COMPILER_ID}: their value routines are GNU-style inline assembly")
        endif()
        # /Zl: no default-library directives; /GS-: no security cookie from a run-time library.
        # The processors of the panel system's era: P6 (cmov, fcmov, fucomi), no MMX, no SSE.
        target_compile_options(${target} PRIVATE /W4 /WX /O1 /GS- /Zl /GR- /EHs-c- /Gy-
            /fp:precise -Wextra -Wpedantic /clang:-ffreestanding -fno-builtin
            /clang:-march=pentiumpro -mno-mmx -mno-sse)
    else()
        # Small code: pushed call arguments and no stack probes (no frame is large). No
        # identical-code folding: each needle names a value routine of its own. The processors
        # of the panel system's era: P6 (cmov, fcmov, fucomi), no MMX, no SSE.
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Os
            -fomit-frame-pointer -mno-accumulate-outgoing-args -mno-stack-arg-probe
            -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
            -fno-unwind-tables -fno-ident -fno-stack-protector -fno-threadsafe-statics
            -fno-ipa-icf -falign-functions=1 -falign-jumps=1 -falign-loops=1
            -march=pentiumpro -mno-mmx -mno-sse -mfpmath=387)
    endif()
endfunction()

# Checks both bitmaps of module `name` whenever they change, before its resources are compiled:
# each must be 8-bit indexed, uncompressed, bottom-up and the size its description states
# (dialSize, needleSize: DIAL_SIZE and NEEDLE_SIZE, width and height, as the generator read them),
# or the build stops naming the file and what is wrong.
function(gauge_check_bitmaps name description dial needle)
    cmake_parse_arguments(PARSE_ARGV 4 ARG "" "" "DIAL_SIZE;NEEDLE_SIZE")
    list(GET ARG_DIAL_SIZE 0 dialWidth)
    list(GET ARG_DIAL_SIZE 1 dialHeight)
    list(GET ARG_NEEDLE_SIZE 0 needleWidth)
    list(GET ARG_NEEDLE_SIZE 1 needleHeight)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_bitmaps/checked)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DBITMAP=${dial} "-DWHAT=dial bitmap (resource 4096)"
            -DWIDTH=${dialWidth} -DHEIGHT=${dialHeight}
            "-DSTATED_BY=${description} (dialSize)" -P ${PROJECT_SOURCE_DIR}/cmake/CheckBitmap.cmake
        COMMAND ${CMAKE_COMMAND} -DBITMAP=${needle} "-DWHAT=needle bitmap (resource 8192)"
            -DWIDTH=${needleWidth} -DHEIGHT=${needleHeight}
            "-DSTATED_BY=${description} (needleSize)"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckBitmap.cmake
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${dial} ${needle} ${description} ${PROJECT_SOURCE_DIR}/cmake/CheckBitmap.cmake
        COMMENT "Checking the bitmaps of ${name}" VERBATIM)
    add_custom_target(${name}_bitmaps_checked DEPENDS ${stamp})
    add_dependencies(${name} ${name}_bitmaps_checked)
endfunction()

# The native program that writes each module's sources from its description (panelhost's gauge
# layer reads and checks it; tools/panelhost/gaugebuild/). A cross build cannot build it as one
# of its targets: scripts/build.sh builds it in the host build first, and the presets name it
# there. Where it names none that exists, the configure builds one with this machine's compiler
# in the build folder (gauge-sources-native/), so a module preset works on a fresh checkout too.
set(GAUGE_SOURCE_GENERATOR "" CACHE FILEPATH
    "The native gauge-sources program (the host preset's target gauge-sources)")

function(gauge_native_generator out)
    if(GAUGE_SOURCE_GENERATOR AND EXISTS "${GAUGE_SOURCE_GENERATOR}")
        set(${out} ${GAUGE_SOURCE_GENERATOR} PARENT_SCOPE)
        return()
    endif()
    set(native ${CMAKE_BINARY_DIR}/gauge-sources-native)
    if(NOT EXISTS ${native}/CMakeCache.txt)
        message(STATUS "No gauge-sources at '${GAUGE_SOURCE_GENERATOR}': building one with this "
            "machine's compiler in ${native}")
        execute_process(COMMAND ${CMAKE_COMMAND}
                -S ${PROJECT_SOURCE_DIR}/tools/panelhost/gaugebuild/generator -B ${native}
                -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=Release
            OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "Configuring gauge-sources in ${native} failed:\n${said}")
        endif()
    endif()
    # Brought up to date on every configure; its sources' changes configure again.
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${native} --target gauge-sources
        OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "Building gauge-sources in ${native} failed:\n${said}")
    endif()
    file(GLOB_RECURSE sources ${PROJECT_SOURCE_DIR}/tools/panelhost/geometry/*
        ${PROJECT_SOURCE_DIR}/tools/panelhost/platform/* ${PROJECT_SOURCE_DIR}/tools/panelhost/gauge/*
        ${PROJECT_SOURCE_DIR}/tools/panelhost/gaugebuild/*)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
    set(${out} ${native}/gaugebuild/gauge-sources PARENT_SCOPE)
endfunction()

# add_described_gauges(FOLDER...): the module of each gauge that FOLDER/gauge.json describes
# (FOLDER absolute or within the source tree), built from that description alone, with
# FOLDER/dial.bmp as its dial unless the cache variable NAME_DIAL_BITMAP (DUALTACH_DIAL_BITMAP,
# ...) names another. Every description is read and checked by the generator when the build is
# configured; one it refuses stops the configure with its message (file, field, what is wrong).
function(add_described_gauges)
    gauge_native_generator(generator)
    set(output ${CMAKE_BINARY_DIR}/gauge_sources)
    # A new generator, or an edited description, configures again; unchanged sources keep
    # their times, so nothing rebuilds for nothing.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${generator})
    foreach(folder IN LISTS ARGN)
        cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE
            OUTPUT_VARIABLE absolute)
        if(EXISTS ${absolute}/gauge.json)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${absolute}/gauge.json)
        endif()
    endforeach()
    execute_process(COMMAND ${generator} ${output} ${PROJECT_SOURCE_DIR} ${ARGN}
        RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        string(STRIP "${error}" error)
        message(FATAL_ERROR "${error}")
    endif()
    include(${output}/gauges.cmake)
    foreach(name IN LISTS GAUGE_NAMES)
        set(folder ${GAUGE_FOLDER_${name}})
        string(TOUPPER ${name} upper)
        # Empty, the dial follows the description's folder wherever it moves; a file named here
        # stays until it is named again.
        set(${upper}_DIAL_BITMAP "" CACHE FILEPATH
            "Dial bitmap built into ${name}.gau (resource 4096); empty: dial.bmp beside its gauge.json")
        if(${upper}_DIAL_BITMAP)
            set(dial ${${upper}_DIAL_BITMAP})
        else()
            set(dial ${folder}/dial.bmp)
        endif()
        set(sources ${output}/${name})
        add_gauge_module(${name} SOURCES ${sources}/records.cpp ${sources}/values.cpp
            DEF ${sources}/${name}.def RC ${sources}/${name}.rc
            DIAL_BITMAP ${dial} DESCRIPTION ${folder}/gauge.json
            DIAL_SIZE ${GAUGE_DIAL_SIZE_${name}} NEEDLE_SIZE ${GAUGE_NEEDLE_SIZE_${name}})
        # The constants of gauge.json, as gauge_data.h; the frame's headers by their folder.
        target_include_directories(${name} PRIVATE ${sources} ${PROJECT_SOURCE_DIR})
    endforeach()
endfunction()

# add_gauge_module(NAME SOURCES file... DEF exports.def RC resources.rc DIAL_BITMAP dial.bmp
#                  DESCRIPTION gauge.json DIAL_SIZE width height NEEDLE_SIZE width height)
function(add_gauge_module name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DEF;RC;DIAL_BITMAP;DESCRIPTION"
        "SOURCES;DIAL_SIZE;NEEDLE_SIZE")
    add_library(${name} SHARED ${ARG_SOURCES} ${ARG_RC} $<TARGET_OBJECTS:gauge_frame>)
    # The resource script takes its bitmaps' lines from a file written here, with the paths
    # that this build was configured with (a define holding a quoted path does not survive
    # windres's preprocessor call). windres reports no dependencies, so the resources name
    # both that file (rewritten only when a path changes) and the bitmaps: another path or
    # new content rebuilds them.
    foreach(bitmap IN ITEMS ${ARG_DIAL_BITMAP} ${GAUGE_NEEDLE_BITMAP})
        if(NOT EXISTS ${bitmap})
            message(FATAL_ERROR "${name}: bitmap ${bitmap} does not exist")
        endif()
    endforeach()
    set(bitmaps_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_bitmaps)
    file(CONFIGURE OUTPUT ${bitmaps_dir}/gauge_bitmaps.rc CONTENT
        "4096 BITMAP \"${ARG_DIAL_BITMAP}\"\n8192 BITMAP \"${GAUGE_NEEDLE_BITMAP}\"\n")
    set_property(SOURCE ${ARG_RC} APPEND PROPERTY INCLUDE_DIRECTORIES ${bitmaps_dir})
    set_property(SOURCE ${ARG_RC} APPEND PROPERTY OBJECT_DEPENDS
        ${bitmaps_dir}/gauge_bitmaps.rc ${ARG_DIAL_BITMAP} ${GAUGE_NEEDLE_BITMAP})
    gauge_freestanding(${name})
    gauge_check_bitmaps(${name} ${ARG_DESCRIPTION} ${ARG_DIAL_BITMAP} ${GAUGE_NEEDLE_BITMAP}
        DIAL_SIZE ${ARG_DIAL_SIZE} NEEDLE_SIZE ${ARG_NEEDLE_SIZE})
    # Modules land at the top of the build tree, named as the host expects.
    set_target_properties(${name} PROPERTIES
        PREFIX "" SUFFIX ".gau" OUTPUT_NAME ${name}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    get_filename_component(def ${ARG_DEF} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

    if(MSVC AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # A double is 8-aligned in this ABI while the stack promises only 4, so clang would
        # realign the frame of every value routine for the one double it stores to reach ST0.
        # Plain moves and x87 loads need no alignment: take 8 as given for the gauge's own code.
        target_compile_options(${name} PRIVATE /clang:-mstack-alignment=8)
    endif()
    if(MSVC)
        # No run-time library, so the image's entry is ModuleEntry itself. Identical
        # functions stay apart: each needle names its own value routine.
        target_link_options(${name} PRIVATE /NODEFAULTLIB /ENTRY:ModuleEntry /DYNAMICBASE
            /BASE:${GAUGE_IMAGE_BASE} /MANIFEST:NO /OPT:REF /OPT:NOICF /INCREMENTAL:NO
            /MERGE:.rdata=.text)
        # A loader of the panel system's era refuses an image that asks for a newer system:
        # Windows 4.0, as the GNU build declares.
        target_link_options(${name} PRIVATE /SUBSYSTEM:WINDOWS,4.0 /OSVERSION:4.0)
        if(CMAKE_LINKER MATCHES "lld-link")
            # A fixed time stamp, as the GNU build writes, keeps the output byte-reproducible
            # without the debug directory that /Brepro adds.
            target_link_options(${name} PRIVATE /timestamp:0)
            # lld-link leaves the PE checksum 0 (it has no /RELEASE): written after the link.
            find_package(Python3 REQUIRED COMPONENTS Interpreter)
            add_custom_command(TARGET ${name} POST_BUILD
                COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/pe_checksum.py
                    $<TARGET_FILE:${name}>
                COMMENT "Writing the PE checksum of ${name}" VERBATIM)
            set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
                ${PROJECT_SOURCE_DIR}/cmake/pe_checksum.py)
        endif()
        if(GAUGE_EXPORT_TABLE_FROM_DEF)
            gauge_export_table(${name} ${def})
        else()
            target_sources(${name} PRIVATE ${def})
        endif()
    else()
        # The linker script leaves out the import directory that the default script writes
        # even for a module that imports nothing; a misspelt entry would only warn.
        target_sources(${name} PRIVATE ${def})
        target_link_options(${name} PRIVATE -nostdlib -Wl,--entry,_ModuleEntry@12
            -Wl,--fatal-warnings -Wl,--no-insert-timestamp -Wl,--dynamicbase
            -Wl,--image-base,${GAUGE_IMAGE_BASE} -Wl,--disable-auto-import -Wl,--strip-all
            -Wl,-T,${PROJECT_SOURCE_DIR}/cmake/gnu-module.ld)
        set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
            ${PROJECT_SOURCE_DIR}/cmake/gnu-module.ld)
    endif()
endfunction()

# Some linkers number a .def file's exports from ordinal base 0 with an empty slot 0. For them
# the export directory is written from the same .def file as a COFF object of our own, which
# the linker takes in place of one it would make.
function(gauge_export_table name def)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
    file(STRINGS ${def} lines)
    set(symbols "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^LIBRARY[ \t]+\"?([^\" \t]+)\"?")
            set(library ${CMAKE_MATCH_1})
        elseif(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]+DATA")
            list(LENGTH symbols count)
            math(EXPR expected "${count} + 1")
            if(NOT CMAKE_MATCH_2 EQUAL expected)
                message(FATAL_ERROR "${def}: ordinals must run from 1 in the order listed")
            endif()
            list(APPEND symbols ${CMAKE_MATCH_1})
        endif()
    endforeach()
    list(LENGTH symbols count)
    if(NOT library OR count EQUAL 0)
        message(FATAL_ERROR "${def}: expected a LIBRARY line and DATA exports with ordinals")
    endif()
    # Addresses in ordinal order; names sorted, each with its slot in the address table.
    set(addresses "")
    foreach(symbol IN LISTS symbols)
        string(APPEND addresses "    .rva _${symbol}\n")
    endforeach()
    set(sorted ${symbols})
    list(SORT sorted)
    set(nameRvas "")
    set(ordinals "")
    set(strings "")
    foreach(symbol IN LISTS sorted)
        list(FIND symbols ${symbol} slot)
        string(APPEND nameRvas "    .rva name_${symbol}\n")
        string(APPEND ordinals "    .short ${slot}\n")
        string(APPEND strings "name_${symbol}:\n    .asciz \"${symbol}\"\n")
    endforeach()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_exports.s)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/export-table.s.in ${source} @ONLY)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}_exports.obj)
    add_custom_command(OUTPUT ${object}
        COMMAND ${GAUGE_ASSEMBLER} --target=i686-pc-windows-msvc -c ${source} -o ${object}
        DEPENDS ${source}
        COMMENT "Assembling the export table of ${name}")
    target_sources(${name} PRIVATE ${object})
endfunction()
