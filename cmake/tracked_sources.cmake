# The files git tracks in SOURCE_DIR that match the patterns, as a list in
# the variable named by out; stops the check when git finds none. Shared by
# the format and clang-tidy checks, so that both see the same files.
#   include(tracked_sources.cmake)
#   pmedian_tracked_sources(files *.cpp *.c)
function(pmedian_tracked_sources out)
  execute_process(COMMAND "${GIT}" ls-files -- ${ARGN}
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE tracked OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0 OR tracked STREQUAL "")
    message(FATAL_ERROR "git ls-files found no sources in ${SOURCE_DIR} (status ${git_status})")
  endif()
  string(REPLACE "\n" ";" tracked "${tracked}")
  set(${out} "${tracked}" PARENT_SCOPE)
endfunction()
