# A folder listed for tarnwick_subdirs without a CMakeLists.txt stops the
# configuration, naming the folder; a listed folder that has one is added.
#   cmake -DSOURCE=<project root> -DWORK=<scratch folder> -P subdirs_missing.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project/present" "${WORK}/project/bare")
file(WRITE "${WORK}/project/present/CMakeLists.txt" "message(STATUS \"present added\")\n")

# The folders listed, and whether the configuration goes through.
foreach(listed "present" "present bare")
  file(WRITE "${WORK}/project/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(subdirs NONE)\n"
    "include(\"${SOURCE}/cmake/tarnwick.cmake\")\n"
    "tarnwick_subdirs(${listed})\n")
  file(REMOVE_RECURSE "${WORK}/build")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${WORK}/project" -B "${WORK}/build"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its messages: compare them with their white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " err_folded "${err}")
  if(listed STREQUAL "present")
    if(NOT rc EQUAL 0 OR NOT out MATCHES "present added")
      message(FATAL_ERROR "a folder with a CMakeLists.txt was not added (${rc}):\n${out}${err}")
    endif()
  elseif(rc EQUAL 0 OR NOT err_folded MATCHES "/bare has no CMakeLists.txt")
    message(FATAL_ERROR
      "a folder without a CMakeLists.txt did not stop the configuration (${rc}):\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "tarnwick_subdirs adds what is there and stops at what is not")
