# One GoogleTest program per *_test.cpp file in DIR, linked with LIBS.
function(rechnova_add_tests dir prefix)
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${prefix}_${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${_target} PRIVATE
      RECHNOVA_TEST_DATA="${dir}/data"
      RECHNOVA_SAMPLE_DIR="${RECHNOVA_SAMPLE_DIR}"
      RECHNOVA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      RECHNOVA_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
    gtest_discover_tests(${_target} TEST_PREFIX "${_name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  endforeach()
endfunction()
