# Shell-level tests of the transfer: kill at random moments, and a full disk.
add_test(NAME kill_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/kill_test.sh $<TARGET_FILE:kelvor>
  ${CMAKE_BINARY_DIR}/kill-test 50 2000)
set_tests_properties(kill_test PROPERTIES TIMEOUT 600)
add_test(NAME disk_full_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/disk_full_test.sh $<TARGET_FILE:kelvor>
  ${CMAKE_BINARY_DIR}/disk-full-test)
set_tests_properties(disk_full_test PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# Stops by signal and by a broken pipe in the middle of a move.
add_test(NAME stop_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/stop_test.sh $<TARGET_FILE:kelvor>
  ${CMAKE_BINARY_DIR}/stop-test 5 3000)
set_tests_properties(stop_test PROPERTIES TIMEOUT 600)
