# Completes the LV2 bundle that JUCE's helper wrote: fails unless the Turtle and the library name the same
# plugin URI, the one the build gave; files the plugin under a class hosts show (LV2 has no restoration
# class; dynamics is the nearest); and mends what JUCE 7.0.5 writes against the LV2 specifications, so that
# the bundle validates: two UI entries listed as the wrong kind (a feature as extension data and the other
# way round), port properties on parameters (the scale points stay), a project property on a plugin not
# declared a project, and its program state property left undefined.
# cmake -DBUNDLE=<bundle folder> -DURI=<plugin URI> -DLIBRARY=<library> -P FinishLv2Bundle.cmake
cmake_policy(VERSION 3.22)

foreach(ttl manifest.ttl dsp.ttl)
    if(NOT EXISTS "${BUNDLE}/${ttl}")
        message(FATAL_ERROR "${BUNDLE}/${ttl} was not written")
    endif()
    file(READ "${BUNDLE}/${ttl}" text)
    string(FIND "${text}" "<${URI}>" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${BUNDLE}/${ttl} does not describe <${URI}>")
    endif()
endforeach()

# A relative subject such as <Quillmar> is what a wrong URI definition produces.
file(READ "${BUNDLE}/manifest.ttl" manifest)
string(REGEX MATCHALL "<[^>:]+>[ \t\r\n]+a[ \t\r\n]+lv2:Plugin" relative "${manifest}")
if(relative)
    message(FATAL_ERROR "${BUNDLE}/manifest.ttl names a plugin by a relative URI: ${relative}")
endif()

file(STRINGS "${LIBRARY}" found LIMIT_COUNT 1 REGEX "^${URI}")
if(NOT found)
    message(FATAL_ERROR "${LIBRARY} does not carry the URI ${URI}")
endif()

# The helper rewrites the files on every build, so each edit finds JUCE's text. (Turtle's ";" would split a
# CMake list, hence one string(REPLACE) per edit.)
file(READ "${BUNDLE}/ui.ttl" ui)
string(REPLACE "\t\topts:interface ,\n\t\tui:noUserResize ,\n" "\t\topts:interface ,\n" ui "${ui}")
string(REPLACE "\t\tui:noUserResize ,\n\t\topts:interface ,\n" "\t\tui:noUserResize ,\n" ui "${ui}")
file(WRITE "${BUNDLE}/ui.ttl" "${ui}")

file(READ "${BUNDLE}/dsp.ttl" dsp)
string(REPLACE "\tlv2:portProperty lv2:enumeration , lv2:toggled ;\n" "" dsp "${dsp}")
string(REPLACE "\tlv2:portProperty lv2:enumeration ;\n" "" dsp "${dsp}")
string(REPLACE "\ta lv2:Plugin ;\n\tdoap:name" "\ta lv2:Plugin , doap:Project ;\n\tdoap:name" dsp "${dsp}")
file(WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

string(FIND "${manifest}" "lv2:DynamicsPlugin" classified)
if(classified EQUAL -1)
    file(APPEND "${BUNDLE}/manifest.ttl"
        "\n<${URI}>\n\ta lv2:DynamicsPlugin .\n"
        "\n<${URI}:Program>\n\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n"
        "\trdfs:label \"Program\" .\n")
endif()
