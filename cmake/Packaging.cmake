# How zanth is installed and packaged: the binary in bin/, the manual page in share/man/man1/,
# and a Debian package made by `cpack -G DEB` from the build folder.
include(GNUInstallDirs)

# Start-up cost: the shipped binary carries its C++ runtime inside, which saves the dynamic
# loader the search and relocation of libstdc++ at every start (measured by the process
# benchmark: a shared libstdc++ nearly doubles the whole run of a toggle). --as-needed drops
# libm, which the C++ driver always names, as soon as no maths function is called (libm alone
# costs about a tenth of a run). The C library stays shared, so that a preloaded library (a fault
# injector, say) still reaches every system call. Sanitizer builds keep the usual linking, which
# their runtimes expect.
if(NOT ZANTH_SANITIZE)
  target_link_options(zanth PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
endif()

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zanth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "toggle a node between available and unavailable in nodes.dat")
set(CPACK_PACKAGE_DESCRIPTION
    "zanth switches one node of a multi-node system between available and
unavailable. It reads the node's 317-byte record from nodes.dat in the current
directory, inverts its availability flag, resets a fixed set of its other
fields, writes the record back in place under a record lock, syncs it to disk
and reports the node's new state, in colour on a terminal or as plain bytes
for scripts and cron jobs. The exit status tells success from failure.")
set(CPACK_PACKAGE_CONTACT "zanth maintainers <maintainers@zanth.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zanth_<version>-<release>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
