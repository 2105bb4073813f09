# The Windows DLL's own checks, and the packet exchange between two builds.
#
# zunq_interop (interop/zunq_interop.cpp) writes packets through the shared library of
# this build and reads packets back. Every build checks itself with it; a Windows build
# given ZUNQ_INTEROP_PEER (a native zunq_interop) also checks the exchange with Linux
# in both directions. The Windows programs run under CMAKE_CROSSCOMPILING_EMULATOR;
# the native peer runs as it is.
add_executable(zunq_interop ${CMAKE_CURRENT_LIST_DIR}/../interop/zunq_interop.cpp)
target_link_libraries(zunq_interop PRIVATE ZUNQEncode64 zunq_warnings)

set(_zunq_interop_dir ${CMAKE_BINARY_DIR}/interop)
file(MAKE_DIRECTORY ${_zunq_interop_dir})

# One build writes DIR, another reads it.
function(zunq_interop_pair dir writer reader)
  add_test(NAME interop_${dir}_written COMMAND ${writer} write ${dir} WORKING_DIRECTORY ${_zunq_interop_dir})
  add_test(NAME interop_${dir}_read COMMAND ${reader} read ${dir} WORKING_DIRECTORY ${_zunq_interop_dir})
  set_tests_properties(interop_${dir}_written PROPERTIES FIXTURES_SETUP interop_${dir} LABELS unit)
  set_tests_properties(interop_${dir}_read PROPERTIES FIXTURES_REQUIRED interop_${dir} LABELS unit)
endfunction()

zunq_interop_pair(self zunq_interop zunq_interop)

if(NOT WIN32)
  return()
endif()

set(ZUNQ_INTEROP_PEER "" CACHE FILEPATH "A native zunq_interop to exchange packets with")
if(ZUNQ_INTEROP_PEER)
  zunq_interop_pair(windows_to_linux zunq_interop ${ZUNQ_INTEROP_PEER})
  zunq_interop_pair(linux_to_windows ${ZUNQ_INTEROP_PEER} zunq_interop)
endif()

# The export table holds exactly the four names under ordinals 1 to 4, and the DLL
# imports nothing beyond the system's DLLs.
find_program(ZUNQ_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME dll_export_and_import_tables
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:ZUNQEncode64> -DOBJDUMP=${ZUNQ_OBJDUMP}
          -P ${CMAKE_CURRENT_LIST_DIR}/../scripts/check_pe_tables.cmake)
set_tests_properties(dll_export_and_import_tables PROPERTIES LABELS windows)

# The install as Windows hosts use it: MinGW hosts of both interfaces through the CMake
# package and pkg-config, and an MSVC host through ZUNQEncode64.lib (clang-cl and
# lld-link, no C runtime). Each runs its programs under the emulator.
if(ZUNQ_INSTALL AND TARGET zunq_codec)
  string(REPLACE ";" "|" _zunq_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(_zunq_consumer_args -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/tests
      -DVERSION=${PROJECT_VERSION} "-DEMULATOR=${_zunq_emulator}")
  add_test(NAME windows_install_mingw_hosts
    COMMAND ${CMAKE_COMMAND} -DHOST=mingw -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test-mingw ${_zunq_consumer_args}
            -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -P ${PROJECT_SOURCE_DIR}/tests/windows/install_consumers.cmake)
  set_tests_properties(windows_install_mingw_hosts PROPERTIES LABELS "windows;package" TIMEOUT 300)
  if(ZUNQ_MSVC_IMPORT_LIB)
    find_program(ZUNQ_CLANG NAMES clang clang-14)
    find_program(ZUNQ_CLANG_CL NAMES clang-cl clang-cl-14)
    find_program(ZUNQ_LLD_LINK NAMES lld-link lld-link-14)
    if(ZUNQ_CLANG AND ZUNQ_CLANG_CL AND ZUNQ_LLD_LINK)
      add_test(NAME windows_install_msvc_host
        COMMAND ${CMAKE_COMMAND} -DHOST=msvc -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test-msvc ${_zunq_consumer_args}
                -DCLANG=${ZUNQ_CLANG} -P ${PROJECT_SOURCE_DIR}/tests/windows/install_consumers.cmake)
      set_tests_properties(windows_install_msvc_host PROPERTIES LABELS "windows;package" TIMEOUT 300)
    elseif(ZUNQ_REQUIRE_ALL)
      message(FATAL_ERROR "clang, clang-cl and lld-link are needed for the MSVC host test: install clang and lld (scripts/setup.sh --windows)")
    else()
      message(STATUS "clang, clang-cl or lld-link not found: the MSVC host test is left out")
    endif()
  endif()
endif()

# zunq.exe under the emulator against a native zunq (ZUNQ_NATIVE_TOOL), over loopback:
# clients and load both ways under every ModeWord, packets and kind-1 key files across
# the two, keygen and the key-file rule, and the gateway in front of a Python backend.
set(ZUNQ_NATIVE_TOOL "" CACHE FILEPATH "A native zunq to test the Windows one against")
if(TARGET zunq AND ZUNQ_NATIVE_TOOL)
  find_program(ZUNQ_HOST_PYTHON NAMES python3 REQUIRED)
  string(REPLACE ";" "|" _zunq_windows_tool "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:zunq>")
  foreach(_case client-load-to-linux client-load-to-windows encode-decode key-files gateway)
    string(REPLACE "-" "_" _name "windows_tool_${_case}")
    add_test(NAME ${_name}
      COMMAND ${ZUNQ_HOST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tool_interop_test.py ${_case}
              --native ${ZUNQ_NATIVE_TOOL} "--windows=${_zunq_windows_tool}")
    set_tests_properties(${_name} PROPERTIES LABELS "windows;tool;net" TIMEOUT 300)
  endforeach()
endif()
