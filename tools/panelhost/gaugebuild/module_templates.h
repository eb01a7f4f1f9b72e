// The templates of a module's sources (templates/*.in), compiled in: the generator needs no file
// beside it, in a build tree or installed.
#pragma once

#include <string_view>

namespace panelhost::gaugebuild::templates {

extern const std::string_view gaugeData;          // gauge_data.h.in
extern const std::string_view records;            // records.cpp.in
extern const std::string_view needle;             // needle.cpp.in, once for each needle
extern const std::string_view valuePlain;         // value_plain.cpp.in
extern const std::string_view valuePlainRounded;  // value_plain_rounded.cpp.in
extern const std::string_view valueScaled;        // value_scaled.cpp.in
extern const std::string_view valueScaledRounded; // value_scaled_rounded.cpp.in
extern const std::string_view moduleDef;          // module.def.in
extern const std::string_view moduleRc;           // module.rc.in

} // namespace panelhost::gaugebuild::templates
