# What the CMake scripts of the tests share: a throw-away build of the gauge modules with the
# configure-time choices a panel builder makes.

# Stops `script` unless every variable named after it was given with -D.
function(require_variables script)
    foreach(variable IN LISTS ARGN)
        if(NOT DEFINED ${variable})
            message(FATAL_ERROR "${script}: ${variable} is not set")
        endif()
    endforeach()
endfunction()

# Configures the modules in `build` with the toolchain TOOLCHAIN_FILE names, the source generator
# GAUGE_SOURCE_GENERATOR names and the settings that follow (-DNAME=VALUE...), then builds
# `target` ("all" for everything). Sets `failed` in the caller.
function(build_modules build target failed)
    require_variables(build_modules GAUGE_SOURCE_GENERATOR)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=MinSizeRel
            -DGAUGE_SOURCE_GENERATOR=${GAUGE_SOURCE_GENERATOR} ${ARGN}
        OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ${target}
            OUTPUT_QUIET RESULT_VARIABLE status)
    endif()
    set(${failed} ${status} PARENT_SCOPE)
endfunction()
