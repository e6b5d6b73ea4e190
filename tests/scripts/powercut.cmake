# The power-cut matrix, bounded: a 300-file tree, the self-test of the
# disk-cache model, and one cut per cell (destination on ext4, xfs, btrfs,
# vfat, exfat, ntfs, and source and destination on one ext4 disk) under that
# model, with each cell's control.  Skipped (77) where the emulator, its
# kernel, nbdkit or a static busybox are missing.  It tests the program of
# this build; bench/powercut/run.sh runs the whole matrix.  About 6 minutes
# on two cores, so the product build alone runs it, not the sanitizer build.
if(NOT KELVOR_SANITIZE)
  add_test(NAME powercut_test COMMAND ${CMAKE_COMMAND} -E env KELVOR_BINARY=$<TARGET_FILE:kelvor>
    POWERCUT_WORK=${CMAKE_BINARY_DIR}/powercut ${CMAKE_SOURCE_DIR}/bench/powercut/run.sh --slice)
  set_tests_properties(powercut_test PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
