# Installs a Windows build into a fresh prefix and builds hosts against it, as Windows
# users do, then runs each under the emulator (Wine):
#   HOST=mingw  the C and C++ quick starts and the socket-pair example with MinGW, once
#               through the CMake package and the C++ quick start and the C quick
#               start once more through pkg-config (zunq-codec, ZUNQEncode64);
#   HOST=msvc   the public headers compiled as MSVC C and C++, and msvc_link_test.c
#               built with clang-cl and lld-link through the CMake package, which must
#               hand it ZUNQEncode64.lib.
#
#   cmake -DHOST=mingw|msvc -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=<tests> -DVERSION=...
#         -DEMULATOR=<the emulator's words, joined by |> [-DTOOLCHAIN=<MinGW toolchain file>]
#         [-DC_COMPILER=... -DCXX_COMPILER=...] [-DCLANG=...] -P install_consumers.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ${out}")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Runs PROGRAM (beside a copy of the installed DLL) and expects EXPECTED in its output.
function(run_program program expected)
  get_filename_component(dir ${program} DIRECTORY)
  file(COPY ${prefix}/bin/ZUNQEncode64.dll DESTINATION ${dir})
  execute_process(COMMAND ${emulator} ${program} WORKING_DIRECTORY ${dir} INPUT_FILE /dev/null
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${program} ended with ${rc}, expected output '${expected}':\n${out}\n${err}")
  endif()
  message(STATUS "${program}:\n${out}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(package_dir ${prefix}/lib/cmake/ZUNQEncode64)
set(examples ${SOURCE_DIR}/examples)
set(quick_start_c_output "type 3, 5 bytes: hello\r?\n")
set(socket_pair_output "client: answer of 8 bytes")

if(HOST STREQUAL "mingw")
  run_step("configure consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/windows/consumer -B ${WORK_DIR}/cmake-consumer
           -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release -DZUNQEncode64_DIR=${package_dir}
           -DZUNQ_EXPECTED_VERSION=${VERSION} -DZUNQ_EXAMPLES=${examples})
  run_step("build consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
  run_program(${WORK_DIR}/cmake-consumer/quick_start_c.exe "${quick_start_c_output}")
  run_program(${WORK_DIR}/cmake-consumer/quick_start_cpp.exe "(^|\n)hello\r?\n")
  run_program(${WORK_DIR}/cmake-consumer/socket_pair_example.exe "${socket_pair_output}")

  # pkg-config sees the installed files alone, not the build host's.
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  run_step("pkg-config zunq-codec" ${PKG_CONFIG} --cflags --libs zunq-codec)
  separate_arguments(codec_flags UNIX_COMMAND "${step_output}")
  file(MAKE_DIRECTORY ${WORK_DIR}/pkg-consumer)
  run_step("compile quick start (pkg-config)" ${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror -static
           ${examples}/quick_start.cpp -o ${WORK_DIR}/pkg-consumer/quick_start_cpp.exe ${codec_flags})
  run_program(${WORK_DIR}/pkg-consumer/quick_start_cpp.exe "(^|\n)hello\r?\n")
  run_step("pkg-config ZUNQEncode64" ${PKG_CONFIG} --cflags --libs ZUNQEncode64)
  separate_arguments(c_flags UNIX_COMMAND "${step_output}")
  run_step("compile C quick start (pkg-config)" ${C_COMPILER} -Wall -Wextra -Werror
           ${examples}/quick_start.c -o ${WORK_DIR}/pkg-consumer/quick_start_c.exe ${c_flags})
  run_program(${WORK_DIR}/pkg-consumer/quick_start_c.exe "${quick_start_c_output}")
elseif(HOST STREQUAL "msvc")
  # Nothing that MSVC lacks: the public C headers, each first in a file of its own, as
  # MSVC C and as MSVC C++.
  foreach(header ZUNQEncode64.h ZUNQCheckHeader.h)
    set(source ${WORK_DIR}/msvc-headers/${header}.c)
    file(WRITE ${source} "#include <${header}>\n#include <ZUNQEncode64.h>\n#include <ZUNQCheckHeader.h>\n")
    foreach(language c c++)
      run_step("${header} as MSVC ${language}" ${CLANG} --target=x86_64-pc-windows-msvc -fms-compatibility
               -fsyntax-only -Wall -Wextra -Werror -x ${language} -I${prefix}/include ${source})
    endforeach()
  endforeach()
  run_step("configure MSVC consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/windows/msvc_consumer -B ${WORK_DIR}/msvc-consumer
           -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/windows/msvc_consumer/toolchain-clang-cl.cmake
           -DCMAKE_BUILD_TYPE=Release -DZUNQEncode64_DIR=${package_dir} -DZUNQ_EXPECTED_VERSION=${VERSION})
  run_step("build MSVC consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/msvc-consumer)
  run_program(${WORK_DIR}/msvc-consumer/msvc_link_test.exe "mode 1259: both ways")
else()
  message(FATAL_ERROR "HOST must be mingw or msvc, not '${HOST}'")
endif()
