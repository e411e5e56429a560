# What `cmake --install` puts under the prefix: the two executables (and the complete and the get
# program the launcher becomes), the manual pages and shell completions generated from the built
# program (so they never drift from its help), the desktop entries with their icon, and the documentation. `cmake --build <dir> --target uninstall` removes
# exactly the files of the last install into that build folder's prefix.
include(GNUInstallDirs)

install(TARGETS dovrik dovrik-native-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS dovrik_complete dovrik_get_program RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dovrik)

# The generated pages and completions: help2man turns each command's --help into a page; without it
# the pages are left out and said so once at configure time.
find_program(DOVRIK_HELP2MAN help2man)
if(NOT DOVRIK_HELP2MAN)
  message(STATUS "help2man not found: the manual pages are not generated")
endif()
set(dovrik_generated "${CMAKE_BINARY_DIR}/share")
add_custom_command(
  OUTPUT "${dovrik_generated}/generated.stamp"
  COMMAND ${CMAKE_COMMAND} -DDOVRIK=$<TARGET_FILE:dovrik> -DHELP2MAN=${DOVRIK_HELP2MAN}
          -DOUT=${dovrik_generated} -DVERSION=${PROJECT_VERSION}
          -P "${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake"
  DEPENDS dovrik dovrik_complete dovrik_get_program "${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake"
          "${CMAKE_SOURCE_DIR}/cmake/man/common.h2m" "${CMAKE_SOURCE_DIR}/cmake/man/dovrik.h2m"
  COMMENT "Generating the manual pages and shell completions"
  VERBATIM)
add_custom_target(dovrik_docs ALL DEPENDS "${dovrik_generated}/generated.stamp")

install(DIRECTORY "${dovrik_generated}/man/" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1")
# The host speaks only to browsers and has no help of its own to generate a page from.
install(FILES "${CMAKE_SOURCE_DIR}/data/man/dovrik-native-host.1"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${dovrik_generated}/completions/dovrik"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES "${dovrik_generated}/completions/_dovrik"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES "${dovrik_generated}/completions/dovrik.fish"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The entries run the installed program by its full path (a menu or a browser starts it without the
# user's PATH), which is known only at install time: `--prefix` may differ from the configured one.
install(CODE "set(DOVRIK_ENTRY_SOURCES \"${CMAKE_SOURCE_DIR}/data/applications\")
set(DOVRIK_ENTRY_STAGE \"${dovrik_generated}/applications\")
set(DOVRIK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(DOVRIK_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")")
install(SCRIPT "${CMAKE_SOURCE_DIR}/cmake/install_desktop_entries.cmake")
install(FILES "${CMAKE_SOURCE_DIR}/data/icons/dovrik.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/LICENSE"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P "${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing the installed files"
  VERBATIM)
