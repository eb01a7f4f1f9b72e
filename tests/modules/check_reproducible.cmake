# Builds the modules twice from clean, in two different folders, and checks that both builds and
# the reference build give the same bytes: no time stamp and no build path may reach a module.
#   cmake -DSOURCE_DIR=.. -DTOOLCHAIN_FILE=.. -DGAUGE_SOURCE_GENERATOR=.. -DWORK_DIR=..
#         -DREFERENCE_DIR=.. -P this-file
foreach(variable IN ITEMS SOURCE_DIR TOOLCHAIN_FILE GAUGE_SOURCE_GENERATOR WORK_DIR REFERENCE_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_reproducible: ${variable} is not set")
    endif()
endforeach()

foreach(build IN ITEMS first second-build)
    set(dir ${WORK_DIR}/${build})
    file(REMOVE_RECURSE ${dir})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=MinSizeRel
            -DGAUGE_SOURCE_GENERATOR=${GAUGE_SOURCE_GENERATOR}
        OUTPUT_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} OUTPUT_QUIET
            RESULT_VARIABLE failed)
    endif()
    if(failed)
        message(FATAL_ERROR "check_reproducible: the ${build} build in ${dir} failed")
    endif()
endforeach()

foreach(module IN ITEMS dualtach.gau dualpres.gau)
    foreach(other IN ITEMS ${WORK_DIR}/second-build ${REFERENCE_DIR})
        execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
            ${WORK_DIR}/first/${module} ${other}/${module} RESULT_VARIABLE differ)
        if(differ)
            message(FATAL_ERROR "check_reproducible: ${module} differs between "
                "${WORK_DIR}/first and ${other}")
        endif()
    endforeach()
    message(STATUS "${module}: identical in all three builds")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
