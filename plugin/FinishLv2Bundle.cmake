# Completes the LV2 bundle that JUCE's helper wrote: files the plugin under a class hosts show (LV2 has no
# restoration class; dynamics is the nearest), then fails unless the Turtle and the library name the same
# plugin URI, the one the build gave.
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

string(FIND "${manifest}" "lv2:DynamicsPlugin" classified)
if(classified EQUAL -1)
    file(APPEND "${BUNDLE}/manifest.ttl" "\n<${URI}>\n\ta lv2:DynamicsPlugin .\n")
endif()
