# Fails unless BINARY's code starts as its layout says: a section .text.hot_path at the front of
# its code that holds the entry point, the first code every run executes. A linker that took
# the layout's script but placed nothing, or placed the section elsewhere, fails here.
#   cmake -DREADELF=readelf -DBINARY=path -P code_layout_check.cmake
execute_process(COMMAND ${READELF} -h -S -W ${BINARY} OUTPUT_VARIABLE headers
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${BINARY}")
endif()
if(NOT headers MATCHES "Entry point address:[ ]+0x([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no entry point")
endif()
math(EXPR entry "0x${CMAKE_MATCH_1}")
if(NOT headers MATCHES "\\.text\\.hot_path[ ]+PROGBITS[ ]+([0-9a-f]+)[ ]+[0-9a-f]+[ ]+([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no section .text.hot_path: its code layout was not applied")
endif()
math(EXPR start "0x${CMAKE_MATCH_1}")
math(EXPR end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
if(entry LESS start OR NOT entry LESS end)
  message(FATAL_ERROR "${BINARY}'s entry point lies outside .text.hot_path")
endif()
if(NOT headers MATCHES "\\.text\\.hot_path[^\n]*\n[^\n]*\\.text[ ]")
  message(FATAL_ERROR "${BINARY}'s .text.hot_path does not come before .text")
endif()
math(EXPR size "${end} - ${start}")
message(STATUS "${BINARY}: ${size} bytes of code laid out first, the entry point among them")
