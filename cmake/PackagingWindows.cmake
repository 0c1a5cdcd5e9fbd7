# How zanth.exe is shipped: `cpack -G ZIP` in the build folder makes zanth-VERSION-win64.zip
# (zanth-VERSION-win32.zip in the 32-bit build), holding zanth.exe, the Windows README and manual
# and the licence as plain text, kept with LF line ends in the sources and shipped with the CR LF
# line ends that every Windows editor, Notepad included, shows as lines.

set(ZANTH_PACKAGE_TEXTS ${CMAKE_BINARY_DIR}/package)
set(ZANTH_CRLF_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake)
set(ZANTH_PACKAGE_TEXT_FILES)

# `output` (a name in the package) from the text file `input`, with CR LF line ends.
function(zanth_package_text input output)
  add_custom_command(
    OUTPUT ${ZANTH_PACKAGE_TEXTS}/${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${ZANTH_PACKAGE_TEXTS}/${output} -P
            ${ZANTH_CRLF_SCRIPT}
    DEPENDS ${input} ${ZANTH_CRLF_SCRIPT} VERBATIM)
  list(APPEND ZANTH_PACKAGE_TEXT_FILES ${ZANTH_PACKAGE_TEXTS}/${output})
  set(ZANTH_PACKAGE_TEXT_FILES ${ZANTH_PACKAGE_TEXT_FILES} PARENT_SCOPE)
endfunction()

# The Windows README and manual, written for zanth.exe: batch files and the console, not the
# shell and the terminal of the Linux README and manual page.
zanth_package_text(${CMAKE_SOURCE_DIR}/docs/windows/README.txt README.txt)
zanth_package_text(${CMAKE_SOURCE_DIR}/docs/windows/MANUAL.txt MANUAL.txt)
zanth_package_text(${CMAKE_SOURCE_DIR}/LICENSE LICENSE.txt)
add_custom_target(zanth_package_texts ALL DEPENDS ${ZANTH_PACKAGE_TEXT_FILES})

install(TARGETS zanth RUNTIME DESTINATION .)
install(FILES ${ZANTH_PACKAGE_TEXT_FILES} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zanth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZANTH_WINDOWS_NAME win32)
else()
  set(ZANTH_WINDOWS_NAME win64)
endif()
set(CPACK_PACKAGE_FILE_NAME zanth-${PROJECT_VERSION}-${ZANTH_WINDOWS_NAME})
set(CPACK_STRIP_FILES ON)
include(CPack)
