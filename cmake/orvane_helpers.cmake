# Library files whose file-local helpers or macros would meet another file's in a unity batch (paths
# relative to src/; tests/tools/check_unity_batches.py finds them). The core and the viewer keep their
# own lists beside their sources.
set(ORVANE_LIBRARIES_OUTSIDE_UNITY)

# orvane_add_library(<name> [DIRS <dir>...] [EXCLUDE <dir>...] [DEPS <target>...] [TEST_DEPS <target>...])
#   A static library from every .cpp below src/<name>/ (or below the given DIRS, relative to src/),
#   leaving out *_test.cpp and anything below an EXCLUDE dir (relative to src/). Includes are rooted at src/. When ORVANE_BUILD_TESTS is on and test
#   files exist, their executable <name>_test is added too, linked with GoogleTest, registered with ctest.
function(orvane_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${name})
  endif()
  set(sources)
  set(tests)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    foreach(f ${found})
      set(skip FALSE)
      foreach(ex ${ARG_EXCLUDE})
        if(f MATCHES "^${PROJECT_SOURCE_DIR}/src/${ex}/")
          set(skip TRUE)
        endif()
      endforeach()
      if(skip)
        continue()
      endif()
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    # A library's units share most of their headers: compiled 32 to a batch, each header is parsed once
    # a batch (a format library is one batch). A library may set its own batch size after this.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
    foreach(f ${sources})
      foreach(apart ${ORVANE_LIBRARIES_OUTSIDE_UNITY})
        if(f STREQUAL "${PROJECT_SOURCE_DIR}/src/${apart}")
          set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(ORVANE_BUILD_TESTS AND tests)
    orvane_add_test(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# Test files whose file-local helpers share names with another test file's: each is compiled on its own
# instead of in a unity batch (paths relative to src/).
set(ORVANE_TESTS_OUTSIDE_UNITY
    orvane_core/bench/fit_geometry_test.cpp
    orvane_core/camera/distortion/lens_inversion_test.cpp
    orvane_core/features/kdforest/feature_sources_test.cpp
    orvane_core/features/kdforest/kdforest_file_test.cpp
    orvane_core/features/kdforest/kdforest_test.cpp
    orvane_core/features/kdforest/lazy_kdforest_test.cpp
    orvane_core/features/optical_flow/optical_flow_test.cpp
    orvane_core/features/optical_flow/variational_test.cpp
    orvane_core/geometry/bundle_adjust/ba_residuals_test.cpp
    orvane_core/geometry/focal_vote/column_scan/kernels_test.cpp
    orvane_core/geometry/focal_vote/column_scan/residuals_f32_test.cpp
    orvane_core/geometry/focal_vote/column_scan/rotation_scan_test.cpp
    orvane_core/geometry/reconstruction_growth/reconstruction_growth_test.cpp
    orvane_core/patch/cloud/patch_cloud_test.cpp
    orvane_core/reconstruction/reconstruction_test.cpp
    orvane_core_base/geometry/primitives/rotation_test.cpp
    orvane_matches_format/matches_verify_test.cpp
    orvane_sift_format/sift_reader_test.cpp
    orvane_sift_format/sift_verifier_test.cpp
    orvane_zuvo_format/zuvo_verify_test.cpp
    vyo_explorer/state/reframe_test.cpp)

# orvane_add_test(<exe> SOURCES <file>... DEPS <target>...)
#   A GoogleTest executable registered with ctest; tests run with the source tree's fixtures dir in
#   ORVANE_TEST_FIXTURES. Its files are compiled in unity batches of 64: the test code shares most of
#   its headers and template instantiations (GoogleTest's and GoogleMock's above all), which a batch
#   parses and compiles once; at -Og two batches of 32 joined build in a fifth less CPU time than apart.
#   The sanitizer build keeps 32: its instrumented batches take several times the memory.
function(orvane_add_test exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  if(ORVANE_SANITIZE)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  else()
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 64)
  endif()
  foreach(f ${ARG_SOURCES})
    foreach(apart ${ORVANE_TESTS_OUTSIDE_UNITY})
      if(f STREQUAL "${PROJECT_SOURCE_DIR}/src/${apart}")
        set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test code is compiled far more than it runs: -Og spends a third less on its code generation than -O1
  # and half less than -O2; the library it calls keeps its own flags, so the answers it checks are the
  # library's.
  target_compile_options(${exe} PRIVATE -Og)
  # Most of a test batch's parsing is GoogleTest and GoogleMock: parse them once. The executables built
  # with the same flags share the first one's precompiled header; the viewer's, whose libraries add macros
  # of their own, makes its own.
  get_property(pch_owner GLOBAL PROPERTY ORVANE_TEST_PCH_OWNER)
  if(pch_owner AND NOT vyo_explorer IN_LIST ARG_DEPS)
    target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <vector> <string> <memory>
                              <filesystem>)
    if(NOT vyo_explorer IN_LIST ARG_DEPS)
      set_property(GLOBAL PROPERTY ORVANE_TEST_PCH_OWNER ${exe})
    endif()
  endif()
  target_compile_definitions(${exe} PRIVATE ORVANE_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVANE_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp")
  # After the cases found above: the longest of them start first.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/test_costs.cmake)
endfunction()
