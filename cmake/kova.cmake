# kova_library(<name> DEPS <targets...>): one static library from every .cc under src/<name>.
function(kova_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  # A learner's row names only the members it sets (C++20 designated initializers);
  # the rest keep their defaults on purpose.
  foreach(src IN LISTS srcs)
    if(src MATCHES "_learners?\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kova_test(<name> DEPS <targets...>): one test executable from every *_test.cc under tests/<name>.
function(kova_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} kova_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    KOVA_BINARY="$<TARGET_FILE:kova>"
    KOVA_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  if(name STREQUAL "integration")
    add_dependencies(${name}_tests kova)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
endfunction()
