# Fails unless BINARY is a static PIE: position-independent (ELF type DYN), without a program
# interpreter and without a shared library to load. A link that asks for shared libraries but no
# interpreter (what -static-pie with -static-libstdc++ makes) cannot even start.
#   cmake -DREADELF=readelf -DBINARY=path -P static_pie_check.cmake
execute_process(COMMAND ${READELF} -h -l -d ${BINARY} OUTPUT_VARIABLE headers
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${BINARY}")
endif()
if(NOT headers MATCHES "Type:[ ]+DYN")
  message(FATAL_ERROR "${BINARY} is not position-independent")
endif()
if(headers MATCHES "INTERP")
  message(FATAL_ERROR "${BINARY} asks for a dynamic loader: it is not linked statically")
endif()
if(headers MATCHES "\\(NEEDED\\)")
  message(FATAL_ERROR "${BINARY} needs shared libraries: it is not linked statically")
endif()
message(STATUS "${BINARY}: a static PIE")
