# One folder under server/internal is one package: a static library halvo_<name> built from
# every .cpp that is not a test, and one test program per <file>_test.cpp labelled <name>. The
# folders named by SUBDIRS (api's feature areas) belong to the package too: their files are
# part of its library and its tests, so test file names stay unique across them.
# A command's folder is a package too; its main.cpp is left out of the library (the command's
# own CMakeLists.txt builds the executable from it), so tests can link everything else.
set(HALVO_SERVER_DIR ${CMAKE_SOURCE_DIR}/server)
set(HALVO_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)

function(halvo_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${P_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(halvo_${name} ${HALVO_LIBRARY_KIND} ${srcs})
  target_include_directories(halvo_${name} PUBLIC ${HALVO_SERVER_DIR}/internal ${HALVO_SERVER_DIR})
  target_link_libraries(halvo_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  if(HALVO_TESTS)
    list(TRANSFORM globs REPLACE "\\*\\.cpp$" "*_test.cpp" OUTPUT_VARIABLE test_globs)
    file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${name}_${stem})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE halvo_${name} ${P_TEST_DEPS} fmt::fmt GTest::gmock GTest::gtest_main)
      # From the build directory: with ccache's base_dir, __FILE__ is relative to it, and tests
      # find their testdata/ beside their source that way.
      add_test(NAME ${name}.${stem} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set_tests_properties(${name}.${stem} PROPERTIES LABELS ${name} TIMEOUT 600)
    endforeach()
  endif()
endfunction()
