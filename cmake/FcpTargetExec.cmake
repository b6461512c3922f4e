# SPDX-License-Identifier: Apache-2.0
# Whether a program of the build can start another program of the build.
# On the host it always can. A cross-built program runs under the emulator,
# and qemu-user does not follow execve: a target binary it starts runs only if
# the kernel hands such binaries to qemu itself (binfmt_misc).
#
# Two ways for tests that start programs (fcpd-sim from a test harness,
# fcpdiag --sim):
# - fcp_program_launcher(<target> <var>): <var> names what to execute to start
#   <target>: the program itself on the host, in a cross build a shell script
#   that runs it under the emulator (the kernel runs the script natively, so
#   this works from inside an emulated program too). Pass it where the program
#   path is configurable (a compile definition, FCPD_SIM for fcpdiag).
# - fcp_tests_start_programs(<test>...): for tests that exec target binaries
#   directly. They carry the label "exec" and are disabled when the build
#   machine cannot start target binaries (FCP_TARGET_EXEC OFF).
if(NOT CMAKE_CROSSCOMPILING)
  set(FCP_TARGET_EXEC ON)
elseif(NOT DEFINED CACHE{FCP_TARGET_EXEC})
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fcp_exec_probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
  try_compile(probe_built ${probe_dir}/build ${probe_dir}/probe.c
              COPY_FILE ${probe_dir}/probe)
  set(exec_works OFF)
  if(probe_built)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=${FCP_TARGET_SYSROOT}
                            ${probe_dir}/probe
                    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc STREQUAL "0")
      set(exec_works ON)
    endif()
  endif()
  set(FCP_TARGET_EXEC ${exec_works} CACHE BOOL
      "Target programs start directly on the build machine (binfmt_misc)")
  message(STATUS "Target programs start directly: ${exec_works}")
endif()

function(fcp_tests_start_programs)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS exec)
  if(CMAKE_CROSSCOMPILING)
    # Where a binfmt_misc-started qemu finds the target's loader.
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT QEMU_LD_PREFIX=${FCP_TARGET_SYSROOT})
  endif()
  if(NOT FCP_TARGET_EXEC)
    set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
  endif()
endfunction()

function(fcp_program_launcher target out_var)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${out_var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(command)
  foreach(arg IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${arg}' ")
  endforeach()
  set(launcher ${CMAKE_BINARY_DIR}/launchers/${target})
  # Several test directories may start the same program: generate it once.
  get_property(generated GLOBAL PROPERTY FCP_LAUNCHER_GENERATED_${target})
  if(NOT generated)
    file(GENERATE OUTPUT ${launcher}
         CONTENT "#!/bin/sh\n# ${target} under the emulator.\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY FCP_LAUNCHER_GENERATED_${target} TRUE)
  endif()
  set(${out_var} ${launcher} PARENT_SCOPE)
endfunction()
