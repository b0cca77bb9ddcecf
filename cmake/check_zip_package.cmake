# Builds the Windows ZIP package, checks its files, unpacks it and runs the
# unpacked program on the bundled example:
#   cmake -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORKDIR=<scratch>
#         -DEXAMPLE=<examples/pmedian.txt> [-DWINE=<wine> -DWINEPREFIX=<prefix>
#         -DSETARCH=<setarch>]
#         -P check_zip_package.cmake
# With WINE the program runs under Wine (a cross build); without, directly.
include(${CMAKE_CURRENT_LIST_DIR}/package_checks.cmake)
get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
find_program(cpack_program cpack HINTS ${cmake_bin_dir} REQUIRED)

file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/root)

# 1. The package.
execute_process(COMMAND ${cpack_program} -G ZIP --config ${CPACK_CONFIG} -B ${WORKDIR}/out
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check("cpack failed (status ${status}):\n${output}" status EQUAL 0)
file(GLOB packages ${WORKDIR}/out/*.zip)
list(LENGTH packages count)
check("expected one .zip in ${WORKDIR}/out, found ${count}" count EQUAL 1)
get_filename_component(folder ${packages} NAME_WLE)

# 2. Its list of files: the program and the two texts in one folder, nothing
# else (folder entries aside).
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${packages}
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
check("cmake -E tar tf failed: ${errors}" status EQUAL 0)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$")
list(SORT entries)
set(expected_entries
  ${folder}/README.txt ${folder}/distance_matrix.exe ${folder}/distance_matrix.txt)
check("the package holds ${entries}, not ${expected_entries}" entries STREQUAL expected_entries)

# 3. The texts, unpacked: CR LF line ends, and a manual page rendered as
# plain text with its sections and no overstrikes left.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${packages}
  WORKING_DIRECTORY ${WORKDIR}/root RESULT_VARIABLE status ERROR_VARIABLE errors)
check("cmake -E tar xf failed: ${errors}" status EQUAL 0)
set(unpacked ${WORKDIR}/root/${folder})
# file(READ) without HEX drops every CR: the bytes are read in hexadecimal,
# two digits and a blank each, so that a match ending in a blank always
# starts on a byte.
function(read_bytes path result)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " spaced "${hex}")
  set(${result} "${spaced}" PARENT_SCOPE)
endfunction()
foreach(text README.txt distance_matrix.txt)
  read_bytes(${unpacked}/${text} bytes)
  string(REGEX MATCHALL "0a " line_feeds "${bytes}")
  string(REGEX MATCHALL "0d 0a " line_ends "${bytes}")
  list(LENGTH line_feeds line_feed_count)
  list(LENGTH line_ends line_end_count)
  check("${text}: ${line_feed_count} line feeds, ${line_end_count} of them after a CR"
        line_feed_count GREATER 20 AND line_feed_count EQUAL line_end_count)
endforeach()
read_bytes(${unpacked}/distance_matrix.txt bytes)
string(REGEX MATCH "(0[0-8bcef]|1.|7f|[89a-f].) " unprintable "${bytes}")
check("distance_matrix.txt holds the byte ${unprintable}(hexadecimal), not plain text"
      NOT unprintable)
file(READ ${unpacked}/distance_matrix.txt manual)
check("distance_matrix.txt lacks its sections"
      manual MATCHES "distance_matrix - write the pairwise" AND manual MATCHES "EXIT STATUS")

# 4. The unpacked program on the bundled example.
set(launcher "")
if(WINE)
  # Started as the toolchain file starts Wine (wine_start.cmake).
  include(${CMAKE_CURRENT_LIST_DIR}/wine_start.cmake)
  pmedian_wine_start(wine_start ${WINE} "${SETARCH}")
  set(launcher ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all ${wine_start})
endif()
check_example_run(${unpacked}/distance_matrix.exe ${EXAMPLE} ${WORKDIR} "${launcher}")
