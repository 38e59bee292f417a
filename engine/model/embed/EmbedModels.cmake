# Built-in models: the committed containers in engine/model/containers/ become byte arrays of the engine.
# A small host tool writes one source per container at build time; the engine links them and
# getEmbeddedContainer returns them.
#
# qm_embed_models(<target>)

function(qm_embed_models target)
    set(containerDir ${PROJECT_SOURCE_DIR}/engine/model/containers)
    set(outDir ${CMAKE_CURRENT_BINARY_DIR}/generated/models)
    file(MAKE_DIRECTORY ${outDir})

    # The tool runs on the build machine: a cross build compiles it with the build machine's compiler.
    set(toolSource ${PROJECT_SOURCE_DIR}/engine/model/embed/EmbedBinary.cpp)
    if(CMAKE_CROSSCOMPILING)
        find_program(QM_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
        set(tool ${CMAKE_CURRENT_BINARY_DIR}/host/qm-embed-binary)
        add_custom_command(OUTPUT ${tool}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host
            COMMAND ${QM_HOST_CXX} -std=c++17 -O2 -o ${tool} ${toolSource}
            DEPENDS ${toolSource}
            COMMENT "Building the model embedding tool for the build machine"
            VERBATIM)
    else()
        if(NOT TARGET qm-embed-binary)
            add_executable(qm-embed-binary ${toolSource})
        endif()
        set(tool qm-embed-binary)
    endif()

    set(sources "")
    foreach(model lite full)
        set(input ${containerDir}/${model}.qmmdl)
        set(output ${outDir}/QM_${model}_container.cpp)
        add_custom_command(OUTPUT ${output}
            COMMAND ${tool} ${input} ${output} pse::embedded ${model}Container
            DEPENDS ${tool} ${input}
            COMMENT "Embedding the ${model} model container"
            VERBATIM)
        list(APPEND sources ${output})
    endforeach()
    target_sources(${target} PRIVATE ${sources})
endfunction()
