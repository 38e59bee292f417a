# Writes quillmar-render's manual page from its --help and --version with help2man, compressed as Debian
# wants it. Stops the build if the renderer does not answer both (exit 0, "quillmar-render <version>" on
# the first line of --version), so that a broken option never turns into a manual page of error text.
# cmake -DRENDER=<quillmar-render> -DVERSION=<project version> -DHELP2MAN=<help2man> -DEPOCH=<seconds>
#       -DOUTPUT=<page.1.gz> -P RenderManPage.cmake
cmake_policy(VERSION 3.22)

execute_process(COMMAND "${RENDER}" --version RESULT_VARIABLE failed OUTPUT_VARIABLE version_text ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" first_line "${version_text}")
if(failed OR NOT first_line STREQUAL "quillmar-render ${VERSION}")
    message(FATAL_ERROR "'${RENDER} --version' must exit 0 and print 'quillmar-render ${VERSION}' first; "
                        "it printed '${first_line}'")
endif()
execute_process(COMMAND "${RENDER}" --help RESULT_VARIABLE failed OUTPUT_VARIABLE help_text ERROR_QUIET)
if(failed OR NOT help_text MATCHES "quillmar-render")
    message(FATAL_ERROR "'${RENDER} --help' must exit 0 and print the usage on standard output")
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${EPOCH}" LC_ALL=C.UTF-8
                        "${HELP2MAN}" --no-info --section 1
                        --name "removes room reverberation from speech recordings"
                        --output "${page}" "${RENDER}"
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "help2man failed on ${RENDER}")
endif()
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
endif()
