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
