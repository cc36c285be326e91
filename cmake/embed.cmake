# Compiles the files under config/ and frontend/dist/ into the executable as a read-only file tree.
# The generator runs at build time, so changed or added files are picked up by the next build.
set(VM_EMBED_DIRS "${CMAKE_SOURCE_DIR}/config" "${CMAKE_SOURCE_DIR}/frontend/dist")
set(VM_EMBED_OUT "${CMAKE_BINARY_DIR}/embedded")
file(GLOB_RECURSE VM_EMBED_INPUTS CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/config/*" "${CMAKE_SOURCE_DIR}/frontend/dist/*")
add_custom_command(
  OUTPUT "${VM_EMBED_OUT}/embedded_files.S" "${VM_EMBED_OUT}/embedded_index.cpp"
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DOUT=${VM_EMBED_OUT}
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake"
  DEPENDS ${VM_EMBED_INPUTS} "${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake"
  COMMENT "Embedding config/ and frontend/dist/")
add_library(vm_embedded_data STATIC "${VM_EMBED_OUT}/embedded_files.S" "${VM_EMBED_OUT}/embedded_index.cpp")
set_source_files_properties("${VM_EMBED_OUT}/embedded_files.S" PROPERTIES OBJECT_DEPENDS "${VM_EMBED_INPUTS}")
