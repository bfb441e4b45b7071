# Shared helpers for the project's libraries, programs and tests.

# g++ 12 gives false -Wrestrict warnings inside libstdc++ at -O2 and above,
# and false -Wmismatched-new-delete ones on coroutine frames at -O2.
set(TARNWICK_WARNINGS -Wall -Wextra -Werror -Wno-error=restrict -Wno-error=mismatched-new-delete)

# Boost.Asio compiled once, in base, instead of in every translation unit.
set(TARNWICK_ASIO_DEFINES BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_SEPARATE_COMPILATION)

# Unity builds: the sources of a target compiled a few at a time as one
# translation unit, so the heavy headers (Asio, Beast, nlohmann, GoogleTest)
# are parsed and their templates instantiated once per batch instead of once
# per file. That halves the sanitizer build. Inside a batch a source is no
# longer the main file, so GCC's warning on types of the anonymous namespace
# used in classes of included files does not apply.
option(TARNWICK_UNITY "Compile each target's sources in batches" ON)
function(tarnwick_unity name)
  if(TARNWICK_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tarnwick_library(NAME SOURCES... [DEPS ...])
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tarnwick_unity(${name})
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Marks a target as test code: see TARNWICK_TEST_CODE_OPTIONS.
function(tarnwick_test_code name)
  target_compile_options(${name} PRIVATE ${TARNWICK_TEST_CODE_OPTIONS})
endfunction()

# tarnwick_test(NAME SOURCES... DEPS ... [LABELS ...]); the main is
# testing/tools/test_main.cpp's unless SOURCES bring their own.
function(tarnwick_test name)
  if(NOT TARNWICK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tarnwick_unity(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  tarnwick_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock tarnwick_test_main)
  target_compile_definitions(${name} PRIVATE
    TARNWICK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# Adds each listed folder. A folder without a CMakeLists.txt stops the
# configuration: left out quietly, its library and tests would be missing
# from a build that still looks whole.
function(tarnwick_subdirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/openssl_on_demand.cmake)
