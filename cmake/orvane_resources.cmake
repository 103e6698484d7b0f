# orvane_embed_resources(<target> <folder> <function>): adds to <target> a
# generated source whose function `orvane::gui::backend::<function>()` returns
# the *.blob files of <folder>, built into the program. A file added, changed
# or removed in the folder regenerates it.
function(orvane_embed_resources target folder function)
  file(GLOB blobs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*.blob")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources/${function}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDIR=${folder} -DOUTPUT=${output} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake ${blobs}
    COMMENT "Embedding the resources of ${folder}")
  target_sources(${target} PRIVATE ${output})
  # The assembler reads the files, so the object depends on them too.
  set_source_files_properties(${output} PROPERTIES OBJECT_DEPENDS "${blobs}")
endfunction()
