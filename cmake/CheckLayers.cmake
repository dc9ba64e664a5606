# The floors of the core include only downwards: core/model includes neither
# objects/ nor xml/, core/xml never includes objects/. Run with
# -DSOURCE_DIR=<tree>; fails naming each include that points up.
set(_rules
  "core/model|objects/|xml/"
  "core/xml|objects/")
set(_found "")
foreach(_rule IN LISTS _rules)
  string(REPLACE "|" ";" _parts "${_rule}")
  list(POP_FRONT _parts _folder)
  file(GLOB _files ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.cpp)
  foreach(_file IN LISTS _files)
    file(STRINGS ${_file} _includes REGEX "^#include \"")
    foreach(_line IN LISTS _includes)
      foreach(_above IN LISTS _parts)
        if(_line MATCHES "^#include \"${_above}")
          string(APPEND _found "\n  ${_file}: ${_line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(_found)
  message(FATAL_ERROR "includes that point up a floor:${_found}")
endif()
