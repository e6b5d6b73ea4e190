# Installing, and the packages made from the same install: cpack in the
# native build makes a .deb of the program, its manual page (compressed),
# the copyright file and the changelog; in the Windows build a .zip of
# kelvor.exe with the README and the manual as plain text with CRLF line
# ends, which every Windows editor opens.
#
# An install builds what it installs and nothing more: the program and its
# documents, never the tests, which an install otherwise builds first (the
# whole of "all").
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\" --target kelvor kelvor_documents
                  RESULT_VARIABLE kelvor_built)
  if(NOT kelvor_built EQUAL 0)
    message(FATAL_ERROR \"building kelvor and its documents for the install failed\")
  endif()")
install(TARGETS kelvor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(doc/kelvor.1.in ${CMAKE_BINARY_DIR}/kelvor.1 @ONLY)
if(WIN32)
  # The manual is rendered as a terminal shows it, in plain ASCII.
  find_program(KELVOR_GROFF groff REQUIRED)
  set(windows_text ${CMAKE_SOURCE_DIR}/cmake/windows_text.cmake)
  add_custom_command(OUTPUT README.txt
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/README.md -DOUTPUT=README.txt -P ${windows_text}
    DEPENDS README.md ${windows_text} VERBATIM)
  add_custom_command(OUTPUT MANUAL.txt
    COMMAND ${CMAKE_COMMAND} -DINPUT=kelvor.1 -DOUTPUT=MANUAL.txt -DGROFF=${KELVOR_GROFF} -P ${windows_text}
    DEPENDS ${CMAKE_BINARY_DIR}/kelvor.1 ${windows_text} VERBATIM)
  add_custom_target(kelvor_documents DEPENDS README.txt MANUAL.txt)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/MANUAL.txt DESTINATION .)
else()
  # Debian's layout: the manual page and the changelog compressed with
  # gzip -9n (no name or time stamp, so the bytes depend on the text alone).
  find_program(KELVOR_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT kelvor.1.gz
    COMMAND ${KELVOR_GZIP} -9n -c kelvor.1 > kelvor.1.gz
    DEPENDS ${CMAKE_BINARY_DIR}/kelvor.1)
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${KELVOR_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/doc/changelog > changelog.gz
    DEPENDS doc/changelog)
  add_custom_target(kelvor_documents DEPENDS kelvor.1.gz changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/kelvor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_VENDOR "KELVOR maintainers")
set(CPACK_PACKAGE_CONTACT "KELVOR maintainers <maintainers@kelvor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console file mover: moves or copies the files of a tree that match a pattern")
set(CPACK_PACKAGE_DESCRIPTION "KELVOR walks a directory tree and moves every file whose name matches a
wildcard pattern to the same relative place under a destination directory,
creating destination directories only where a file lands. It asks before it
overwrites a newer or much larger file and ends with one summary line.
Switches make it copy instead, add only new files, update only existing
ones, skip files that are already equal, filter by date, or list what a run
would do and change nothing. Without a destination it lists the matching
files.

A move never loses a file: each file is copied completely and durably
before its source is deleted. KELVOR speaks in Windows paths; on POSIX
systems drive letters map to host directories (KELVOR_DRIVES).")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The installed program is stripped; build/kelvor keeps its symbols.
  set(CPACK_STRIP_FILES ON)
  # dpkg-shlibdeps (dpkg-dev) reads the libraries' versions off the program;
  # without it the package names the libraries a g++ build links.
  find_program(KELVOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KELVOR_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  elseif(NOT KELVOR_STATIC)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()
include(CPack)
