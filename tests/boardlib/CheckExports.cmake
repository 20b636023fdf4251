# Fails unless the shared object defines exactly the seventeen exports in its
# dynamic symbol table. Run as: cmake -DLIB=<path> -DNM=<nm> -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected
  TAVRO_QDN8_AppChannelSelector TAVRO_QDN8_AppClose TAVRO_QDN8_AppFIFOReadData TAVRO_QDN8_AppFIFOWriteData
  TAVRO_QDN8_AppOpen TAVRO_QDN8_AppReset TAVRO_QDN8_CancelTransfer TAVRO_QDN8_ESLReadData TAVRO_QDN8_ESLWriteData
  TAVRO_QDN8_GetLastErrorMsg TAVRO_QDN8_InterruptWriteData TAVRO_QDN8_NBReadData TAVRO_QDN8_NBWriteData
  TAVRO_QDN8_ProgramFPGA TAVRO_QDN8_WaitInterrupt TAVRO_QDN8_WaitReadComplete TAVRO_QDN8_WaitWriteComplete)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
