# Checks that the plug-in's dynamic symbol table defines exactly one symbol, its get-api export.
# cmake -DNM=<nm> -DLIBRARY=<plug-in> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
string(STRIP "${symbols}" symbols)
string(REPLACE "\n" ";" lines "${symbols}")
list(LENGTH lines count)
if(NOT count EQUAL 1 OR NOT symbols MATCHES "^[0-9a-f]+ T vardenne_fsr_get_api$")
  message(FATAL_ERROR "${LIBRARY} defines ${count} dynamic symbol(s), not vardenne_fsr_get_api alone:\n${symbols}")
endif()
message(STATUS "${LIBRARY} exports vardenne_fsr_get_api alone")
