# Checks every made form against the form schema and copies forms and profiles
# into each of TARGETS (folders, ';'-separated). Any form that fails stops the build.
file(GLOB _forms ${FORMS}/*.vps)
list(LENGTH _forms _count)
if(NOT _count EQUAL 63)
  message(FATAL_ERROR "expected 63 default forms, made ${_count}")
endif()
execute_process(COMMAND ${XMLLINT} --noout --nonet --schema ${SCHEMA} ${_forms}
                RESULT_VARIABLE _result OUTPUT_QUIET ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "default forms do not match ${SCHEMA}:\n${_errors}")
endif()
file(GLOB _profiles ${FORMS}/*.vpd)
foreach(_target IN LISTS TARGETS)
  file(MAKE_DIRECTORY ${_target})
  file(COPY ${_forms} ${_profiles} DESTINATION ${_target})
endforeach()
