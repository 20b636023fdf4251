# Verilog designs for the emulated FPGA.
#
#   tavro_add_rtl_design(NAME name SOURCES a.sv b.sv ... [TOP module] [VERILATOR_ARGS ...])
#
# Verilates the sources (lint with -Wall: any warning fails the build) into
# the shared object <design folder>/<name>.so, with the kit's C interface
# (emulator/include/emulator/tavro_design.h) and VCD tracing, and writes the
# matching <design folder>/<name>.bit whose design field is "<name>.ncd". The
# top module (TOP, else the first source's file name) has the ports described
# in emulator/rtl/README.md. The design folder is TAVRO_DESIGN_DIR
# (<build>/designs unless set); a board-emulator started with
# --design-dir=<that folder> runs the design when the FPGA is programmed with
# its .bit.

find_package(verilator REQUIRED HINTS $ENV{VERILATOR_ROOT} /usr/share/verilator)

if(NOT TAVRO_DESIGN_DIR)
  set(TAVRO_DESIGN_DIR ${CMAKE_BINARY_DIR}/designs)
endif()
set(_tavro_rtl_root ${CMAKE_CURRENT_LIST_DIR}/..)

function(tavro_add_rtl_design)
  cmake_parse_arguments(D "" "NAME;TOP" "SOURCES;VERILATOR_ARGS" ${ARGN})
  if(NOT D_NAME OR NOT D_SOURCES)
    message(FATAL_ERROR "tavro_add_rtl_design: NAME and SOURCES are required")
  endif()
  if(NOT D_NAME MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
    message(FATAL_ERROR "tavro_add_rtl_design: ${D_NAME} is not a usable design name")
  endif()
  if(NOT D_TOP)
    list(GET D_SOURCES 0 _first)
    get_filename_component(D_TOP ${_first} NAME_WE)
  endif()
  set(_target rtl_design_${D_NAME})
  add_library(${_target} MODULE ${_tavro_rtl_root}/emulator/rtl/tavro_design_glue.cpp)
  set_target_properties(${_target} PROPERTIES PREFIX "" OUTPUT_NAME ${D_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${TAVRO_DESIGN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${_target} PRIVATE ${_tavro_rtl_root}/emulator/include)
  # Verilator's headers are not ours to warn about.
  target_include_directories(${_target} SYSTEM PRIVATE ${VERILATOR_ROOT}/include ${VERILATOR_ROOT}/include/vltstd)
  target_compile_definitions(${_target} PRIVATE TAVRO_DESIGN_NAME="${D_NAME}")
  # Our warnings for the glue; the verilated sources get Verilator's own flags.
  set_source_files_properties(${_tavro_rtl_root}/emulator/rtl/tavro_design_glue.cpp TARGET_DIRECTORY ${_target}
    PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${TAVRO_WERROR}>:-Werror>")
  verilate(${_target} SOURCES ${D_SOURCES} TOP_MODULE ${D_TOP} PREFIX Vtavro_design TRACE
    VERILATOR_ARGS -Wall -O3 ${D_VERILATOR_ARGS})

  set(_bit ${TAVRO_DESIGN_DIR}/${D_NAME}.bit)
  add_custom_command(OUTPUT ${_bit}
    COMMAND make-bitfile --design=${D_NAME}.ncd -o ${_bit}
    DEPENDS make-bitfile VERBATIM
    COMMENT "Design file ${D_NAME}.bit")
  add_custom_target(${_target}_bit ALL DEPENDS ${_bit})
  add_dependencies(${_target} ${_target}_bit)
endfunction()
