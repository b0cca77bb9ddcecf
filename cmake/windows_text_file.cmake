# Writes a text file for readers on Windows, with CR LF line ends:
#   cmake -DINPUT=<file> -DOUTPUT=<file> [-DGROFF=<groff>] -P windows_text_file.cmake
# With GROFF, INPUT is a manual page in roff, rendered as plain ASCII text:
# grotty's legacy output (-c) with the overstrikes of bold, underlining and
# other marks all switched off, so that no backspace is left in the text.
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-o -P-u ${INPUT}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff failed on ${INPUT} (status ${status}):\n${errors}")
  endif()
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
