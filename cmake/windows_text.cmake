# Writes a text as a Windows user opens it: CRLF line ends, and either a
# manual page rendered to plain ASCII (no bold or underline by
# overstriking, no hyphenation) or a UTF-8 text led by a byte-order mark,
# without which Notepad before Windows 10 reads it in the ANSI code page.
#   cmake -DINPUT=file -DOUTPUT=file [-DGROFF=groff] -P windows_text.cmake
set(lead "")
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-bcou -rHY=0 -ww ${INPUT}
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${INPUT} cleanly: ${warnings}")
  endif()
else()
  file(READ ${INPUT} text)
  string(ASCII 239 187 191 lead)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${lead}${text}")
