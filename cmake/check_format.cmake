# Checks that every C and C++ file git tracks is formatted as the root
# .clang-format says:
#   cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<clang-format> -DGIT=<git>
#         -P check_format.cmake
# The file list comes from git, so new folders are checked without a change
# here. Fails with the formatter's diagnostics for each file it would change;
# `clang-format -i <file>` fixes one.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/tracked_sources.cmake)
pmedian_tracked_sources(files *.cpp *.hpp *.h *.c)
list(LENGTH files file_count)

execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror --style=file ${files}
                WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE format_status)
if(NOT format_status EQUAL 0)
  message(FATAL_ERROR "clang-format would change the files above (clang-format -i <file>)")
endif()
message(STATUS "${file_count} files formatted as .clang-format says")
