# SPDX-License-Identifier: Apache-2.0
# libfcp_host.so's dynamic symbol table: the switch services and the C extras
# under FCP_HOST_1 with the names the platform contract gives them, the C++
# server API under FCP_HOST_SERVER_0, nothing unversioned, and its SONAME.
# Run with -DNM=... -DOBJDUMP=... -DLIBRARY=... -DSONAME=...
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
set(c_objects mod_FCP_IPC mmap_info)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_err}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(errors)
set(at_host_1)
set(server_count 0)
foreach(line IN LISTS nm_lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(node "${CMAKE_MATCH_4}")
  if(type STREQUAL "A")
    continue()  # the version node itself
  endif()
  if(node STREQUAL "FCP_HOST_1")
    list(APPEND at_host_1 ${name})
    list(FIND c_objects ${name} is_object)
    if(is_object EQUAL -1 AND NOT type STREQUAL "T")
      list(APPEND errors "${name} exported as ${type}, not as a function")
    endif()
  elseif(node STREQUAL "FCP_HOST_SERVER_0" AND name MATCHES "^_ZN?[A-Z]*7fcphost")
    math(EXPR server_count "${server_count} + 1")
  else()
    list(APPEND errors "${name} exported as '${node}'")
  endif()
endforeach()

set(missing ${c_services})
list(REMOVE_ITEM missing ${at_host_1})
set(extra ${at_host_1})
list(REMOVE_ITEM extra ${c_services})
if(missing)
  list(JOIN missing " " text)
  list(APPEND errors "not exported at FCP_HOST_1: ${text}")
endif()
if(extra)
  list(JOIN extra " " text)
  list(APPEND errors "at FCP_HOST_1 but no platform service: ${text}")
endif()
if(server_count EQUAL 0)
  list(APPEND errors "no fcphost server symbol at FCP_HOST_SERVER_0")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE dump_rc)
if(NOT dump_rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^\n]+)")
  list(APPEND errors "no SONAME in ${LIBRARY}")
elseif(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  list(APPEND errors "SONAME is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "libfcp_host exports:\n  ${text}")
endif()
list(LENGTH at_host_1 count)
message(STATUS "${count} services at FCP_HOST_1, ${server_count} server symbols, SONAME ${SONAME}")
