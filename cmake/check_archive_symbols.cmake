# Fails when the static library defines a global symbol outside its public
# names: the C functions dm_* and the C++ namespace distance_matrix.
#   cmake -DNM=<nm> -DARCHIVE=<libdistance_matrix.a> -P check_archive_symbols.cmake
# Weak and unique symbols (inline functions and templates of the standard
# library that every client may define alike) are left out: only strong
# definitions can take a client's name.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(strong 0)
set(strangers "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(kind ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(kind MATCHES "^[WVuwv]$")
    continue()
  endif()
  math(EXPR strong "${strong} + 1")
  # _ZN15distance_matrix / _ZNK15distance_matrix: functions, _ZTVN.. and
  # _ZTIN.. / _ZTSN..: their vtables and type information.
  if(NOT name MATCHES "^_?dm_" AND
     NOT name MATCHES "^_?_Z(N|NK|TVN|TIN|TSN|GVZN)15distance_matrix")
    list(APPEND strangers "${kind} ${name}")
  endif()
endforeach()
if(strong EQUAL 0)
  message(FATAL_ERROR "no strong symbol found in ${ARCHIVE}: is it the library?")
endif()
if(strangers)
  string(REPLACE ";" "\n  " strangers "${strangers}")
  message(FATAL_ERROR "global symbols outside dm_* and distance_matrix::\n  ${strangers}")
endif()
message(STATUS "${strong} global symbols, all dm_* or in distance_matrix::")
