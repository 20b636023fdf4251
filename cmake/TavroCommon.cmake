# Flags and helpers shared by every folder.

add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${TAVRO_WERROR}>:-Werror>)

if(TAVRO_SANITIZE)
  string(REPLACE "," ";" _san_list "${TAVRO_SANITIZE}")
  set(_san_flags -fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer -g)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${TAVRO_SANITIZE})
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
if(BUILD_TESTING AND WIN32 AND CMAKE_CROSSCOMPILING)
  # Debian packages GoogleTest for the build machine only; its sources
  # (libgtest-dev) are built here for Windows; they name their targets
  # GTest::gtest, GTest::gmock, ... themselves.
  set(TAVRO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for a cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TAVRO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
elseif(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

# The window: AUTO builds it when wxWidgets is there. From here on
# TAVRO_WITH_GUI reads ON or OFF.
if(TAVRO_WITH_GUI STREQUAL "AUTO")
  find_package(wxWidgets 3.2 QUIET COMPONENTS core base)
  if(wxWidgets_FOUND)
    set(TAVRO_WITH_GUI ON)
  else()
    set(TAVRO_WITH_GUI OFF)
    message(STATUS "wxWidgets not found: Corvane_Server is built without its window (headless only)")
  endif()
elseif(TAVRO_WITH_GUI)
  set(TAVRO_WITH_GUI ON)
else()
  set(TAVRO_WITH_GUI OFF)
endif()

# SystemC through its own CMake package when it has one, else pkg-config;
# tavro_systemc stands for whichever was found.
if(TAVRO_WITH_SYSTEMC)
  add_library(tavro_systemc INTERFACE)
  find_package(SystemCLanguage CONFIG QUIET)
  if(TARGET SystemC::systemc)
    target_link_libraries(tavro_systemc INTERFACE SystemC::systemc)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SYSTEMC REQUIRED IMPORTED_TARGET systemc)
    target_link_libraries(tavro_systemc INTERFACE PkgConfig::SYSTEMC)
  endif()
endif()

# Adds a folder if it has a CMakeLists.txt and is not listed in TAVRO_SKIP.
function(tavro_add_folder rel)
  if(rel IN_LIST TAVRO_SKIP)
    message(STATUS "Skipping ${rel}")
    return()
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${rel}/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${rel} ${PROJECT_BINARY_DIR}/${rel})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(tavro_add_subfolders)
  file(RELATIVE_PATH _here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB _children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(child ${_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      tavro_add_folder(${_here}/${child})
    endif()
  endforeach()
endfunction()

# A GoogleTest program registered with CTest.
#   tavro_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [SYSTEMC])
# SYSTEMC tests are built only with TAVRO_WITH_SYSTEMC; the others are the
# ones the ThreadSanitizer build runs.
function(tavro_gtest)
  cmake_parse_arguments(T "SYSTEMC" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_SYSTEMC AND NOT TAVRO_WITH_SYSTEMC)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tavro_warnings Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_labels ${T_LABELS})
  if(T_SYSTEMC)
    list(APPEND _labels systemc)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${_labels}")
endfunction()

# A libFuzzer target, built only with TAVRO_FUZZ (clang), run by CTest for a
# bounded number of runs over its corpus folder (inputs that once broke it).
#   tavro_fuzzer(NAME name SOURCES ... LIBS ... [CORPUS dir] [RUNS n])
function(tavro_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT TAVRO_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} tavro_warnings)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(_args -runs=${F_RUNS} -max_total_time=120 -rss_limit_mb=2048)
  if(F_CORPUS)
    set(_work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
    file(MAKE_DIRECTORY ${_work})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${_args} ${_work} ${F_CORPUS})
  else()
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${_args})
  endif()
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# Fuzz builds compile the libraries with the fuzzer's coverage hooks too.
if(TAVRO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
