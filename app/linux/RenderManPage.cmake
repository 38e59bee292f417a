# Writes quillmar-render's manual page from its --help with help2man, compressed as Debian wants it, with
# the hand-written EXAMPLES of EXAMPLES_FILE in place of help2man's (which runs the examples together into
# one paragraph). The version is given to help2man rather than read from --version, whose model lines it
# would append to the last section. Stops the build if the renderer does not answer both options (exit 0,
# "quillmar-render <version>" on the first line of --version), so that a broken option never turns into a
# manual page of error text.
# cmake -DRENDER=<quillmar-render> -DVERSION=<project version> -DHELP2MAN=<help2man> -DEPOCH=<seconds>
#       -DEXAMPLES_FILE=<roff text from .SH EXAMPLES on> -DOUTPUT=<page.1.gz> -P RenderManPage.cmake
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
                        --version-string "${VERSION}"
                        --output "${page}" "${RENDER}"
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "help2man failed on ${RENDER}")
endif()

# help2man's EXAMPLES section runs to the next section or the end of the page.
file(READ "${page}" text)
file(READ "${EXAMPLES_FILE}" examples)
string(FIND "${text}" "\n.SH EXAMPLES\n" start)
if(start LESS 0)
    message(FATAL_ERROR "help2man wrote no EXAMPLES section from '${RENDER} --help'")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${text}" ${start} -1 rest)
string(SUBSTRING "${rest}" 1 -1 after_heading)
string(FIND "${after_heading}" "\n.SH " next)
if(next LESS 0)
    set(tail "")
else()
    math(EXPR next "${next} + 2")
    string(SUBSTRING "${after_heading}" ${next} -1 tail)
endif()
string(SUBSTRING "${text}" 0 ${start} head)
file(WRITE "${page}" "${head}${examples}${tail}")
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
endif()
