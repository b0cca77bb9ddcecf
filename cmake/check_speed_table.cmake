# Runs bench/speed_table.py on a few points for one round and checks that it
# prints its table: a row for every level it names, at the one size and at
# start-up. The figures themselves are not looked at.
#
#   cmake -DPYTHON=<python3> -DSCRIPT=<bench/speed_table.py> -DPROGRAM=<distance_matrix>
#         -DMAKE_POINTS=<make_points> -DWORKDIR=<scratch folder> -P check_speed_table.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PYTHON SCRIPT PROGRAM MAKE_POINTS WORKDIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_speed_table.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(
  COMMAND ${PYTHON} ${SCRIPT} --sizes 30 --rounds 1 --no-library --program ${PROGRAM}
          --make-points ${MAKE_POINTS} --work-dir ${WORKDIR}
  OUTPUT_VARIABLE table
  ERROR_VARIABLE messages
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "speed_table.py ended with ${status}:\n${table}\n${messages}")
endif()

if(NOT table MATCHES "\n- levels: ([a-z0-9_ ]+)\n")
  message(FATAL_ERROR "the table names no levels:\n${table}")
endif()
string(REPLACE " " ";" levels "${CMAKE_MATCH_1}")
if(NOT "baseline" IN_LIST levels)
  message(FATAL_ERROR "every processor has the baseline level, the table names ${levels}")
endif()
foreach(level IN LISTS levels)
  if(NOT table MATCHES "\n\\| 30 \\| [^|\n]+ \\| ${level} \\| [0-9.]+ m?s \\| [0-9.]+ m?s \\| [0-9.]+ \\|")
    message(FATAL_ERROR "no row for n = 30 at ${level}:\n${table}")
  endif()
  if(NOT table MATCHES "\n\\| n = 0 \\| ${level} \\| [0-9.]+ m?s \\|")
    message(FATAL_ERROR "no start-up row at ${level}:\n${table}")
  endif()
endforeach()
if(EXISTS ${WORKDIR})
  message(FATAL_ERROR "the scratch folder ${WORKDIR} was left behind")
endif()
