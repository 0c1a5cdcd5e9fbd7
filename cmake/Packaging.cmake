# How zanth is installed: the binary in bin/, the manual page in share/man/man1/ and the bash
# completion in share/bash-completion/completions/. The Debian package (debian/, built with
# dpkg-buildpackage) installs through these same rules.
include(GNUInstallDirs)

# Plain permissions, never setuid: the tool needs no privilege, and the speaker device it may
# open must be reachable by the user who runs it.
install(TARGETS zanth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)

# Debian ships manual pages compressed; -n keeps the name and time out, so the bytes are the same
# from build to build.
set(ZANTH_MANUAL ${CMAKE_SOURCE_DIR}/man/zanth.1)
find_program(ZANTH_GZIP gzip)
if(ZANTH_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zanth.1.gz
                     COMMAND ${ZANTH_GZIP} -9 -n -c ${ZANTH_MANUAL} > ${CMAKE_BINARY_DIR}/zanth.1.gz
                     DEPENDS ${ZANTH_MANUAL} VERBATIM)
  add_custom_target(zanth_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/zanth.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/zanth.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${ZANTH_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# bash-completion loads a command's file from here the first time the command is completed.
set(ZANTH_COMPLETION ${CMAKE_SOURCE_DIR}/completion/zanth)
install(FILES ${ZANTH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

if(ZANTH_BUILD_TESTS)
  find_program(ZANTH_BASH bash REQUIRED)
  add_test(NAME BashCompletion.OffersActionsAndNodeNumbers
           COMMAND ${ZANTH_BASH} ${CMAKE_SOURCE_DIR}/completion/completion_test.sh
                   ${ZANTH_COMPLETION})
endif()
