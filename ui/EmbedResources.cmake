# Writes a C++ source and header that hold the given files as byte arrays in namespace qm::resources.
# Run as a script: cmake -DOUTPUT_DIR=... -DFILES="a;b" -P EmbedResources.cmake
# Each file becomes <identifier> and <identifier>Size, the identifier being its name with every
# character that is not a letter or digit replaced by '_' (check-lg.svg -> check_lg_svg).

set(header "#pragma once\n\n// Generated from the files in ui/icons, ui/resources and ui/translations. Do not edit.\n\nnamespace qm::resources\n{\n")
set(source "#include \"QMUIResources.h\"\n\nnamespace qm::resources\n{\n")

foreach(path IN LISTS FILES)
    get_filename_component(name "${path}" NAME)
    string(MAKE_C_IDENTIFIER "${name}" id)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
    string(APPEND header "extern const unsigned char ${id}[];\nconstexpr int ${id}Size = ${size};\n")
    # A trailing zero makes text resources usable as C strings; it is not counted in the size.
    string(APPEND source "const unsigned char ${id}[] = {\n    ${bytes}0x00\n};\n")
endforeach()

string(APPEND header "} // namespace qm::resources\n")
string(APPEND source "} // namespace qm::resources\n")

# Rewrite only on change, so that dependants are not rebuilt for nothing.
function(write_if_changed file content)
    set(old "")
    if(EXISTS "${file}")
        file(READ "${file}" old)
    endif()
    if(NOT old STREQUAL content)
        file(WRITE "${file}" "${content}")
    endif()
endfunction()

write_if_changed("${OUTPUT_DIR}/QMUIResources.h" "${header}")
write_if_changed("${OUTPUT_DIR}/QMUIResources.cpp" "${source}")
