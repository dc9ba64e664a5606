# The sanitizer build and interfaces of one layout under two names.
#
# The out-of-process server publishes the core's interfaces a second time
# under its own identifiers, slot for slot: its objects are called through the
# core's interface of the same layout (the core reads the server's address
# objects; clients hand the server's proxies to code written for the core's
# interfaces). UndefinedBehaviorSanitizer's dynamic type check would take such
# a call for a call on an object of another type. A program that makes such
# calls says so:
#
#   rechnova_allow_proxy_layout(<target>)
#
# which, in the sanitizer and fuzz builds only, gives the program default
# sanitizer options with a suppression file for exactly these classes.
set(RECHNOVA_PROXY_LAYOUT_SUPPRESSIONS ${CMAKE_BINARY_DIR}/ubsan-proxy-layout.supp)
file(WRITE ${RECHNOVA_PROXY_LAYOUT_SUPPRESSIONS}
  "vptr_check:*Proxy_I*\nvptr_check:*CAddress*\nvptr_check:*CServiceExInput*\nvptr_check:*CRechnova*\n"
  "vptr_check:*CGeneralInvoiceRe*\n")

function(rechnova_allow_proxy_layout target)
  if(NOT RECHNOVA_SANITIZE AND NOT RECHNOVA_FUZZ)
    return()
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/ubsan_proxy_layout.cpp)
  target_compile_definitions(${target} PRIVATE
    RECHNOVA_UBSAN_SUPPRESSIONS="${RECHNOVA_PROXY_LAYOUT_SUPPRESSIONS}")
  # The sanitizer runtime finds the program's default options by the dynamic symbol table.
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=__ubsan_default_options")
endfunction()
