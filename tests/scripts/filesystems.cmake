# Moves onto and from exfat-fuse, fusefat, ntfs-3g and ext4 images, and
# against programs that rewrite or replace the sources meanwhile.  Needs
# root, FUSE and loop devices; skipped (77) without them.
add_test(NAME filesystems_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/filesystems_test.sh $<TARGET_FILE:kelvor>
  ${CMAKE_BINARY_DIR}/filesystems-test)
set_tests_properties(filesystems_test PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
