# Installing the kit's programs beside the model library, and the Debian
# package of all of it (cpack -G DEB).
#
# Layout below the prefix:
#   bin/board-emulator, bin/make-bitfile, bin/fpga_platform
#   bin/Corvane_Server                   a link to the program in lib/tavro/
#   lib/tavro/Corvane_Server             with its libraries beside it:
#   lib/tavro/Dravik.dll                 the board list (found beside the program)
#   lib/tavro/SDK_DLLs/QDNBOARD8.dll     the board library (.\SDK_DLLs below the
#                                        working directory first, else here)
#   lib/..., include/tavro/...           the model library (model/CMakeLists.txt)
#   lib/cmake/TavroRtl/                  the CMake package TavroRtl: a project's own
#                                        Verilog designs (tavro_add_rtl_design)
#   include/tavro/emulator/tavro_design.h, include/tavro/design_mark.h
#                                        a design's C interface
#   share/tavro/rtl/                     the ESL engine's Verilog, the glue compiled
#                                        into every design, the interface's README
# The server resolves its own folder through the link, so it runs from any
# working directory, and relative paths on its command line keep meaning
# files there.
include(GNUInstallDirs)

set(TAVRO_INSTALL_SERVER_DIR lib/tavro)
# make-bitfile installs itself (tools/bitgen), in the TavroRtl package's export.
foreach(_prog board-emulator fpga_platform)
  if(TARGET ${_prog})
    install(TARGETS ${_prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()
if(TARGET Corvane_Server)
  install(TARGETS Corvane_Server RUNTIME DESTINATION ${TAVRO_INSTALL_SERVER_DIR} COMPONENT programs)
  if(TARGET tavro_dravik)
    install(TARGETS tavro_dravik LIBRARY DESTINATION ${TAVRO_INSTALL_SERVER_DIR} COMPONENT programs)
  endif()
  if(TARGET QDNBOARD8)
    install(TARGETS QDNBOARD8 LIBRARY DESTINATION ${TAVRO_INSTALL_SERVER_DIR}/SDK_DLLs COMPONENT programs)
  endif()
  file(RELATIVE_PATH _tavro_server_link /${CMAKE_INSTALL_BINDIR} /${TAVRO_INSTALL_SERVER_DIR}/Corvane_Server)
  install(CODE "
    set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${_bin}\")
    file(CREATE_LINK \"${_tavro_server_link}\" \"\${_bin}/Corvane_Server\" SYMBOLIC)
    message(STATUS \"Installing: \${_bin}/Corvane_Server -> ${_tavro_server_link}\")"
    COMPONENT programs)
endif()

# The TavroRtl package (component rtl; it runs make-bitfile of component
# programs). Built with TAVRO_WITH_RTL, which is what defines the design
# interface target (cmake/TavroRtl.cmake).
if(TARGET tavro_rtl_design_abi AND TARGET make-bitfile)
  include(CMakePackageConfigHelpers)
  set(_tavro_rtl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TavroRtl)
  set(_tavro_rtl_verilog_dir ${CMAKE_INSTALL_DATADIR}/tavro/rtl)
  install(TARGETS tavro_rtl_design_abi EXPORT TavroRtlTargets COMPONENT rtl)
  install(FILES ${PROJECT_SOURCE_DIR}/emulator/include/emulator/tavro_design.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavro/emulator COMPONENT rtl)
  install(FILES ${PROJECT_SOURCE_DIR}/contracts/include/tavro/design_mark.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavro COMPONENT rtl)
  install(EXPORT TavroRtlTargets NAMESPACE Tavro:: DESTINATION ${_tavro_rtl_cmake_dir} COMPONENT rtl)
  file(RELATIVE_PATH TAVRO_RTL_CONFIG_TO_VERILOG /${_tavro_rtl_cmake_dir} /${_tavro_rtl_verilog_dir})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/TavroRtlConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/TavroRtlConfig.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TavroRtlConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/package/TavroRtlConfig.cmake ${CMAKE_BINARY_DIR}/package/TavroRtlConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/TavroRtl.cmake DESTINATION ${_tavro_rtl_cmake_dir} COMPONENT rtl)
endif()

set(CPACK_PACKAGE_NAME tavro-coemu)
set(CPACK_PACKAGE_VENDOR "TAVRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Co-emulation kit: a SystemC/TLM-2.0 target backed by an FPGA board, its server and an emulated board")
set(CPACK_PACKAGE_CONTACT "TAVRO co-emulation kit maintainers <tavro@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries the programs link (SystemC, wxWidgets, the C++
# runtime) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Verilator builds the user's own designs (the TavroRtl package).
if(TARGET tavro_rtl_design_abi)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "verilator")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/bin/SDK_DLLs)
include(CPack)
