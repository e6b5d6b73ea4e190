# The key prompts, the progress line and the stops on a real terminal
# (tmux), for the native build and, where it is tested, the Windows build
# under Wine with the end-to-end suite's prefix.
set(KELVOR_TERMINAL_WINE)
if(KELVOR_E2E_WINE)
  set(KELVOR_TERMINAL_WINE ${KELVOR_WINE} ${KELVOR_WIN_BUILD}/kelvor-seam.exe ${KELVOR_WINEPREFIX})
endif()
add_test(NAME terminal_keys
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/terminal_test.sh $<TARGET_FILE:kelvor> $<TARGET_FILE:kelvor-seam>
    ${KELVOR_TERMINAL_WINE})
set_tests_properties(terminal_keys PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
if(KELVOR_E2E_WINE)
  set_tests_properties(terminal_keys PROPERTIES FIXTURES_REQUIRED e2e)
endif()
