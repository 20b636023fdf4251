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
# The server resolves its own folder through the link, so it runs from any
# working directory, and relative paths on its command line keep meaning
# files there.
include(GNUInstallDirs)

set(TAVRO_INSTALL_SERVER_DIR lib/tavro)
foreach(_prog board-emulator make-bitfile fpga_platform)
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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/bin/SDK_DLLs)
include(CPack)
