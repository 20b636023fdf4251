# Runs PROGRAM (a list: the emulator, then the program) with ARGS and checks
# its exit code and that its standard output and error match OUT_REGEX and
# ERR_REGEX.
#   cmake -DPROGRAM=... -DARGS=a;b -DEXIT_CODE=n -DOUT_REGEX=... -DERR_REGEX=... -P RunProgram.cmake
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 50)
set(bad "")
if(NOT rc STREQUAL "${EXIT_CODE}")
  string(APPEND bad "exit code ${rc}, expected ${EXIT_CODE}\n")
endif()
if(NOT out MATCHES "${OUT_REGEX}")
  string(APPEND bad "standard output does not match ${OUT_REGEX}\n")
endif()
if(NOT err MATCHES "${ERR_REGEX}")
  string(APPEND bad "standard error does not match ${ERR_REGEX}\n")
endif()
if(bad)
  message(FATAL_ERROR "${bad}--- standard output:\n${out}--- standard error:\n${err}")
endif()
