# The POSIX back-end makes every system call through its table.
add_test(NAME system_calls_through_the_table
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/system_calls_test.sh
  ${CMAKE_BINARY_DIR}/CMakeFiles/kelvor_platform.dir/src/platform/posix)
set_tests_properties(system_calls_through_the_table PROPERTIES SKIP_RETURN_CODE 77)
