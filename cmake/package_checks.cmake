# Helpers of the package checks (check_debian_package.cmake,
# check_zip_package.cmake), included by both.

# Ends the check with the message unless the condition (the remaining
# arguments, as if() reads them) holds.
function(check condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

# Runs an unpacked program on the bundled example in WORKDIR/run: the title
# alone on the console, exit status 1 (always), and the matrix file byte for
# byte. Both are compared in hexadecimal: execute_process and a plain
# file(READ) would drop the CR of each CR LF. LAUNCHER, a list, comes before
# the program on the command line (an emulator; empty for a native program).
function(check_example_run program example workdir launcher)
  file(MAKE_DIRECTORY ${workdir}/run)
  file(COPY_FILE ${example} ${workdir}/run/pmedian.txt)
  execute_process(COMMAND ${launcher} ${program} WORKING_DIRECTORY ${workdir}/run
    INPUT_FILE /dev/null RESULT_VARIABLE status OUTPUT_FILE ${workdir}/console.txt)
  file(READ ${workdir}/console.txt console HEX)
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
  check("no matrix file written" EXISTS ${workdir}/run/pmedian.dat)
  string(HEX "${expected}" expected)
  file(READ ${workdir}/run/pmedian.dat matrix HEX)
  check("the matrix file differs from the expected one (hexadecimal):\n${matrix}"
        matrix STREQUAL expected)
endfunction()
