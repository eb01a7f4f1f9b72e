# Writes OUTPUT, a C++ file holding each template of INPUTS (NAME=PATH;...) as a string_view
# NAME, so that the generator carries its templates in itself.
set(content "// Generated from tools/panelhost/gaugebuild/templates/ by embed_templates.cmake; do not edit.\n")
string(APPEND content "#include \"gaugebuild/module_templates.h\"\n\nnamespace panelhost::gaugebuild::templates {\n")
foreach(pair IN LISTS INPUTS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    file(READ "${path}" text HEX)
    # As bytes: no raw-string delimiter can clash with the text, and no literal length limit.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text}")
    string(APPEND content "namespace {\nconst char ${name}Bytes[] = {${bytes}};\n}\n")
    string(APPEND content "const std::string_view ${name}(${name}Bytes, sizeof ${name}Bytes);\n")
endforeach()
string(APPEND content "\n} // namespace panelhost::gaugebuild::templates\n")
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
