# What `cmake --install` puts into a prefix: the public header, the shared library, the
# zunq tool and its manual page, the C++ API (zunq/codec.hpp and the static
# libzunq-codec.a), a CMake package (find_package(ZUNQEncode64 CONFIG) ->
# ZUNQ::ZUNQEncode64 and ZUNQ::codec) and the pkg-config files ZUNQEncode64 and
# zunq-codec; on Windows also the MSVC import library ZUNQEncode64.lib. Both package
# descriptions find the tree relative to themselves, so an installed tree can be moved,
# and --prefix given at install time is honoured.
# Each file belongs to one install component, which is one Debian package each
# (cmake/Packaging.cmake): runtime (the shared library), dev (headers, the C++ archive,
# the package descriptions), tool (zunq, its manual page and the systemd unit); the
# Wireshark plugin and the Python package have components of their own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUNQ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZUNQEncode64)

# The C library and the C++ API go into export sets of their own: a host built with
# MSVC can use the DLL of a MinGW build, but not a C++ archive of MinGW's ABI.
install(TARGETS ZUNQEncode64 EXPORT ZUNQEncode64Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zunq_codec EXPORT ZUNQCodecTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# MSVC's import library of the DLL (cmake/Windows.cmake), which the package hands to
# MSVC hosts in place of libZUNQEncode64.dll.a.
set(ZUNQ_PACKAGE_MSVC_IMPLIB "")
if(ZUNQ_MSVC_IMPORT_LIB)
  install(FILES ${ZUNQ_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  set(ZUNQ_PACKAGE_MSVC_IMPLIB ZUNQEncode64.lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/ZUNQEncode64.h ${PROJECT_SOURCE_DIR}/include/ZUNQCheckHeader.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/zunq/codec.hpp ${PROJECT_SOURCE_DIR}/include/zunq/wire.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zunq COMPONENT dev)
if(TARGET zunq)
  install(TARGETS zunq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(NOT WIN32 AND NOT ZUNQ_DEB_PACKAGES)  # the packages carry it compressed
    install(FILES ${PROJECT_SOURCE_DIR}/doc/zunq.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# The shared library links LZO privately: its consumers need nothing of it. The static
# ZUNQ::codec names liblzo2 as a link dependency of its own (-llzo2).
foreach(_set ZUNQEncode64Targets ZUNQCodecTargets)
  install(EXPORT ${_set} NAMESPACE ZUNQ:: FILE ${_set}.cmake DESTINATION ${ZUNQ_CMAKE_PACKAGE_DIR} COMPONENT dev)
endforeach()
set(ZUNQ_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(MINGW)
  set(ZUNQ_PACKAGE_BUILT_WITH_MINGW ON)
else()
  set(ZUNQ_PACKAGE_BUILT_WITH_MINGW OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZUNQEncode64Config.cmake.in
  ${PROJECT_BINARY_DIR}/package/ZUNQEncode64Config.cmake
  INSTALL_DESTINATION ${ZUNQ_CMAKE_PACKAGE_DIR}
  PATH_VARS ZUNQ_PACKAGE_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ZUNQEncode64ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/ZUNQEncode64Config.cmake
  ${PROJECT_BINARY_DIR}/package/ZUNQEncode64ConfigVersion.cmake
  DESTINATION ${ZUNQ_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own folder (${pcfiledir}), which
# pkg-config and pkgconf both provide, when the library folder lies inside the prefix.
set(ZUNQ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# A Debian package names its prefix (/usr) outright, so that pkg-config recognises the
# system's library folder and leaves out its -L.
if(IS_ABSOLUTE "${ZUNQ_PC_DIR}" OR ZUNQ_DEB_PACKAGES)
  set(ZUNQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zunq_pc_up /${ZUNQ_PC_DIR} /)
  string(REGEX REPLACE "/$" "" _zunq_pc_up "${_zunq_pc_up}")
  set(ZUNQ_PC_PREFIX "\${pcfiledir}/${_zunq_pc_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(ZUNQ_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(ZUNQ_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
# LZO: the shared library carries it privately; a static link of it, and the C++
# archive, need the system's liblzo2, except on Windows, where both carry LZO's code.
if(WIN32)
  set(ZUNQ_PC_LIBS_PRIVATE "")
  set(ZUNQ_PC_CODEC_LZO "")
else()
  set(ZUNQ_PC_LIBS_PRIVATE "Libs.private: -llzo2\n")
  set(ZUNQ_PC_CODEC_LZO " -llzo2")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZUNQEncode64.pc.in ${PROJECT_BINARY_DIR}/package/ZUNQEncode64.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zunq-codec.pc.in ${PROJECT_BINARY_DIR}/package/zunq-codec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ZUNQEncode64.pc ${PROJECT_BINARY_DIR}/package/zunq-codec.pc
  DESTINATION ${ZUNQ_PC_DIR} COMPONENT dev)
