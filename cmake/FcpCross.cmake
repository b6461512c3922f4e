# SPDX-License-Identifier: Apache-2.0
# Header-only dependencies in a cross build. Their packages live in the build
# machine's /usr, outside the target's find root; putting /usr itself on the
# include path would let host libc headers shadow the target's. Instead, stage
# a root holding just their config files and headers, and search it too.
set(FCP_CROSS_STAGE ${CMAKE_BINARY_DIR}/cross-root)
foreach(pkg nlohmann_json:nlohmann CLI11:CLI)
  string(REPLACE ":" ";" pkg ${pkg})
  list(GET pkg 0 pkg_name)
  list(GET pkg 1 pkg_include)
  if(EXISTS /usr/share/cmake/${pkg_name} AND EXISTS /usr/include/${pkg_include})
    file(COPY /usr/share/cmake/${pkg_name} DESTINATION ${FCP_CROSS_STAGE}/usr/share/cmake)
    file(MAKE_DIRECTORY ${FCP_CROSS_STAGE}/usr/include)
    file(CREATE_LINK /usr/include/${pkg_include} ${FCP_CROSS_STAGE}/usr/include/${pkg_include}
         SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${FCP_CROSS_STAGE})

# Libraries with code for the target, cross-built from Debian's sources by
# scripts/build-target-deps (static archives and their CMake packages).
set(FCP_TARGET_DEPS ${PROJECT_SOURCE_DIR}/build/target-deps/powerpc-linux-gnu CACHE PATH
    "Prefix of the target's libraries built by scripts/build-target-deps")
list(APPEND CMAKE_FIND_ROOT_PATH ${FCP_TARGET_DEPS})
# Their pkg-config files, and no others: the build machine's describe its own
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${FCP_TARGET_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
