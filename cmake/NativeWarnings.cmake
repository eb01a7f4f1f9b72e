# Warnings for the native tools and tests: on everywhere, errors in the project's own builds.
option(NATIVE_WARNINGS_AS_ERRORS "Treat warnings in the native tools and tests as errors" OFF)

function(native_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${NATIVE_WARNINGS_AS_ERRORS}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
            $<$<BOOL:${NATIVE_WARNINGS_AS_ERRORS}>:-Werror>)
    endif()
endfunction()
