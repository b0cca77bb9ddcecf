# Checks the manual page:
#   cmake -DMAN_PAGE=<page> -DSOURCE_DIR=<src> -DVERSION=<version> -P check_man_page.cmake
#   0. its title line names the program's version;
#   1. groff formats it with every warning enabled and prints nothing;
#   2. man -l renders it, with its NAME line readable by lexgrog (whatis);
#   3. every console message in the program's sources appears in it.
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
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR NOT rendered MATCHES "EXIT STATUS")
  message(FATAL_ERROR "man -l ${MAN_PAGE} failed (status ${status}):\n${errors}")
endif()
execute_process(COMMAND ${lexgrog_program} ${MAN_PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE whatis)
if(NOT status EQUAL 0 OR NOT whatis MATCHES "distance_matrix - ")
  message(FATAL_ERROR "lexgrog cannot read the NAME line of ${MAN_PAGE}: ${whatis}")
endif()

# 3. Every message: a string literal of the sources that begins with a line
# end. Formatted on long lines with plain characters, so that each message
# stands on one line as the program prints it.
execute_process(COMMAND ${groff_program} -man -Tutf8 -rLL=250n -P-c -P-b -P-o -P-u ${MAN_PAGE}
  OUTPUT_VARIABLE plain)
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
list(LENGTH messages count)
if(count LESS 6)
  message(FATAL_ERROR "found only ${count} console messages in ${SOURCE_DIR}: ${messages}")
endif()
foreach(message IN LISTS messages)
  string(FIND "${plain}" "${message}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page does not show the message \"${message}\"")
  endif()
endforeach()
message(STATUS "${count} console messages documented: ${messages}")
