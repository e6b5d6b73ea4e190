# The crash states of a move, bounded: a 24-file tree in three directories,
# one batch, its move and its control recorded in a QEMU machine, and every
# flush point of each replayed with every prefix of the writes in flight
# there, each also with its last write torn.  Skipped (77) where the
# emulator, its kernel or a static busybox are missing.  They test the
# program of this build; bench/powercut/run.sh --states checks every cell
# with random subsets too.
#   powercut_states_test       the destination on ext4, each state checked
#                              by e2fsck and debugfs
#   powercut_states_vfat_test  the destination on FAT32 (fsck.fat, mtools):
#                              a batch whose names lie in four directories at
#                              most, each made durable by its own fsync, the
#                              states between that and the next batch
#   powercut_states_ntfs_test  the destination on NTFS through ntfs-3g
#                              (ntfsfix, ntfs-3g in the reader machine): 64
#                              files, two batches, the second naming copies
#                              in a directory the first named copies in,
#                              which ntfs-3g rewrites in place: a cut there
#                              lost the first batch's names while its
#                              sources were already gone; and a read of a
#                              copy after the last flush, which ntfs-3g
#                              stamps into the index block of its name, torn
#                              there, lost a directory's names
# About 20 seconds each on two cores, the NTFS cell about two minutes; on a
# loaded machine several times that.
if(NOT KELVOR_SANITIZE)
  foreach(cell ext4 vfat ntfs)
    set(name powercut_states_${cell}_test)
    set(files 24)
    if(cell STREQUAL ext4)
      set(name powercut_states_test)
    elseif(cell STREQUAL ntfs)
      set(files 64)
    endif()
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env KELVOR_BINARY=$<TARGET_FILE:kelvor>
      POWERCUT_WORK=${CMAKE_BINARY_DIR}/powercut-states-${cell}
      ${CMAKE_SOURCE_DIR}/bench/powercut/run.sh --states --slice --cells ${cell} ${files})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
  endforeach()
endif()
