# Windows settings of the build: ZUNQEncode64.dll with exactly the four exports of
# platform/ZUNQEncode64.def, a VERSIONINFO resource, and a static runtime so that the
# DLL needs nothing beyond the system's own DLLs.
if(NOT WIN32)
  return()
endif()
enable_language(RC)

# The DLL, its import library and every program sit in one folder: Windows looks for a
# program's DLLs next to it first.
set(ZUNQ_WINDOWS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ZUNQ_WINDOWS_OUTPUT_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${ZUNQ_WINDOWS_OUTPUT_DIR})

configure_file(${PROJECT_SOURCE_DIR}/platform/version.rc.in
  ${PROJECT_BINARY_DIR}/generated/version.rc @ONLY)
set(_zunq_def ${PROJECT_SOURCE_DIR}/platform/ZUNQEncode64.def)
target_sources(ZUNQEncode64 PRIVATE ${_zunq_def} ${PROJECT_BINARY_DIR}/generated/version.rc
  ${PROJECT_SOURCE_DIR}/platform/entry_win32.cpp)
set_target_properties(ZUNQEncode64 PROPERTIES
  PREFIX ""
  OUTPUT_NAME ZUNQEncode64
  RUNTIME_OUTPUT_DIRECTORY ${ZUNQ_WINDOWS_OUTPUT_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${ZUNQ_WINDOWS_OUTPUT_DIR})

# -static pulls libstdc++, libgcc and winpthread into each binary, so the DLL imports
# only KERNEL32.dll and msvcrt.dll and the programs run without MinGW's DLLs.
if(MINGW)
  target_link_options(ZUNQEncode64 PRIVATE -static)
  add_link_options(-static)
endif()


# ZUNQEncode64.lib: the import library in the format that MSVC's linker (and lld-link)
# reads, made from the same .def as the DLL, beside MinGW's libZUNQEncode64.dll.a.
# Its members import by name, with each ordinal as the hint.
find_program(ZUNQ_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
if(ZUNQ_LLVM_DLLTOOL)
  set(ZUNQ_MSVC_IMPORT_LIB ${ZUNQ_WINDOWS_OUTPUT_DIR}/ZUNQEncode64.lib)
  add_custom_command(OUTPUT ${ZUNQ_MSVC_IMPORT_LIB}
    COMMAND ${ZUNQ_LLVM_DLLTOOL} -m i386:x86-64 -d ${_zunq_def} -l ${ZUNQ_MSVC_IMPORT_LIB}
    DEPENDS ${_zunq_def}
    COMMENT "Making the MSVC import library ZUNQEncode64.lib"
    VERBATIM)
  add_custom_target(zunq_msvc_import_lib ALL DEPENDS ${ZUNQ_MSVC_IMPORT_LIB})
elseif(ZUNQ_REQUIRE_ALL)
  message(FATAL_ERROR "llvm-dlltool not found, and ZUNQ_REQUIRE_ALL is ON: install llvm (scripts/setup.sh --windows)")
else()
  message(STATUS "llvm-dlltool not found: the MSVC import library ZUNQEncode64.lib is left out (install llvm)")
endif()
