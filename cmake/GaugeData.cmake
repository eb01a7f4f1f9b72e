# A gauge's description (its folder's gauge.json) turned into a C++ header at configure time, so
# the module's records take their numbers from the same file that panelhost checks against and
# the artwork generator draws from. Writes DIR/NAME/gauge_data.h; editing gauge.json reconfigures.

function(gauge_json_get out json)
    string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
    if(error)
        message(FATAL_ERROR "${GAUGE_JSON_FILE}: ${error}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Whether a JSON number is a whole power of 2 (1, 2, 4, ...) as written; any other form is
# taken as not one.
function(gauge_power_of_two out number)
    set(${out} FALSE PARENT_SCOPE)
    if(number MATCHES "^[1-9][0-9]*$" AND number LESS 4611686018427387904)
        math(EXPR rest "${number} & (${number} - 1)")
        if(rest EQUAL 0)
            set(${out} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# A JSON number as a C++ double literal.
function(gauge_double out number)
    if(number MATCHES "^-?[0-9]+$")
        set(number "${number}.0")
    endif()
    set(${out} "${number}" PARENT_SCOPE)
endfunction()

# The points of one calibration table, as CalibrationPoint initialisers.
function(gauge_points out json side)
    string(JSON count LENGTH "${json}" calibration ${side})
    math(EXPR last "${count} - 1")
    set(text "")
    foreach(i RANGE ${last})
        gauge_json_get(x "${json}" calibration ${side} ${i} 0)
        gauge_json_get(y "${json}" calibration ${side} ${i} 1)
        gauge_json_get(v "${json}" calibration ${side} ${i} 2)
        gauge_double(v ${v})
        string(APPEND text "    {${x}, ${y}, ${v}},\n")
    endforeach()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# gauge_data_header(JSON_FILE OUTPUT_ROOT [OUTPUT_VARIABLE var]): var receives the folder to add
# to the include path.
function(gauge_data_header json_file output_root)
    set(GAUGE_JSON_FILE ${json_file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
    file(READ ${json_file} json)
    gauge_json_get(name "${json}" name)
    gauge_json_get(unit "${json}" dialUnit)
    gauge_json_get(dialWidth "${json}" dialSize 0)
    gauge_json_get(dialHeight "${json}" dialSize 1)
    gauge_json_get(pivotX "${json}" calibration pivot 0)
    gauge_json_get(pivotY "${json}" calibration pivot 1)
    gauge_points(left "${json}" left)
    gauge_points(right "${json}" right)
    gauge_json_get(lower "${json}" value stops 0)
    gauge_json_get(upper "${json}" value stops 1)
    gauge_json_get(rawDivisor "${json}" value rawDivisor)
    gauge_double(lower ${lower})
    gauge_double(upper ${upper})
    gauge_double(rawDivisor ${rawDivisor})
    gauge_json_get(tooltip "${json}" tooltip)

    set(values "")
    string(JSON scalerDivisor ERROR_VARIABLE none GET "${json}" value scalerDivisor)
    if(NOT none)
        gauge_double(scalerDivisor ${scalerDivisor})
        string(APPEND values "inline constexpr double ScalerDivisor = ${scalerDivisor};\n")
    endif()

    set(variables "")
    string(JSON count LENGTH "${json}" variables)
    math(EXPR lastVariable "${count} - 1")
    foreach(i RANGE ${lastVariable})
        gauge_json_get(id "${json}" variables ${i} id)
        gauge_json_get(symbol "${json}" variables ${i} symbol)
        gauge_json_get(meaning "${json}" variables ${i} meaning)
        string(APPEND variables "inline constexpr uint32_t ${symbol} = ${id}; // ${meaning}\n")
    endforeach()

    set(needles "")
    foreach(side IN ITEMS left right)
        if(side STREQUAL "left")
            set(prefix Left)
        else()
            set(prefix Right)
        endif()
        gauge_json_get(variable "${json}" needles ${side} variable)
        string(APPEND needles "inline constexpr uint32_t ${prefix}NeedleVariable = ${variable};\n")
        string(JSON scaler ERROR_VARIABLE none GET "${json}" needles ${side} scaler)
        if(NOT none)
            string(APPEND needles "inline constexpr uint32_t ${prefix}ScalerVariable = ${scaler};\n")
        endif()
    endforeach()

    string(TOUPPER "${name}_GAUGE_NAME" macroName)
    set(folder ${output_root}/${name})
    file(CONFIGURE OUTPUT ${folder}/gauge_data.h @ONLY CONTENT [=[
// Generated from @name@/gauge.json when the build is configured: edit that file, not this one.
#pragma once

#include "frame/calibration_point.h"

#include <stdint.h>

// The gauge's name, by which panel definitions select it.
#define @macroName@ "@name@"

namespace @name@ {

// Dial values are in @unit@; the dial bitmap is @dialWidth@ x @dialHeight@.
inline constexpr int32_t DialWidth = @dialWidth@;
inline constexpr int32_t DialHeight = @dialHeight@;

// Simulator variables the gauge reads.
@variables@
@needles@
// The value routines' steps: raw / RawDivisor (times scaler / ScalerDivisor where a needle has a
// scaler), then held between the stops, the tables' first and last values.
inline constexpr double RawDivisor = @rawDivisor@;
@values@inline constexpr double LowerStop = @lower@;
inline constexpr double UpperStop = @upper@;

// The tooltip shown over the whole dial.
inline constexpr uint32_t TooltipId = @tooltip@;

// Both needles turn about this dial point.
inline constexpr Pivot NeedlePivot = {@pivotX@, @pivotY@};

// Clockwise around the pivot, screen coordinates: the left scale rises from the lower left.
inline constexpr CalibrationPoint LeftScale[] = {
@left@};

// Falls from the upper right, clockwise; stored as given, not mirrored from the left.
inline constexpr CalibrationPoint RightScale[] = {
@right@};

} // namespace @name@
]=])
    if(ARGC GREATER 2)
        set(${ARGV2} ${output_root} PARENT_SCOPE)
    endif()
endfunction()

# gauge_module_sources(JSON_FILE OUTPUT_DIR SOURCES_VAR DEF_VAR RC_VAR): the module's sources,
# generated from its description: its records (element tree, calibration tables, mouse list),
# its two value routines, its export list and its resource script. The value routines are of one
# of two kinds, chosen by the description: the raw reading / rawDivisor, or, where the needles
# name a scaler, that times the scaler (read through lookup_var) / scalerDivisor; each held
# between the stops.
function(gauge_module_sources json_file out sources_var def_var rc_var)
    set(GAUGE_JSON_FILE ${json_file})
    set(templates ${PROJECT_SOURCE_DIR}/cmake/gauge_sources)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
    file(GLOB template_files ${templates}/*.in)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template_files})
    file(READ ${json_file} json)
    gauge_json_get(NAME "${json}" name)
    if(NOT NAME MATCHES "^[a-z][a-z0-9_]*$")
        message(FATAL_ERROR "${json_file}: name: \"${NAME}\" must be lower-case letters, digits "
            "and _ (it names the module's file and its constants)")
    endif()
    file(RELATIVE_PATH GAUGE_JSON ${PROJECT_SOURCE_DIR} ${json_file})
    string(TOUPPER "${NAME}_GAUGE_NAME" NAME_MACRO)
    gauge_json_get(LEFT_ROUTINE "${json}" needles left routine)
    gauge_json_get(RIGHT_ROUTINE "${json}" needles right routine)
    gauge_json_get(tree "${json}" needles tree)
    gauge_json_get(mouse "${json}" mouseList)

    # The element tree: both needles children of the dial, or the right needle the dial's child
    # and the left needle the right needle's. Parents are defined before their children.
    if(tree STREQUAL "siblings")
        set(ELEMENT_LISTS "GAUGE_RECORD constinit ElementHeader* DialChildren[3] = {&LeftNeedle.header, &RightNeedle.header, nullptr};\n")
        set(order "Left;nullptr;Right;nullptr")
    elseif(tree STREQUAL "chain")
        set(ELEMENT_LISTS "GAUGE_RECORD constinit ElementHeader* DialChildren[2] = {&RightNeedle.header, nullptr};\n\nGAUGE_RECORD constinit ElementHeader* RightNeedleChildren[2] = {&LeftNeedle.header, nullptr};\n")
        set(order "Right;RightNeedleChildren;Left;nullptr")
    else()
        message(FATAL_ERROR "${json_file}: needles.tree: \"${tree}\" is neither \"siblings\" "
            "(both needles children of the dial) nor \"chain\" (the left needle the right's child)")
    endif()
    set(NEEDLES "")
    while(order)
        list(POP_FRONT order SIDE CHILDREN)
        string(TOUPPER ${SIDE} upper)
        set(ROUTINE ${${upper}_ROUTINE})
        configure_file(${templates}/needle.cpp.in ${out}/needle.cpp @ONLY)
        file(READ ${out}/needle.cpp needle)
        string(APPEND NEEDLES "${needle}\n")
    endwhile()
    file(REMOVE ${out}/needle.cpp)

    # The mouse list: one rectangle the host sizes from the dial, with the tooltip; or one the
    # host sizes without a tooltip around one stating the dial's size, with the tooltip.
    if(mouse STREQUAL "hostSized")
        set(MOUSE_LIST "GAUGE_RECORD constinit MouseRect GaugeMouseList[3] = {
    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, 0, 0}, .cursorShape = NoCursor, .tooltipId = ${NAME}::TooltipId},
    mouseRectClose(),
    mouseListEnd(),
};\n")
    elseif(mouse STREQUAL "statedWithinHostSized")
        set(MOUSE_LIST "GAUGE_RECORD constinit MouseRect GaugeMouseList[5] = {
    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, 0, 0}, .cursorShape = NoCursor},
    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, ${NAME}::DialWidth, ${NAME}::DialHeight}, .cursorShape = NoCursor, .tooltipId = ${NAME}::TooltipId},
    mouseRectClose(),
    mouseRectClose(),
    mouseListEnd(),
};\n")
    else()
        message(FATAL_ERROR "${json_file}: mouseList: \"${mouse}\" is neither \"hostSized\" nor "
            "\"statedWithinHostSized\"")
    endif()
    configure_file(${templates}/records.cpp.in ${out}/records.cpp @ONLY)

    # Between the stops a result must be exactly a double, as the host may read all 80 bits of
    # ST0. The registers reach beyond a double's exponent range: a result that would be
    # subnormal or 0 in 64 bits is a normal number there. Where the lower stop lies above every
    # such value, the clamp takes them to the stop; otherwise the routine rounds each step once at
    # a double's own place, through divisors scaled by 2^15360 (the "_rounded" templates; see
    # frame/gauge_definition.h).
    gauge_json_get(LOWER_STOP "${json}" value stops 0)
    if(LOWER_STOP GREATER 2.2250738585072014e-308)
        set(form "")
    else()
        set(form "_rounded")
    endif()

    string(JSON leftScaler ERROR_VARIABLE noLeftScaler GET "${json}" needles left scaler)
    string(JSON rightScaler ERROR_VARIABLE noRightScaler GET "${json}" needles right scaler)
    # With scalers a subnormal quotient can decide a result whatever the stops: a scaler can
    # carry it between them. Rounded through memory, it is rounded once where its divisor is a
    # power of 2 (the quotient is exact in a register); by another divisor it is rounded twice,
    # so those routines round each step once at a double's own place.
    if(NOT (noLeftScaler AND noRightScaler))
        gauge_json_get(rawDivisor "${json}" value rawDivisor)
        string(JSON scalerDivisor ERROR_VARIABLE noScalerDivisor GET "${json}" value
            scalerDivisor)
        gauge_power_of_two(rawExact "${rawDivisor}")
        gauge_power_of_two(scalerExact "${scalerDivisor}")
        if(NOT rawExact OR NOT scalerExact)
            set(form "_rounded")
        endif()
    endif()
    if(noLeftScaler AND noRightScaler)
        configure_file(${templates}/value_plain${form}.cpp.in ${out}/values.cpp @ONLY)
    elseif(NOT noLeftScaler AND NOT noRightScaler)
        # Each scaler's record is named by the variable's symbol.
        string(JSON count LENGTH "${json}" variables)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            gauge_json_get(id "${json}" variables ${i} id)
            gauge_json_get(symbol "${json}" variables ${i} symbol)
            if(id EQUAL leftScaler)
                set(LEFT_SCALER ${symbol})
            endif()
            if(id EQUAL rightScaler)
                set(RIGHT_SCALER ${symbol})
            endif()
        endforeach()
        configure_file(${templates}/value_scaled${form}.cpp.in ${out}/values.cpp @ONLY)
    else()
        message(FATAL_ERROR "${json_file}: needles: both needles have a scaler, or neither")
    endif()
    configure_file(${templates}/module.def.in ${out}/${NAME}.def @ONLY)
    configure_file(${templates}/module.rc.in ${out}/${NAME}.rc @ONLY)
    set(${sources_var} ${out}/records.cpp ${out}/values.cpp PARENT_SCOPE)
    set(${def_var} ${out}/${NAME}.def PARENT_SCOPE)
    set(${rc_var} ${out}/${NAME}.rc PARENT_SCOPE)
endfunction()
