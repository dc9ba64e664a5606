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
# the folder lacks one of the five schemas the core reads (the request schemas
# 4.50, 4.40 and 4.30, which import the signature and encryption schemas).

set(RECHNOVA_SCHEMA_FILES
    generalInvoiceRequest_450.xsd generalInvoiceRequest_440.xsd generalInvoiceRequest_430.xsd
    xmldsig-core-schema.xsd xenc-schema.xsd)

function(rechnova_copy_schemas target)
  set(_missing)
  foreach(_schema ${RECHNOVA_SCHEMA_FILES})
    if(NOT EXISTS "${RECHNOVA_SCHEMA_DIR}/${_schema}")
      list(APPEND _missing ${_schema})
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing ", " _missing)
    list(JOIN RECHNOVA_SCHEMA_FILES ", " _all)
    message(FATAL_ERROR
      "The schema folder '${RECHNOVA_SCHEMA_DIR}' lacks ${_missing}. "
      "Set the cache variable RECHNOVA_SCHEMA_DIR to the folder of the published schemas (${_all}); "
      "through scripts/setup or scripts/test: RECHNOVA_CMAKE_ARGS=-DRECHNOVA_SCHEMA_DIR=/path/to/schemas.")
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
