# Checks a manual page:
#   cmake -DMAN_PAGE=<page> -DVERSION=<version> [-DREQUIRED_HEADING=<heading>]
#         [-DSOURCE_DIR=<src>] [-DC_HEADER=<header> -DSTATUS_TEXT_SOURCE=<source>]
#         -P check_man_page.cmake
#   0. its title line names the program's version;
#   1. groff formats it with every warning enabled and prints nothing;
#   2. man -l renders it, with the section REQUIRED_HEADING (EXIT STATUS when
#      not given) and its NAME line readable by lexgrog (whatis);
#   3. with SOURCE_DIR: every console message in the program's sources
#      appears in it;
#   4. with C_HEADER: every function and status value that the C header
#      declares appears in it, and every status text, a string that
#      STATUS_TEXT_SOURCE returns.
# Needs groff (Debian: groff-base) and man (Debian: man-db).
foreach(tool groff man lexgrog)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    message(FATAL_ERROR "${tool} not found (Debian: groff-base, man-db)")
  endif()
endforeach()

# 0. The version, which the page carries by hand.
file(STRINGS ${MAN_PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"distance_matrix ${VERSION}\"")
  message(FATAL_ERROR "the title line of ${MAN_PAGE} does not name version ${VERSION}: ${title}")
endif()

# 1. No warning: -ww enables every warning class, -z discards the output.
execute_process(COMMAND ${groff_program} -man -Tutf8 -ww -z ${MAN_PAGE}
  RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff reports on ${MAN_PAGE} (status ${status}):\n${warnings}")
endif()

# 2. man renders it; lexgrog parses the NAME line as whatis would.
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat PAGER=cat
                        ${man_program} -l ${MAN_PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE errors)
if(NOT DEFINED REQUIRED_HEADING)
  set(REQUIRED_HEADING "EXIT STATUS")
endif()
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR NOT rendered MATCHES "${REQUIRED_HEADING}")
  message(FATAL_ERROR "man -l ${MAN_PAGE} failed (status ${status}):\n${errors}")
endif()
execute_process(COMMAND ${lexgrog_program} ${MAN_PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE whatis)
if(NOT status EQUAL 0 OR NOT whatis MATCHES "distance_matrix - ")
  message(FATAL_ERROR "lexgrog cannot read the NAME line of ${MAN_PAGE}: ${whatis}")
endif()

# The page formatted on long lines with plain characters, so that each text
# looked for below stands on one line.
execute_process(COMMAND ${groff_program} -man -Tutf8 -rLL=250n -P-c -P-b -P-o -P-u ${MAN_PAGE}
  OUTPUT_VARIABLE plain)

# Fails unless every text of the list, at least minimum of them, appears in
# the plain page.
function(check_shown what minimum)
  list(LENGTH ARGN count)
  if(count LESS minimum)
    message(FATAL_ERROR "found only ${count} ${what} to look for: ${ARGN}")
  endif()
  foreach(text IN LISTS ARGN)
    string(FIND "${plain}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the manual page does not show the ${what} \"${text}\"")
    endif()
  endforeach()
  message(STATUS "${count} ${what} documented: ${ARGN}")
endfunction()

# 3. Every message: a string literal of the sources that begins with a line
# end, as the program prints it.
if(SOURCE_DIR)
  file(GLOB sources ${SOURCE_DIR}/*.cpp)
  set(messages "")
  foreach(source IN LISTS sources)
    file(READ ${source} text)
    string(REGEX MATCHALL [["\\n[^"\\]+]] literals "${text}")
    foreach(literal IN LISTS literals)
      string(SUBSTRING "${literal}" 3 -1 message)
      string(STRIP "${message}" message)
      list(APPEND messages "${message}")
    endforeach()
  endforeach()
  check_shown("console messages" 6 ${messages})
endif()

# 4. The C interface: the functions and the status values the header
# declares, and the text of every status.
if(C_HEADER)
  file(READ ${C_HEADER} header)
  string(REGEX MATCHALL "DISTANCE_MATRIX_API [^(]*[ *](dm_[a-z_]+)\\(" declarations "${header}")
  string(REGEX REPLACE "[^;]*[ *](dm_[a-z_]+)\\(" "\\1" functions "${declarations}")
  check_shown("functions" 10 ${functions})
  string(REGEX MATCHALL "(DM_[A-Z_]+) = [0-9]+" enumerators "${header}")
  string(REGEX REPLACE " = [0-9]+" "" status_names "${enumerators}")
  check_shown("status values" 10 ${status_names} DM_DISTANCE_TEXT_MAX)
  file(READ ${STATUS_TEXT_SOURCE} status_source)
  string(REGEX MATCHALL "return \"[^\"]+\";" returned "${status_source}")
  string(REGEX REPLACE "return \"([^\"]+)\";" "\\1" status_texts "${returned}")
  check_shown("status texts" 10 ${status_texts})
endif()
