# The published XML schemas beside the core library.
#
# The core finds the request schemas by their published names in its module
# folder (the folder of libRechnova450.so, ${CMAKE_BINARY_DIR}/lib). The schemas
# are not part of the source tree: they come from RECHNOVA_SCHEMA_DIR (by
# default ../shared/schemas) and are copied unaltered at build time.
#
# rechnova_copy_schemas(target): every *.xsd of RECHNOVA_SCHEMA_DIR is copied
# into ${CMAKE_BINARY_DIR}/lib before `target` is built, and into
# ${CMAKE_BINARY_DIR}/bin too, the module folder of test programs that link the
# core statically; `cmake --install` puts them beside the installed core.
# Configuring fails when
# the folder holds no generalInvoiceRequest_450.xsd.

function(rechnova_copy_schemas target)
  if(NOT EXISTS "${RECHNOVA_SCHEMA_DIR}/generalInvoiceRequest_450.xsd")
    message(FATAL_ERROR
      "The schema folder '${RECHNOVA_SCHEMA_DIR}' holds no generalInvoiceRequest_450.xsd. "
      "Set the cache variable RECHNOVA_SCHEMA_DIR to the folder of the published schemas "
      "(generalInvoiceRequest_4x0.xsd, xmldsig-core-schema.xsd, xenc-schema.xsd).")
  endif()

  # One copy step for the whole build, however many targets ask for it.
  if(NOT TARGET rechnova_schemas)
    file(GLOB _rechnova_xsd CONFIGURE_DEPENDS "${RECHNOVA_SCHEMA_DIR}/*.xsd")
    set(_copies)
    foreach(_source ${_rechnova_xsd})
      get_filename_component(_name "${_source}" NAME)
      foreach(_folder lib bin)
        set(_copy "${CMAKE_BINARY_DIR}/${_folder}/${_name}")
        add_custom_command(
          OUTPUT "${_copy}"
          COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/${_folder}"
          COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_source}" "${_copy}"
          DEPENDS "${_source}"
          COMMENT "Copying the schema ${_name} into ${_folder}"
          VERBATIM)
        list(APPEND _copies "${_copy}")
      endforeach()
    endforeach()
    add_custom_target(rechnova_schemas ALL DEPENDS ${_copies})
    # The installed core finds them in its module folder as well.
    install(FILES ${_rechnova_xsd} DESTINATION lib)
  endif()
  add_dependencies(${target} rechnova_schemas)
endfunction()
