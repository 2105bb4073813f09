# Installs the build tree into a fresh prefix and builds two tiny hosts against it, a C
# host of the shared library and a C++ host of the static ZUNQ::codec, each once
# through find_package(ZUNQEncode64 CONFIG) and once through pkg-config (ZUNQEncode64
# and zunq-codec), running each result. Also runs the installed zunq, which finds the
# library beside itself.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -DVERSION=... [-DCONFIG=...] [-DHAVE_TOOL=1] [-DC_FLAGS=...] [-DCXX_FLAGS=...]
#         [-DLINKER_FLAGS=...] -P install_consumer.cmake
# C_FLAGS, CXX_FLAGS and LINKER_FLAGS are the build's own, so that a host of an
# instrumented library (sanitizers) is built the same way.
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ${out}")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# The installed tool runs from its new place and reports the project version.
if(HAVE_TOOL)
  run_step("installed zunq --version" ${prefix}/bin/zunq --version)
  if(NOT step_output STREQUAL "zunq ${VERSION}\n")
    message(FATAL_ERROR "installed zunq reports '${step_output}', not 'zunq ${VERSION}'")
  endif()
  run_step("installed zunq encode" ${prefix}/bin/zunq encode --text abc)
endif()

# find_package
run_step("configure consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-consumer
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         -DZUNQ_EXPECTED_VERSION=${VERSION} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
         "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run_step("build consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run_step("run consumer (find_package)" ${WORK_DIR}/cmake-consumer/consumer)
run_step("run codec consumer (find_package, ZUNQ::codec)" ${WORK_DIR}/cmake-consumer/codec_consumer)

# pkg-config: finds the one <package>.pc under the prefix, checks its version and sets
# pc_cflags, pc_libs and pc_libdir.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
function(pkg_config_flags package)
  file(GLOB_RECURSE pc_files ${prefix}/*/${package}.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    message(FATAL_ERROR "expected one ${package}.pc under ${prefix}, found [${pc_files}]")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run_step("pkg-config ${package} --modversion" ${PKG_CONFIG} --modversion ${package})
  if(NOT step_output STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config reports ${package} version '${step_output}', not '${VERSION}'")
  endif()
  run_step("pkg-config ${package} --cflags" ${PKG_CONFIG} --cflags ${package})
  separate_arguments(cflags UNIX_COMMAND "${step_output}")
  run_step("pkg-config ${package} --libs" ${PKG_CONFIG} --libs ${package})
  separate_arguments(libs UNIX_COMMAND "${step_output}")
  run_step("pkg-config ${package} --variable=libdir" ${PKG_CONFIG} --variable=libdir ${package})
  string(STRIP "${step_output}" libdir)
  set(pc_cflags ${cflags} PARENT_SCOPE)
  set(pc_libs ${libs} PARENT_SCOPE)
  set(pc_libdir ${libdir} PARENT_SCOPE)
endfunction()

pkg_config_flags(ZUNQEncode64)
separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")
run_step("compile consumer (pkg-config)" ${C_COMPILER} ${build_flags} ${pc_cflags} ${SOURCE_DIR}/consumer/consumer.c
         -o ${WORK_DIR}/pkg-consumer ${pc_libs} -Wl,-rpath,${pc_libdir})
run_step("run consumer (pkg-config)" ${WORK_DIR}/pkg-consumer)

# The C++ host against the static library.
# The package names no language standard of its own: the host chooses C++20 or later.
pkg_config_flags(zunq-codec)
if(pc_cflags MATCHES "-std=")
  message(FATAL_ERROR "zunq-codec.pc forces a language standard: ${pc_cflags}")
endif()
separate_arguments(cxx_build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run_step("compile codec consumer (pkg-config)" ${CXX_COMPILER} -std=c++20 ${cxx_build_flags} -Wall -Wextra -Werror
         ${pc_cflags} ${SOURCE_DIR}/consumer/codec_consumer.cpp -o ${WORK_DIR}/pkg-codec-consumer ${pc_libs})
run_step("run codec consumer (pkg-config)" ${WORK_DIR}/pkg-codec-consumer)
