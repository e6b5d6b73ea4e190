# The power-cut test, bounded: three cuts of a move in a virtual machine,
# with the control that must lose files.  Skipped (77) where loop devices,
# mount or the emulator are not available.  bench/powercut/run.sh runs it
# over more cuts.  It builds its own static program, so one build dir runs
# it: not the sanitizer build.
if(NOT KELVOR_SANITIZE)
  add_test(NAME powercut_test COMMAND ${CMAKE_SOURCE_DIR}/bench/powercut/run.sh 3 3000)
  set_tests_properties(powercut_test PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
    ENVIRONMENT POWERCUT_WORK=${CMAKE_BINARY_DIR}/powercut)
endif()
