# Starts a Wine server for a prefix that stays LINGER_SECONDS after its last
# program ends, with Wine's own background processes:
#   cmake -DWINE=<wine> -DWINESERVER=<wineserver> -DWINEPREFIX=<prefix>
#         -DLINGER_SECONDS=<s> [-DSETARCH=<setarch>] -P start_wine_server.cmake
# With SETARCH, Wine starts without address randomisation, as the toolchain
# file starts it (wine_start.cmake).
# All of them write to a file. The background processes keep the output of
# the program that started them open: started by a test program, they would
# hold the test's output pipe, and the test would not end before they do.
# Status 2 of the server means that one is already running for the prefix,
# which serves as well.
set(log ${WINEPREFIX}/wineserver.log)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} ${WINESERVER} -p${LINGER_SECONDS}
  RESULT_VARIABLE status
  OUTPUT_FILE ${log} ERROR_FILE ${log})
if(NOT status EQUAL 0 AND NOT status EQUAL 2)
  file(READ ${log} output)
  message(FATAL_ERROR "${WINESERVER} -p${LINGER_SECONDS} failed (status ${status}):\n${output}")
endif()
# Any program starts the background processes; this one ends at once.
include(${CMAKE_CURRENT_LIST_DIR}/wine_start.cmake)
pmedian_wine_start(wine_start ${WINE} "${SETARCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all ${wine_start} cmd.exe /c exit
  RESULT_VARIABLE status
  INPUT_FILE /dev/null OUTPUT_FILE ${log} ERROR_FILE ${log})
if(NOT status EQUAL 0)
  file(READ ${log} output)
  message(FATAL_ERROR "${WINE} cmd.exe /c exit failed (status ${status}):\n${output}")
endif()
