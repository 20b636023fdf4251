# The Windows zip (cpack -G ZIP in the Windows build): the server side in
# one folder, laid out as the program looks for its libraries.
#   Corvane_Server.exe, Dravik.dll (beside it), SDK_DLLs/QDNBOARD8.dll,
#   make-bitfile.exe, README-Windows.txt
# Only this component goes into the zip; the Linux layout other folders
# install (bin/, include/) is not part of it.
set(_tavro_win_targets Corvane_Server tavro_dravik make-bitfile)
foreach(_t ${_tavro_win_targets})
  install(TARGETS ${_t} RUNTIME DESTINATION . COMPONENT windows)
endforeach()
install(TARGETS QDNBOARD8 RUNTIME DESTINATION SDK_DLLs COMPONENT windows)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/README-Windows.txt DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavro-coemu)
set(CPACK_PACKAGE_VENDOR "TAVRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME tavro-coemu-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The build's one project, its windows component only, below the zip's top folder.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};windows;/")
set(CPACK_STRIP_FILES ON)
include(CPack)
