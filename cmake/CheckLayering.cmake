# Checks that the source folders depend one way only: engine <- processor <- ui <- app, and the plugins
# (plugin/) beside the application: nothing before them includes their headers.
# A folder's sources may include its own headers and those of the folders before it, never a header of a
# folder after it. Run as a script: cmake -DSOURCE_DIR=<project root> -P CheckLayering.cmake
cmake_policy(VERSION 3.22)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "CheckLayering.cmake needs -DSOURCE_DIR=<project root>")
endif()

set(layers engine processor ui app plugin)
list(LENGTH layers layer_count)
math(EXPR last_layer "${layer_count} - 1")

set(violations "")
foreach(index RANGE ${last_layer})
    list(GET layers ${index} layer)

    # The headers of every later folder.
    set(later_headers "")
    math(EXPR next "${index} + 1")
    if(next LESS_EQUAL last_layer)
        foreach(later_index RANGE ${next} ${last_layer})
            list(GET layers ${later_index} later)
            file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}/${later}" "${SOURCE_DIR}/${later}/*.h")
            foreach(header IN LISTS headers)
                get_filename_component(name "${header}" NAME)
                list(APPEND later_headers "${name}")
            endforeach()
        endforeach()
    endif()
    if(NOT later_headers)
        continue()
    endif()

    file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
            get_filename_component(name "${included}" NAME)
            if(name IN_LIST later_headers)
                file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
                list(APPEND violations "${shown} includes ${included}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Dependencies must run engine <- processor <- ui <- app; these includes go the other way:\n  ${text}")
endif()
