# SPDX-License-Identifier: Apache-2.0
# libfcp_host.so's dynamic symbol table: the switch services and the C extras
# under FCP_HOST_1 with the names the platform contract gives them, and
# nothing else (no C++ symbol, no other node, nothing unversioned); its
# SONAME. Run with -DNM=... -DOBJDUMP=... -DLIBRARY=... -DSONAME=...
foreach(var NM OBJDUMP LIBRARY SONAME)
  if(NOT ${var})
    message(FATAL_ERROR "check_host_exports: ${var} not given")
  endif()
endforeach()

# Written out here, not read from the version script: a name dropped from the
# script, or renamed in the code, fails.
set(c_services ipcSendRcv getMySwitch myNode isDebugLevelChanged processDebugLevelChange
    mod_FCP_IPC log_debug mmap_info iu_show zebIpcArgsEncode zebIpcSendRcv zebIpcArgsDecode
    zebIpcArgsDestroy fcp_host_strerror fcp_host_release_connections fcp_host_module_path
    fcp_host_last_error fcp_host_set_trace_sink fcp_host_trace_write)

include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
check_library_exports(NM ${NM} OBJDUMP ${OBJDUMP} LIBRARY ${LIBRARY} SONAME ${SONAME}
                      OBJECTS mod_FCP_IPC mmap_info NODE FCP_HOST_1 ${c_services})
