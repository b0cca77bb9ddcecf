# Runs bench/emulated_ratio.py on a few points for one round and checks that
# it prints a row for each build and both ratios. The cross build has no
# build with the vectorisers off, so the shipped program stands in for it;
# the figures themselves are not looked at.
#
#   cmake -DPYTHON=<python3> -DSCRIPT=<bench/emulated_ratio.py> -DEMULATOR=<qemu-aarch64>
#         -DPROGRAM=<distance_matrix> -DPLAIN=<distance_matrix_plain>
#         -DWORKDIR=<scratch folder> -P check_emulated_ratio.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PYTHON SCRIPT EMULATOR PROGRAM PLAIN WORKDIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_emulated_ratio.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(
  COMMAND ${PYTHON} ${SCRIPT} --points 30 --rounds 1 --emulator ${EMULATOR}
          --vector ${PROGRAM} --scalar ${PROGRAM} --plain ${PLAIN} --work-dir ${WORKDIR}
  OUTPUT_VARIABLE table
  ERROR_VARIABLE messages
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "emulated_ratio.py ended with ${status}:\n${table}\n${messages}")
endif()

foreach(build vector scalar plain)
  if(NOT table MATCHES "\n\\| ${build} \\| [^|\n]+ \\| [0-9.]+ m?s \\| [0-9.]+ m?s \\| [0-9.]+ \\|")
    message(FATAL_ERROR "no row for the ${build} build:\n${table}")
  endif()
endforeach()
foreach(other scalar plain)
  if(NOT table MATCHES "\n\\| vector / ${other} \\| [0-9.]+ \\| [0-9.]+ \\|")
    message(FATAL_ERROR "no ratio vector / ${other}:\n${table}")
  endif()
endforeach()
if(EXISTS ${WORKDIR})
  message(FATAL_ERROR "the scratch folder ${WORKDIR} was left behind")
endif()
