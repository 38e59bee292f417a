# Runs quillmar-pack end to end: pack, open, compare; fixed salt and nonce give identical containers;
# every misuse exits with 1, says so on stderr and leaves no output file.
#   cmake -DPACK_TOOL=<quillmar-pack> -DWORK_DIR=<scratch dir> [-DEMULATOR=<runner>] -P PackToolEndToEnd.cmake
# EMULATOR, when given, runs the tool (Wine for a Windows build).

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_tool expectedCode)
    execute_process(COMMAND ${EMULATOR} "${PACK_TOOL}" ${ARGN}
        WORKING_DIRECTORY "${WORK_DIR}"
        RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT code STREQUAL "${expectedCode}")
        message(FATAL_ERROR "quillmar-pack ${ARGN}: exit ${code}, expected ${expectedCode}\nstdout: ${out}\nstderr: ${err}")
    endif()
    if(expectedCode EQUAL 0)
        string(REGEX MATCHALL "\n" lines "${out}")
        list(LENGTH lines lineCount)
        if(NOT lineCount EQUAL 1 OR NOT err STREQUAL "")
            message(FATAL_ERROR "quillmar-pack ${ARGN}: expected one line on stdout and nothing on stderr\nstdout: ${out}\nstderr: ${err}")
        endif()
    elseif(NOT err MATCHES "^quillmar-pack: [^\n]+\n$")
        message(FATAL_ERROR "quillmar-pack ${ARGN}: expected one error line on stderr, got: ${err}")
    endif()
endfunction()

function(expect_same a b)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/${a}" "${WORK_DIR}/${b}" RESULT_VARIABLE different)
    if(different)
        message(FATAL_ERROR "${a} and ${b} differ")
    endif()
endfunction()

function(expect_missing name)
    if(EXISTS "${WORK_DIR}/${name}")
        message(FATAL_ERROR "${name} was written by a failed run")
    endif()
endfunction()

# A payload a little over two cipher blocks, with a nonzero eighth byte and binary-looking content.
string(REPEAT "weights-0123456789;" 8 body)
file(WRITE "${WORK_DIR}/lite.bin" "NEWDRV8X${body}")
file(WRITE "${WORK_DIR}/full.bin" "SIMPLV7X${body}")
file(WRITE "${WORK_DIR}/other.bin" "NOTAMDLX${body}")
file(WRITE "${WORK_DIR}/tiny.bin" "SIMPLV7")

# Pack and open give back identical bytes, for both payload kinds.
foreach(kind IN ITEMS lite full)
    run_tool(0 ${kind}.bin ${kind}.qmm)
    run_tool(0 --open ${kind}.qmm ${kind}.opened)
    expect_same(${kind}.bin ${kind}.opened)
    file(SIZE "${WORK_DIR}/${kind}.bin" payloadSize)
    file(SIZE "${WORK_DIR}/${kind}.qmm" containerSize)
    math(EXPR overhead "${containerSize} - ${payloadSize}")
    if(NOT overhead EQUAL 80)
        message(FATAL_ERROR "container of ${kind} is ${overhead} bytes larger than its payload, expected 80")
    endif()
endforeach()

# Fixed salt and nonce are reproducible; random ones differ between runs.
set(salt 000102030405060708090a0b0c0d0e0f)
set(nonce A0A1A2A3A4A5A6A7A8A9AAAB)
run_tool(0 --salt-hex ${salt} --nonce-hex ${nonce} lite.bin fixed1.qmm)
run_tool(0 lite.bin --nonce-hex ${nonce} --salt-hex ${salt} fixed2.qmm)
expect_same(fixed1.qmm fixed2.qmm)
run_tool(0 --open fixed1.qmm fixed.opened)
expect_same(lite.bin fixed.opened)
run_tool(0 lite.bin random.qmm)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/lite.qmm" "${WORK_DIR}/random.qmm" RESULT_VARIABLE different)
if(NOT different)
    message(FATAL_ERROR "two packs with random salt and nonce gave the same container")
endif()

# An existing output is replaced.
run_tool(0 full.bin fixed2.qmm)
run_tool(0 --open fixed2.qmm fixed2.opened)
expect_same(full.bin fixed2.opened)

# Misuse: each exits 1 with one line on stderr and writes nothing.
run_tool(1)
run_tool(1 lite.bin)
run_tool(1 lite.bin bad1.qmm extra)
run_tool(1 --frobnicate lite.bin bad2.qmm)
run_tool(1 --salt-hex 0011 lite.bin bad3.qmm)
run_tool(1 --nonce-hex ZZ0102030405060708090a0b lite.bin bad4.qmm)
run_tool(1 --salt-hex ${salt} --salt-hex ${salt} lite.bin bad5.qmm)
run_tool(1 lite.bin bad6.qmm --nonce-hex)
run_tool(1 other.bin bad7.qmm)
run_tool(1 tiny.bin bad8.qmm)
run_tool(1 missing.bin bad9.qmm)
run_tool(1 --open lite.qmm)
run_tool(1 --open lite.bin bad10.bin)
run_tool(1 --open missing.qmm bad11.bin)
foreach(i RANGE 1 11)
    expect_missing(bad${i}.qmm)
    expect_missing(bad${i}.bin)
endforeach()
