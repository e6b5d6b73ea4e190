# ./run and a plain configure without GoogleTest, on a copy of the tree.
add_test(NAME build_scripts
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/build_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/build-test)
set_tests_properties(build_scripts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
