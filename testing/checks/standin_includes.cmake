# Fails when the stand-in's own code includes product code: the stand-in is
# the peer the agent and the desktop are tested against, so it must not share
# their code, or a fault in it would be on both sides of the wire. Its tests
# may drive the real programs.
#   cmake -DDIR=<testing/standin> -P standin_includes.cmake
if(NOT DIR)
  message(FATAL_ERROR "DIR names the stand-in's folder")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIR}/*.cpp" "${DIR}/*.hpp" "${DIR}/*.h")
list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
if(NOT files)
  message(FATAL_ERROR "no sources under ${DIR}")
endif()
set(found "")
foreach(file ${files})
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](agent|desktop)/")
  foreach(line ${lines})
    file(RELATIVE_PATH name "${DIR}" "${file}")
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the stand-in includes product code:${found}")
endif()
message(STATUS "the stand-in includes no product code")
