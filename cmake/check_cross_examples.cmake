# The library's examples as a cross build runs them: the program and each
# example program, built for the target, started through the emulator on the
# bundled example in a scratch directory:
#   cmake -DLAUNCHER=<emulator command> -DPROGRAM=<program> -DEXAMPLE=<points>
#         -DEXAMPLES=<example program>[|<example program>...] -DWORKDIR=<scratch>
#         -P check_cross_examples.cmake
# Each example must end with status 0 and write the program's matrix file
# byte for byte.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
file(COPY_FILE "${EXAMPLE}" "${WORKDIR}/pmedian.txt")

# The program always ends with status 1; its file is the reference.
execute_process(COMMAND ${LAUNCHER} "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}"
                INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET)
if(NOT EXISTS "${WORKDIR}/pmedian.dat")
  message(FATAL_ERROR "the program wrote no matrix file in ${WORKDIR}")
endif()

string(REPLACE "|" ";" examples "${EXAMPLES}")
foreach(example IN LISTS examples)
  get_filename_component(name "${example}" NAME_WE)
  execute_process(COMMAND ${LAUNCHER} "${example}" pmedian.txt ${name}.dat
                  WORKING_DIRECTORY "${WORKDIR}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} ended with status ${status}:\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files pmedian.dat ${name}.dat
                  WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${name}'s matrix file differs from the program's")
  endif()
  message(STATUS "${name}: the program's matrix file, byte for byte")
endforeach()
