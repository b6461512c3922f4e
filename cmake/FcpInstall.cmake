# SPDX-License-Identifier: Apache-2.0
# What an installed libfcp provides:
#   include/fcp.h, lib/libfcp.so (SONAME libfcp.so.1)   fcp::fcp,    pkg-config fcp
#   include/fcp_host.h, lib/libfcp_host.*                 fcp::host,   pkg-config fcp-host
#   bin/fcpdiag, bin/fcpd-sim, share/fcp/scenarios, man pages, bash completion (tools/)
# libfcp.so leaves the platform services undefined: a program links the
# platform it runs on beside it (the switch's own, or the host platform), so
# fcp::fcp does not drag a platform in. fcp::host and fcp-host bring libfcp
# with them, ahead of the platform, so that -Wl,--as-needed keeps both.
# find_package(fcp COMPONENTS host) insists on the host platform being installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FCP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/fcp)
set(FCP_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS fcp EXPORT fcpTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/fcp/fcp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT fcpTargets NAMESPACE fcp:: DESTINATION ${FCP_INSTALL_CMAKEDIR})
set(FCP_PC_FILES fcp.pc)

set(FCP_HOST_INSTALLED OFF)
if(TARGET fcp_host)
  set(FCP_HOST_INSTALLED ON)
  get_target_property(fcp_host_type fcp_host TYPE)
  # fcp::host, made in fcpConfig.cmake, is libfcp followed by this.
  set_target_properties(fcp_host PROPERTIES EXPORT_NAME host_platform)
  install(TARGETS fcp_host EXPORT fcpHostTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The C extras of a client. The server side (fcp_host_server.h) is the
  # build's own: a static archive for fcpd-sim and the tests.
  install(FILES ${PROJECT_SOURCE_DIR}/platform/host/fcp_host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT fcpHostTargets NAMESPACE fcp:: DESTINATION ${FCP_INSTALL_CMAKEDIR})
  # A static host platform is C++ and brings its runtime along.
  # libfcp first: its undefined platform services are what keeps
  # libfcp_host under --as-needed.
  set(FCP_HOST_PC_LIBS "-lfcp -lfcp_host")
  if(fcp_host_type STREQUAL "STATIC_LIBRARY")
    string(APPEND FCP_HOST_PC_LIBS " -lstdc++ -lpthread")
  endif()
  list(APPEND FCP_PC_FILES fcp-host.pc)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fcpConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/fcpConfig.cmake
                              INSTALL_DESTINATION ${FCP_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/fcpConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/fcpConfig.cmake
              ${CMAKE_BINARY_DIR}/package/fcpConfigVersion.cmake
        DESTINATION ${FCP_INSTALL_CMAKEDIR})

# pkg-config files find the prefix from where they lie (${pcfiledir}), so
# that an installed tree may move: one ".." for each component of the
# pkgconfig directory under the prefix (three on Debian's
# lib/x86_64-linux-gnu/pkgconfig). An absolute libdir cannot move.
if(IS_ABSOLUTE "${FCP_INSTALL_PKGCONFIGDIR}")
  set(FCP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(TO_CMAKE_PATH "${FCP_INSTALL_PKGCONFIGDIR}" pc_dir)
  string(REPLACE "/" ";" pc_parts "${pc_dir}")
  set(FCP_PC_PREFIX "\${pcfiledir}")
  foreach(part IN LISTS pc_parts)
    if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND FCP_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
set(FCP_URL "https://libfcp.example.org/" CACHE STRING "Home page that the pkg-config files name")
foreach(pc IN LISTS FCP_PC_FILES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.in ${CMAKE_BINARY_DIR}/package/${pc} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc} DESTINATION ${FCP_INSTALL_PKGCONFIGDIR})
endforeach()
