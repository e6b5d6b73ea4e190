# The key prompts and the progress line on a real terminal (tmux), for the
# native build.
add_test(NAME terminal_keys
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/terminal_test.sh $<TARGET_FILE:kelvor> $<TARGET_FILE:kelvor-seam>)
set_tests_properties(terminal_keys PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
