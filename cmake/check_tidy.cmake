# Runs clang-tidy with the root .clang-tidy over every C and C++ source git
# tracks that the build compiles (those in its compile_commands.json), and
# through them over the headers they include:
#   cmake -DSOURCE_DIR=<checkout> -DBUILD_DIR=<build> -DCLANG_TIDY=<clang-tidy>
#         -DGIT=<git> -P check_tidy.cmake
# The file list comes from git, so new folders are checked without a change
# here. Fails on any finding (.clang-tidy makes every warning an error).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/tracked_sources.cmake)
pmedian_tracked_sources(tracked *.cpp *.c)

# One compile command per tracked source: the build compiles some sources
# more than once (the library, the plain writer, the portable kernels), and
# clang-tidy would check each of them once per command. Sources of other
# builds (fuzz targets, benchmarks, other platforms) have no command here and
# are left out.
file(READ "${BUILD_DIR}/compile_commands.json" compile_commands)
string(JSON command_count LENGTH "${compile_commands}")
math(EXPR last_command "${command_count} - 1")
set(files "")
set(chosen "")
foreach(index RANGE ${last_command})
  string(JSON file GET "${compile_commands}" ${index} file)
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
  if(relative IN_LIST tracked AND NOT file IN_LIST files)
    list(APPEND files "${file}")
    string(JSON command GET "${compile_commands}" ${index})
    if(NOT chosen STREQUAL "")
      string(APPEND chosen ",\n")
    endif()
    string(APPEND chosen "${command}")
  endif()
endforeach()
list(LENGTH files file_count)
if(file_count EQUAL 0)
  message(FATAL_ERROR "None of the tracked sources is in ${BUILD_DIR}/compile_commands.json")
endif()
# Options of GCC that clang does not know and that change no finding.
string(REPLACE " -fno-gnu-unique" "" chosen "${chosen}")
set(tidy_dir "${BUILD_DIR}/clang-tidy")
file(WRITE "${tidy_dir}/compile_commands.json" "[\n${chosen}\n]\n")

execute_process(COMMAND "${CLANG_TIDY}" -p "${tidy_dir}" --quiet ${files}
                WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE tidy_status)
if(NOT tidy_status EQUAL 0)
  message(FATAL_ERROR "clang-tidy reported the findings above")
endif()
message(STATUS "clang-tidy found nothing in ${file_count} sources")
