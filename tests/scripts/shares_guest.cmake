# Moves onto and from NFS and SMB shares: a QEMU guest serves a directory of
# its own through the kernel's nfsd and through smbd on its loopback, mounts
# them with the kernel's NFSv4 and CIFS clients and moves trees there (a
# correct move and back, /c /e after a remount, a full share, the server
# stopped mid-move, kelvor killed, one share reached through two mounts,
# times and rights).  Skipped (77) where the emulator, the kernel's modules,
# nfs-kernel-server, samba or cifs-utils are missing.  About 4 to 5 minutes
# (one emulated processor, no KVM needed), so the product build alone runs
# it, not the sanitizer builds.
if(NOT KELVOR_SANITIZE AND NOT KELVOR_TSAN)
  add_test(NAME shares_guest_test COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/shares_guest_test.sh
    $<TARGET_FILE:kelvor> ${CMAKE_BINARY_DIR}/shares_guest)
  set_tests_properties(shares_guest_test PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
