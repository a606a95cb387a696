# The front-end embedding step keeps its lock under build/, also in a checkout without
# node_modules (a fresh clone), where it used to land in the repository's root.
#   cmake -DEMBED=<embed_front_end.cmake> -DWORK=<scratch folder> -P front_end_lock_test.cmake

file(REMOVE_RECURSE "${WORK}")
set(repo "${WORK}/repo")
file(MAKE_DIRECTORY "${repo}/src" "${repo}/dist")
file(WRITE "${repo}/src/main.ts" "")
# Built after its source, so that nothing needs rebuilding.
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1)
file(WRITE "${repo}/dist/index.html" "<!doctype html>")

# Only the lock matters here: the embedding tool is one that does nothing.
find_program(no_op true REQUIRED)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DREPO=${repo} -DDIST=${repo}/dist -DTOOL=${no_op} -DOUTPUT=${WORK}/pages.cpp
    -DBUILD_FRONT_END=OFF -P "${EMBED}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the embedding step failed: ${result}")
endif()
if(EXISTS "${repo}/.velk-front-end.lock")
  message(FATAL_ERROR "the lock landed in the repository's root")
endif()
if(NOT EXISTS "${repo}/build/.velk-front-end.lock")
  message(FATAL_ERROR "no lock under build/")
endif()
message(STATUS "lock under build/")
