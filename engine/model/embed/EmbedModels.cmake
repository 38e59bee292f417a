# Built-in models: the committed containers in engine/model/containers/ become byte arrays of the engine.
# A small host tool writes one source per container at build time; the engine links them and
# getEmbeddedContainer returns them.
#
# qm_embed_models(<target>)

function(qm_embed_models target)
    set(containerDir ${PROJECT_SOURCE_DIR}/engine/model/containers)
    set(outDir ${CMAKE_CURRENT_BINARY_DIR}/generated/models)
    file(MAKE_DIRECTORY ${outDir})

    if(NOT TARGET qm-embed-binary)
        add_executable(qm-embed-binary ${PROJECT_SOURCE_DIR}/engine/model/embed/EmbedBinary.cpp)
    endif()

    set(sources "")
    foreach(model lite full)
        set(input ${containerDir}/${model}.qmmdl)
        set(output ${outDir}/QM_${model}_container.cpp)
        add_custom_command(OUTPUT ${output}
            COMMAND qm-embed-binary ${input} ${output} pse::embedded ${model}Container
            DEPENDS qm-embed-binary ${input}
            COMMENT "Embedding the ${model} model container"
            VERBATIM)
        list(APPEND sources ${output})
    endforeach()
    target_sources(${target} PRIVATE ${sources})
endfunction()
