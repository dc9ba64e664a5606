# Interface libraries compiled from an IDL file.
#
# rechnova_idl_typelib(<target> IDL <file.idl> NAME <Name> COMMENT <text> [INSTALL])
#
# Compiles <file.idl> with the IDL compiler into <rechnova/<Name>.h> and
# <rechnova/<Name>_typeinfo.h> under RECHNOVA_GENERATED_INCLUDE, and adds
# <target>, a header-only library that makes those headers before its users
# are built. The custom target <target>_headers makes the headers alone, for
# targets that include them without linking <target>. INSTALL also installs
# both headers into include/rechnova.

function(rechnova_idl_typelib target)
  cmake_parse_arguments(ARG "INSTALL" "IDL;NAME;COMMENT" "" ${ARGN})
  if(NOT ARG_IDL OR NOT ARG_NAME)
    message(FATAL_ERROR "rechnova_idl_typelib(${target}): IDL and NAME are required")
  endif()
  set(_header ${RECHNOVA_GENERATED_INCLUDE}/rechnova/${ARG_NAME}.h)
  set(_typeinfo ${RECHNOVA_GENERATED_INCLUDE}/rechnova/${ARG_NAME}_typeinfo.h)
  add_custom_command(
    OUTPUT ${_header} ${_typeinfo}
    COMMAND ${Python3_EXECUTABLE} ${RECHNOVA_IDLC}
            --header ${_header}
            --typeinfo ${_typeinfo}
            ${ARG_IDL}
    DEPENDS ${ARG_IDL} ${RECHNOVA_IDLC_SOURCES}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  add_custom_target(${target}_headers DEPENDS ${_header} ${_typeinfo})

  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_headers)
  target_include_directories(${target} INTERFACE ${RECHNOVA_GENERATED_INCLUDE})
  target_link_libraries(${target} INTERFACE rechnova_platform)
  if(ARG_INSTALL)
    install(FILES ${_header} ${_typeinfo} DESTINATION include/rechnova)
  endif()
endfunction()
