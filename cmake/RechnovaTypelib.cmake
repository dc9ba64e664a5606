# Interface libraries compiled from an IDL file.
#
# rechnova_idl_typelib(<target> IDL <file.idl> NAME <Name> COMMENT <text>
#                      [OUTPUTS <kind>...] [OPTIONS <idlc argument>...]
#                      [DEPENDS <file>...] [LINK <target>...]
#                      [INSTALL [INSTALL_OUTPUTS <kind>...]])
#
# Compiles <file.idl> with the IDL compiler into <rechnova/<Name>.h> and
# <rechnova/<Name>_typeinfo.h> under RECHNOVA_GENERATED_INCLUDE, and adds
# <target>, a header-only library that makes those headers before its users
# are built. The custom target <target>_headers makes the headers alone, for
# targets that include them without linking <target>.
#
# OUTPUTS asks for more of the compiler's headers, each <rechnova/<Name>_<suffix>.h>:
#   invoker -> _invoker, declmacro -> _decl, replay -> _replay,
#   marshal -> _marshal, forwarders -> _forward, recorder -> _recorder,
#   slotcaller -> _slotcall.
# OPTIONS go to the compiler as they stand (namespace, library name, GUIDs);
# DEPENDS names files they read. LINK is what <target> links besides the
# platform (default rechnova_platform). INSTALL installs the header and the
# type information into include/rechnova, and the OUTPUTS named in
# INSTALL_OUTPUTS with them. The OUTPUTS that are not installed are the
# build's own (they may need headers of the engine's libraries): they go under
# RECHNOVA_INTERNAL_INCLUDE, out of the folder that pkg-config names, whose
# every header compiles with pkg-config's flags alone.

set(_RECHNOVA_IDLC_SUFFIX_invoker invoker)
set(_RECHNOVA_IDLC_SUFFIX_declmacro decl)
set(_RECHNOVA_IDLC_SUFFIX_replay replay)
set(_RECHNOVA_IDLC_SUFFIX_marshal marshal)
set(_RECHNOVA_IDLC_SUFFIX_forwarders forward)
set(_RECHNOVA_IDLC_SUFFIX_recorder recorder)
set(_RECHNOVA_IDLC_SUFFIX_slotcaller slotcall)

function(rechnova_idl_typelib target)
  cmake_parse_arguments(ARG "INSTALL" "IDL;NAME;COMMENT" "OUTPUTS;OPTIONS;DEPENDS;LINK;INSTALL_OUTPUTS" ${ARGN})
  if(NOT ARG_IDL OR NOT ARG_NAME)
    message(FATAL_ERROR "rechnova_idl_typelib(${target}): IDL and NAME are required")
  endif()
  set(_dir ${RECHNOVA_GENERATED_INCLUDE}/rechnova)
  set(_internal ${RECHNOVA_INTERNAL_INCLUDE}/rechnova)
  set(_outputs ${_dir}/${ARG_NAME}.h ${_dir}/${ARG_NAME}_typeinfo.h)
  set(_install ${_outputs})
  set(_arguments --header ${_dir}/${ARG_NAME}.h --typeinfo ${_dir}/${ARG_NAME}_typeinfo.h)
  foreach(_kind IN LISTS ARG_OUTPUTS)
    set(_suffix ${_RECHNOVA_IDLC_SUFFIX_${_kind}})
    if(NOT _suffix)
      message(FATAL_ERROR "rechnova_idl_typelib(${target}): unknown output ${_kind}")
    endif()
    if(ARG_INSTALL AND _kind IN_LIST ARG_INSTALL_OUTPUTS)
      set(_file ${_dir}/${ARG_NAME}_${_suffix}.h)
      list(APPEND _install ${_file})
    else()
      set(_file ${_internal}/${ARG_NAME}_${_suffix}.h)
      file(REMOVE ${_dir}/${ARG_NAME}_${_suffix}.h)  # where an older build put it: it would hide the new one
    endif()
    list(APPEND _outputs ${_file})
    list(APPEND _arguments --${_kind} ${_file})
  endforeach()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${Python3_EXECUTABLE} ${RECHNOVA_IDLC} ${_arguments} ${ARG_OPTIONS} ${ARG_IDL}
    DEPENDS ${ARG_IDL} ${ARG_DEPENDS} ${RECHNOVA_IDLC_SOURCES}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  add_custom_target(${target}_headers DEPENDS ${_outputs})

  if(NOT ARG_LINK)
    set(ARG_LINK rechnova_platform)
  endif()
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_headers)
  target_include_directories(${target} INTERFACE ${RECHNOVA_GENERATED_INCLUDE} ${RECHNOVA_INTERNAL_INCLUDE})
  target_link_libraries(${target} INTERFACE ${ARG_LINK})
  if(ARG_INSTALL)
    install(FILES ${_install} DESTINATION include/rechnova)
  endif()
endfunction()
