# Cross build of the 64-bit Windows DLL with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The posix thread model is used on purpose: the default win32 variant of the compiler
# has no std::mutex or std::thread, which the tests need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zunq_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zunq_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zunq_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_zunq_mingw}-windres)

# Headers and libraries come from the target's root only; programs from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${_zunq_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest (and test discovery) run the target's programs under Wine. The list form keeps
# WINEDLLOVERRIDES in its comma form: a ';' would split the CMake list. The overrides
# keep Wine from offering to install its .NET and HTML engines.
find_program(ZUNQ_WINE wine)
if(ZUNQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${ZUNQ_WINE})
endif()
