# kv_add_test_folder(<folder> <target>): one GoogleTest program per test folder,
# linked against the library core so tests reach the internal classes.
# Sources named *_test.cpp are tests; other .cpp files in the folder are helpers.
# A folder may hold resources.cmake to embed test models (see EmbedResources).
# Helpers shared by every test program live in tests/support (#include "kvtest/....h").
# Each program also runs whole, as one test <target>.WholeProgram (label "whole").
# Concurrency tests in <folder>/tsan/*.cpp become a second program <target>_tsan labelled
# "unit;tsan", which the test runner also runs in its ThreadSanitizer build.
function(kv_add_test_folder folder target)
  file(GLOB _tsan_tests CONFIGURE_DEPENDS "${folder}/tsan/*.cpp")
  if(_tsan_tests)
    add_executable(${target}_tsan ${_tsan_tests})
    target_link_libraries(${target}_tsan PRIVATE kvq_core GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_tsan PRIVATE "${folder}" "${folder}/tsan" "${CMAKE_SOURCE_DIR}/tests/support")
    target_compile_definitions(${target}_tsan PRIVATE KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                      KV_BINARY_DIR="${CMAKE_BINARY_DIR}" KV_MODEL_DIR="${KV_MODEL_DIR}")
    # Discovery flattens list-valued properties ("unit;tsan" would become two words), so the two
    # labels are set by a script that runs after the discovered tests are added.
    gtest_discover_tests(${target}_tsan TEST_LIST ${target}_tsan_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    set(_labels "${CMAKE_CURRENT_BINARY_DIR}/${target}_tsan_labels.cmake")
    file(WRITE "${_labels}" "if(${target}_tsan_tests)\n  set_tests_properties(\${${target}_tsan_tests} PROPERTIES LABELS \"unit;tsan\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_labels}")
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${folder}/*.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${target} ${_tests})
  target_link_libraries(${target} PRIVATE kvq_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${folder}" "${CMAKE_SOURCE_DIR}/tests/support")
  target_compile_definitions(${target} PRIVATE KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KV_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                               KV_MODEL_DIR="${KV_MODEL_DIR}")
  if(EXISTS "${folder}/resources.cmake")
    include("${folder}/resources.cmake")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit" TIMEOUT 600)
  # The whole program in one process as well: a test that leaves process-wide state behind (the log
  # level, a cache, a folder) fails the tests after it here, where CTest's one-test runs cannot see it.
  add_test(NAME ${target}.WholeProgram COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target}.WholeProgram PROPERTIES LABELS "unit;whole" TIMEOUT 1800)
endfunction()
