# The Debian packages, one per install component, made by `cpack -G DEB` in a build
# configured with ZUNQ_DEB_PACKAGES=ON and CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh):
#   libzunqencode64-1    runtime    the shared library
#   libzunqencode64-dev  dev        headers, libzunq-codec.a, .pc files, CMake package
#   zunq                 tool       the tool, its manual page, the systemd unit
#   zunq-wireshark       wireshark  the dissector, in the folder Debian's Wireshark reads
#   python3-zunq         python     the Python package
# dpkg-shlibdeps finds each package's library dependencies; each carries a copyright
# file and a changelog of its own.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "ZUNQ_DEB_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr, not ${CMAKE_INSTALL_PREFIX}")
endif()
set(ZUNQ_DEB_MAINTAINER "ZUNQEncode64 maintainers <maintainers@users.noreply.c-seed-1bfc2cda.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(ZUNQ_DEB_SOURCE zunqencode64)

set(_zunq_deb_components runtime dev)
set(_zunq_deb_names libzunqencode64-${PROJECT_VERSION_MAJOR} libzunqencode64-dev)
if(TARGET zunq)
  list(APPEND _zunq_deb_components tool)
  list(APPEND _zunq_deb_names zunq)
endif()
if(TARGET zunq_wireshark_plugin)
  list(APPEND _zunq_deb_components wireshark)
  list(APPEND _zunq_deb_names zunq-wireshark)
endif()
if(TARGET zunq_python)
  list(APPEND _zunq_deb_components python)
  list(APPEND _zunq_deb_names python3-zunq)
endif()

# The copyright file and the changelog (gzip -9n, as Debian wants it) of each package.
set(_zunq_deb_dir ${PROJECT_BINARY_DIR}/debian)
string(TIMESTAMP ZUNQ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${_zunq_deb_dir}/copyright COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_zunq_deb_dir}/changelog @ONLY)
find_program(ZUNQ_GZIP gzip REQUIRED)
foreach(_file changelog)
  execute_process(COMMAND ${ZUNQ_GZIP} -9nc INPUT_FILE ${_zunq_deb_dir}/${_file}
    OUTPUT_FILE ${_zunq_deb_dir}/${_file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(_component _name IN ZIP_LISTS _zunq_deb_components _zunq_deb_names)
  install(FILES ${_zunq_deb_dir}/copyright ${_zunq_deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_name} COMPONENT ${_component})
  string(TOUPPER ${_component} _upper)
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_name})
endforeach()

if(TARGET zunq)
  execute_process(COMMAND ${ZUNQ_GZIP} -9nc INPUT_FILE ${PROJECT_SOURCE_DIR}/doc/zunq.1
    OUTPUT_FILE ${_zunq_deb_dir}/zunq.1.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_zunq_deb_dir}/zunq.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  # The sample unit, calling the packaged tool.
  file(READ ${PROJECT_SOURCE_DIR}/doc/zunq-serve.service _zunq_unit)
  string(REPLACE "/usr/local/bin/zunq" "${CMAKE_INSTALL_FULL_BINDIR}/zunq" _zunq_unit "${_zunq_unit}")
  file(WRITE ${_zunq_deb_dir}/zunq-serve.service "${_zunq_unit}")
  install(FILES ${_zunq_deb_dir}/zunq-serve.service DESTINATION lib/systemd/system COMPONENT tool)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZUNQ_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZUNQEncode64")
set(CPACK_PACKAGE_CONTACT "${ZUNQ_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_COMPONENTS_ALL ${_zunq_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZUNQ_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file, so that packages built against the library depend on it, and the
# ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${_zunq_deb_dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_zunq_deb_dir}/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libzunqencode64-${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), liblzo2-dev")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_ENHANCES "wireshark, tshark")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET zunq_python)
  # The extension is built for this one interpreter version.
  find_program(_zunq_python NAMES ${Python3_EXECUTABLE} python3 REQUIRED)
  execute_process(COMMAND ${_zunq_python} -c "import sys; print('%d;%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE _zunq_python_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(GET _zunq_python_version 0 _zunq_major)
  list(GET _zunq_python_version 1 _zunq_minor)
  math(EXPR _zunq_next "${_zunq_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${_zunq_major}.${_zunq_minor}~), python3 (<< ${_zunq_major}.${_zunq_next})")
endif()

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "framed, compressed and enciphered packets (shared library)
ZUNQEncode64 turns application messages into framed packets for a
client-server link and received packets back into messages: LZO1X-1
compression, three DES-based cipher kinds and CRC-16 checks.
.
This package holds the shared library with the four C functions.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "framed, compressed and enciphered packets (development files)
ZUNQEncode64 turns application messages into framed packets for a
client-server link and received packets back into messages.
.
This package holds the C header, the C++20 API as the static library
libzunq-codec.a, the pkg-config files and the CMake package.")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "encode, decode and inspect ZUNQEncode64 packets, and serve links
The zunq tool encodes, decodes and inspects packets of the ZUNQEncode64
format, makes key files, and runs clients, load generators, servers,
proxies and gateways for links of that format.")
set(CPACK_COMPONENT_WIRESHARK_DESCRIPTION "Wireshark dissector for ZUNQEncode64 links
A plugin for Wireshark and tshark that shows the frames of ZUNQEncode64
links, checks their checksums and, given the key file, deciphers them.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "ZUNQEncode64 packets for Python 3
The Python package zunq: the codec, stream framing, connections and
asyncio links of the ZUNQEncode64 format.")

include(CPack)
