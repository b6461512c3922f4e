# SPDX-License-Identifier: Apache-2.0
# Cross build for the switch: 32-bit big-endian PowerPC Linux, with Debian's
# powerpc-linux-gnu toolchain; programs run under qemu-ppc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

# 64-bit file offsets and time for everything built for the target: without
# them readdir fails with EOVERFLOW on large inode numbers, stat on large
# files, and every clock and timestamp runs out in 2038. The public headers
# hold neither off_t nor time_t, so callers built either way see one ABI
# (tests/abi checks the layouts under both settings).
set(FCP_TARGET_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${FCP_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FCP_TARGET_FLAGS}")

# Debian's multiarch cross tree: the target's libc, libstdc++ and their headers.
set(FCP_TARGET_SYSROOT /usr/powerpc-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH ${FCP_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets qemu find the target's dynamic loader and libraries. Probing that the
# emulator exists here gives a clear message instead of every test failing.
find_program(FCP_QEMU_PPC qemu-ppc)
if(NOT FCP_QEMU_PPC)
  message(FATAL_ERROR "qemu-ppc not found: install qemu-user (scripts/setup)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${FCP_QEMU_PPC} -L ${FCP_TARGET_SYSROOT})
