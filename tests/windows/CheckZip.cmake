# Makes the Windows zip with CPack, checks that it holds exactly the files a
# user needs, unpacks it and starts its programs under Wine from the unpacked
# folder: the server finds Dravik.dll beside itself (under Wine: no board).
#   cmake -DCPACK=... -DCONFIG=CPackConfig.cmake -DWORK=dir -DEMULATOR=a;b -DVERSION=x.y.z -P CheckZip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
set(top tavro-coemu-${VERSION}-windows-x64)
set(zip ${WORK}/${top}.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "no ${zip}:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" files "${listing}")
list(FILTER files EXCLUDE REGEX "/$") # folders
list(SORT files)
set(expected ${top}/Corvane_Server.exe ${top}/Dravik.dll ${top}/README-Windows.txt
  ${top}/SDK_DLLs/QDNBOARD8.dll ${top}/make-bitfile.exe)
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the zip holds\n  ${files}\nexpected\n  ${expected}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
set(dir ${WORK}/${top})
file(READ ${dir}/README-Windows.txt readme)
foreach(needed "SDK_DLLs\\QDNBOARD8.dll" "--headless" "--port-file" "No FPGA Board to Start" "Ctrl-Break")
  string(FIND "${readme}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README-Windows.txt does not mention ${needed}")
  endif()
endforeach()

# Started from another working directory, as a user may.
function(run_unpacked expect_rc regex)
  execute_process(COMMAND ${EMULATOR} ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
  if(NOT rc STREQUAL "${expect_rc}" OR NOT "${out}${err}" MATCHES "${regex}")
    message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${expect_rc} and ${regex}\n${out}${err}")
  endif()
endfunction()
run_unpacked(0 "^Corvane_Server \\(TAVRO co-emulation kit\\) ${VERSION}" ${dir}/Corvane_Server.exe --version)
run_unpacked(0 "${VERSION}" ${dir}/make-bitfile.exe --version)
run_unpacked(1 "No FPGA Board to Start: attach a board, then restart the program!\r?\nBoards are looked for in "
  ${dir}/Corvane_Server.exe --headless --port 0)
file(REMOVE_RECURSE ${WORK})
