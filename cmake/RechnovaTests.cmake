# One GoogleTest program per tests/ folder.
#
#   rechnova_add_test_program(core
#     LIBS rechnova_core rechnova_typelib       # what the tests link besides the test support
#     DEPENDS Rechnova450 regsvr                # targets built before the program (optional)
#     SOURCES
#       address_test.cpp                        # one line per test file
#       amounts_test.cpp
#     THREADS
#       logsettings_test.cpp)                   # files with suites named *Threads (optional)
#
# builds the program <name>_tests from the listed files of the calling folder,
# linked with the test support library (rechnova_testsupport) and gmock/gtest.
# ctest lists each test as "<name>.<Suite>.<Test>", so `ctest -R '^core\.'`
# runs one folder.
#
# Suites whose name ends in "Threads" exercise threads: their tests get the
# ctest label `threads`, and they are what the ThreadSanitizer build
# (RECHNOVA_TSAN) runs. That build compiles only the files listed under THREADS,
# so that it stays small; a file that holds such a suite is listed under both.
# Configuring fails when a *_test.cpp of the folder is not listed, or a file
# with a *Threads suite is missing from THREADS.
#
# The tests see RECHNOVA_TEST_DATA (the folder's data/), RECHNOVA_SAMPLE_DIR,
# RECHNOVA_BIN_DIR and RECHNOVA_LIB_DIR (the build's bin/ and lib/).
# Every test program of the build, with what it needs: `--target rechnova_tests`.
add_custom_target(rechnova_tests)

function(rechnova_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "" "LIBS;DEPENDS;SOURCES;THREADS")
  set(_target ${name}_tests)
  # A test file on disk that the list leaves out would silently never run.
  file(GLOB _on_disk RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_file ${_on_disk})
    if(NOT _file IN_LIST _arg_SOURCES)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_file} is not listed: add it to the SOURCES of "
                          "rechnova_add_test_program(${name}) in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  # A file with a *Threads suite must be in the ThreadSanitizer build.
  foreach(_file ${_arg_SOURCES})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${_file} _suites REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]*Threads,")
    if(_suites AND NOT _file IN_LIST _arg_THREADS)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_file} holds a *Threads suite: list it under THREADS too "
                          "in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  foreach(_file ${_arg_THREADS})
    if(NOT _file IN_LIST _arg_SOURCES)
      message(FATAL_ERROR "${_file} is listed under THREADS but not under SOURCES in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()

  if(RECHNOVA_TSAN)
    if(NOT _arg_THREADS)
      return()
    endif()
    set(_sources ${_arg_THREADS})
  else()
    set(_sources ${_arg_SOURCES})
  endif()

  # The index that scripts/test reads to build only the programs a test regex selects.
  list(JOIN _sources "," _listed)
  set_property(GLOBAL APPEND PROPERTY RECHNOVA_TEST_INDEX "program\t${name}\t${_target}\t${CMAKE_CURRENT_SOURCE_DIR}\t${_listed}")

  add_executable(${_target} ${_sources})
  target_link_libraries(${_target} PRIVATE ${_arg_LIBS} rechnova_testsupport GTest::gtest_main GTest::gmock)
  target_compile_definitions(${_target} PRIVATE
    RECHNOVA_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
    RECHNOVA_SAMPLE_DIR="${RECHNOVA_SAMPLE_DIR}"
    RECHNOVA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    RECHNOVA_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
  if(_arg_DEPENDS)
    add_dependencies(${_target} ${_arg_DEPENDS})
  endif()
  add_dependencies(rechnova_tests ${_target})

  if(RECHNOVA_TSAN)
    gtest_discover_tests(${_target} TEST_PREFIX "${name}." TEST_FILTER "*Threads.*" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS threads)
  else()
    gtest_discover_tests(${_target} TEST_PREFIX "${name}." TEST_FILTER "-*Threads.*" DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${_target} TEST_PREFIX "${name}." TEST_FILTER "*Threads.*" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS threads)
  endif()
endfunction()

# A test added with add_test (not a GoogleTest program) and the targets it needs;
# ALL when it needs the whole build (an installation, say).
function(rechnova_test_needs test)
  list(JOIN ARGN "," _targets)
  set_property(GLOBAL APPEND PROPERTY RECHNOVA_TEST_INDEX "test\t${test}\t${_targets}")
endfunction()

# Writes the index: one line per test program (name, target, folder, files) and
# per other test (name, targets), tab-separated.
function(rechnova_write_test_index)
  get_property(_lines GLOBAL PROPERTY RECHNOVA_TEST_INDEX)
  list(JOIN _lines "\n" _text)
  file(WRITE ${CMAKE_BINARY_DIR}/rechnova-tests.tsv "${_text}\n")
endfunction()
