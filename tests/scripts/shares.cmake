# Moves onto and from shares mounted through FUSE: sshfs and rclone's sftp
# remote of an sshd of the test's own, rclone mounts of a local directory,
# davfs2 onto rclone's WebDAV server, bindfs, and a share whose server
# directory is a small tmpfs; all on 127.0.0.1.  Needs root, FUSE and the
# share tools; skipped (77) without them.  shares_test.sh --all runs the
# heavier cases (big files, every rclone mode, more trials).
add_test(NAME shares_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/shares_test.sh $<TARGET_FILE:kelvor>
  ${CMAKE_BINARY_DIR}/shares-test)
set_tests_properties(shares_test PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
