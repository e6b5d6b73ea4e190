# The .deb and .zip that cpack makes, and what cmake --install puts in place.
add_test(NAME packages
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${KELVOR_WIN_BUILD}
  ${CMAKE_BINARY_DIR}/package-test ${PROJECT_VERSION})
set_tests_properties(packages PROPERTIES TIMEOUT 300)
