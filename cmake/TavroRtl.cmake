# Verilog designs for the emulated FPGA.
#
#   tavro_add_rtl_design(NAME name SOURCES a.sv b.sv ... [TOP module] [VERILATOR_ARGS ...])
#
# Verilates the sources (lint with -Wall: any warning fails the build) into
# the shared object <design folder>/<name>.so, with the kit's C interface
# (<emulator/tavro_design.h>) and VCD tracing, and writes the matching
# <design folder>/<name>.bit whose design field is "<name>.ncd". The top
# module (TOP, else the first source's file name) has the ports described in
# the design interface's README. The design folder is TAVRO_DESIGN_DIR
# (<build>/designs unless set); a board-emulator started with
# --design-dir=<that folder> runs the design when the FPGA is programmed with
# its .bit.
#
# A design is compiled optimised whatever the project's build type: without
# one (or in Debug) a verilated model runs several times slower, and the
# counts a design reports never depend on that, only how long a user waits.
#
# Two ways in, the same function:
#   - the kit's own build includes this file (the pieces come from the tree);
#   - a project of its own calls find_package(TavroRtl), whose config file
#     defines the imported targets Tavro::make-bitfile and Tavro::design_abi
#     and TavroRtl_VERILOG_DIR (the installed engine and glue), then includes
#     this file.
# Either way TavroRtl_VERILOG_DIR names the folder of the ESL engine's Verilog
# (tavro_esl_engine.sv, tavro_wait_mem.sv, tavro_irq_reply.sv, ...), for a
# design's SOURCES.

find_package(verilator REQUIRED HINTS $ENV{VERILATOR_ROOT} /usr/share/verilator)

if(NOT TAVRO_DESIGN_DIR)
  set(TAVRO_DESIGN_DIR ${CMAKE_BINARY_DIR}/designs)
endif()

if(NOT TARGET Tavro::design_abi)
  # The kit's own tree. Installed, the same target is Tavro::design_abi of the
  # TavroRtl package (its export is in cmake/TavroPackage.cmake).
  include(GNUInstallDirs)
  get_filename_component(_tavro_rtl_tree ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(TavroRtl_VERILOG_DIR ${_tavro_rtl_tree}/emulator/rtl)
  add_library(tavro_rtl_design_abi INTERFACE)
  target_include_directories(tavro_rtl_design_abi INTERFACE
    $<BUILD_INTERFACE:${_tavro_rtl_tree}/emulator/include>
    $<BUILD_INTERFACE:${_tavro_rtl_tree}/contracts/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tavro>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(tavro_rtl_design_abi PROPERTIES EXPORT_NAME design_abi)
  add_library(Tavro::design_abi ALIAS tavro_rtl_design_abi)
  unset(_tavro_rtl_tree)
endif()
# The function reads it when called, from whatever directory that is.
set_property(GLOBAL PROPERTY TAVRO_RTL_GLUE ${TavroRtl_VERILOG_DIR}/tavro_design_glue.cpp)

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
  get_property(_glue GLOBAL PROPERTY TAVRO_RTL_GLUE)
  set(_target rtl_design_${D_NAME})
  add_library(${_target} MODULE ${_glue})
  set_target_properties(${_target} PROPERTIES PREFIX "" OUTPUT_NAME ${D_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${TAVRO_DESIGN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${_target} PRIVATE Tavro::design_abi)
  # Verilator's headers are not ours to warn about.
  target_include_directories(${_target} SYSTEM PRIVATE ${VERILATOR_ROOT}/include ${VERILATOR_ROOT}/include/vltstd)
  target_compile_definitions(${_target} PRIVATE TAVRO_DESIGN_NAME="${D_NAME}")
  # After the build type's own flags on the command line, so this level wins
  # over none (no build type), -O0 and Release's -O3 alike: the same model
  # code, the same speed, in every build.
  target_compile_options(${_target} PRIVATE -O2)
  # Our warnings for the glue; the verilated sources get Verilator's own flags.
  set_source_files_properties(${_glue} TARGET_DIRECTORY ${_target}
    PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${TAVRO_WERROR}>:-Werror>")
  verilate(${_target} SOURCES ${D_SOURCES} TOP_MODULE ${D_TOP} PREFIX Vtavro_design TRACE
    VERILATOR_ARGS -Wall -O3 ${D_VERILATOR_ARGS})

  set(_bit ${TAVRO_DESIGN_DIR}/${D_NAME}.bit)
  add_custom_command(OUTPUT ${_bit}
    COMMAND Tavro::make-bitfile --design=${D_NAME}.ncd -o ${_bit}
    DEPENDS Tavro::make-bitfile VERBATIM
    COMMENT "Design file ${D_NAME}.bit")
  add_custom_target(${_target}_bit ALL DEPENDS ${_bit})
  add_dependencies(${_target} ${_target}_bit)
endfunction()
