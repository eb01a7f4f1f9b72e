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
