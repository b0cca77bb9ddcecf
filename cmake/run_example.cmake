# Runs the program on the bundled example in a directory of its own.
# The program always ends with exit status 1, so the status is not treated as a failure.
file(MAKE_DIRECTORY "${WORKDIR}")
file(COPY_FILE "${EXAMPLE}" "${WORKDIR}/pmedian.txt")
file(REMOVE "${WORKDIR}/pmedian.dat")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}" INPUT_FILE /dev/null)
if(EXISTS "${WORKDIR}/pmedian.dat")
  file(SIZE "${WORKDIR}/pmedian.dat" matrix_bytes)
  message(STATUS "Matrix file written to ${WORKDIR}/pmedian.dat (${matrix_bytes} bytes)")
else()
  message(FATAL_ERROR "No matrix file was written in ${WORKDIR}")
endif()
