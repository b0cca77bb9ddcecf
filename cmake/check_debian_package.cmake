# Builds the Debian package, unpacks it into a scratch root with dpkg -x and
# runs the installed program on the bundled example:
#   cmake -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORKDIR=<scratch>
#         -DEXAMPLE=<examples/pmedian.txt> [-DLAUNCHER=<emulator;options>]
#         [-DARCHITECTURE=<Debian architecture>] -P check_debian_package.cmake
# A package built for another platform runs through LAUNCHER.
# Needs cpack, dpkg-deb and dpkg (Debian: dpkg), man (Debian: man-db).
get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
find_program(cpack_program cpack HINTS ${cmake_bin_dir} REQUIRED)
find_program(dpkg_deb_program dpkg-deb REQUIRED)
find_program(man_program man REQUIRED)

file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/run)

function(check condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

# 1. The package.
execute_process(COMMAND ${cpack_program} -G DEB --config ${CPACK_CONFIG} -B ${WORKDIR}/out
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
check("cpack failed (status ${status}):\n${output}" status EQUAL 0)
file(GLOB packages ${WORKDIR}/out/*.deb)
list(LENGTH packages count)
check("expected one .deb in ${WORKDIR}/out, found ${count}" count EQUAL 1)

# 2. Its control fields.
execute_process(COMMAND ${dpkg_deb_program} --field ${packages}
  RESULT_VARIABLE status OUTPUT_VARIABLE control ERROR_VARIABLE errors)
check("dpkg-deb --field failed: ${errors}" status EQUAL 0)
foreach(field "Package: distance-matrix" "Section: science" "Maintainer: [^\n]+<[^\n]+@[^\n]+>"
              "Depends: [^\n]*libc6" "Depends: [^\n]*libstdc\\+\\+6"
              "Description: [^\n]+\n [^\n]+")
  check("control lacks \"${field}\":\n${control}" control MATCHES "(^|\n)${field}")
endforeach()
if(ARCHITECTURE)
  set(field "Architecture: ${ARCHITECTURE}")
  check("control lacks \"${field}\":\n${control}" control MATCHES "(^|\n)${field}")
endif()

# 3. Its files, unpacked as dpkg would install them.
execute_process(COMMAND ${dpkg_deb_program} -x ${packages} ${WORKDIR}/root
  RESULT_VARIABLE status ERROR_VARIABLE errors)
check("dpkg-deb -x failed: ${errors}" status EQUAL 0)
set(program ${WORKDIR}/root/usr/bin/distance_matrix)
set(man_page ${WORKDIR}/root/usr/share/man/man1/distance_matrix.1.gz)
check("the package lacks usr/bin/distance_matrix" EXISTS ${program})
check("the package lacks usr/share/man/man1/distance_matrix.1.gz" EXISTS ${man_page})
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat PAGER=cat
                        ${man_program} -l ${man_page}
  RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE errors)
check("man -l on the installed page failed: ${errors}"
      status EQUAL 0 AND rendered MATCHES "distance_matrix - write the pairwise")

# 4. The installed program on the bundled example: the title alone on the
# console, exit status 1 (always), and the matrix file byte for byte. Both
# are compared in hexadecimal: execute_process and a plain file(READ) would
# drop the CR of each CR LF.
file(COPY_FILE ${EXAMPLE} ${WORKDIR}/run/pmedian.txt)
execute_process(COMMAND ${LAUNCHER} ${program} WORKING_DIRECTORY ${WORKDIR}/run INPUT_FILE /dev/null
  RESULT_VARIABLE status OUTPUT_FILE ${WORKDIR}/console.txt)
file(READ ${WORKDIR}/console.txt console HEX)
string(HEX "Determinacao de Matriz de Distancias\r\n" expected_console)
check("the installed program ended with status ${status}, not 1" status EQUAL 1)
check("unexpected console text (hexadecimal): ${console}" console STREQUAL expected_console)
set(expected_lines "6 2"
  "   34.94728" "   28.15360" "   11.65386" "   42.14632" "   13.44622"
  "   35.65897" "   24.82438" "   31.62278" "   22.63613" "   30.91622"
  "   18.61619" "   21.84364" "   40.07805" "    9.41844" "   31.00233")
set(expected "")
foreach(line IN LISTS expected_lines)
  string(APPEND expected "${line}\r\n")
endforeach()
check("no matrix file written" EXISTS ${WORKDIR}/run/pmedian.dat)
string(HEX "${expected}" expected)
file(READ ${WORKDIR}/run/pmedian.dat matrix HEX)
check("the matrix file differs from the expected one (hexadecimal):\n${matrix}"
      matrix STREQUAL expected)
