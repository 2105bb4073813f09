# zunq_lzo: the LZO library behind the compression adapter.
#
# Native builds link the system liblzo2. Two kinds of build compile LZO's own code in
# instead, from the single-file form of the same library that liblzo2-dev ships (taken
# straight from the system's copy; it is never copied into this tree):
#   - cross builds for Windows, for which Debian has no liblzo2;
#   - sanitizer and fuzzing builds, so that LZO's own reads and writes are instrumented
#     like the rest of the code; the shared liblzo2 is built without any sanitizer, and
#     a stray read or write inside it would go unseen.
# ZUNQ_LZO_FROM_SOURCE (default: on for exactly those builds) chooses.
if(WIN32 OR ZUNQ_SANITIZE OR ZUNQ_FUZZ)
  set(_zunq_lzo_from_source ON)
else()
  set(_zunq_lzo_from_source OFF)
endif()
option(ZUNQ_LZO_FROM_SOURCE "Compile LZO's source (minilzo.c of liblzo2-dev) into the library" ${_zunq_lzo_from_source})
if(WIN32 AND NOT ZUNQ_LZO_FROM_SOURCE)
  message(FATAL_ERROR "Windows builds need ZUNQ_LZO_FROM_SOURCE=ON: there is no liblzo2 for the target")
endif()

add_library(zunq_lzo INTERFACE)
if(ZUNQ_LZO_FROM_SOURCE)
  set(ZUNQ_MINILZO_DIR /usr/share/lzo/minilzo CACHE PATH "Folder with minilzo.c and minilzo.h")
  if(NOT EXISTS ${ZUNQ_MINILZO_DIR}/minilzo.c)
    message(FATAL_ERROR "minilzo.c not found in ${ZUNQ_MINILZO_DIR}; install liblzo2-dev")
  endif()
  add_library(zunq_minilzo STATIC ${ZUNQ_MINILZO_DIR}/minilzo.c)
  target_include_directories(zunq_minilzo SYSTEM PUBLIC ${ZUNQ_MINILZO_DIR})
  target_compile_definitions(zunq_minilzo PUBLIC ZUNQ_USE_MINILZO)
  # LZO reads and writes 2-, 4- and 8-byte words at any address, through plain
  # pointer casts unless LZO_CFG_MODERN_C (which Debian's copy provides) has it go
  # through memcpy, which compiles to the same instructions on x86 but is defined C:
  # UndefinedBehaviorSanitizer would report every such word otherwise.
  target_compile_definitions(zunq_minilzo PRIVATE LZO_CFG_MODERN_C=1)
  target_link_libraries(zunq_lzo INTERFACE zunq_minilzo)
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LZO2 QUIET IMPORTED_TARGET lzo2)
  endif()
  if(LZO2_FOUND)
    target_link_libraries(zunq_lzo INTERFACE PkgConfig::LZO2)
  else()
    find_path(LZO2_INCLUDE_DIR lzo/lzo1x.h REQUIRED)
    find_library(LZO2_LIBRARY NAMES lzo2 REQUIRED)
    target_include_directories(zunq_lzo INTERFACE ${LZO2_INCLUDE_DIR})
    target_link_libraries(zunq_lzo INTERFACE ${LZO2_LIBRARY})
  endif()
endif()
