# SPDX-License-Identifier: Apache-2.0
# The shared library's dynamic symbol table holds exactly the functions that
# fcp.h declares, each as a function, under its version node: the first
# interface's 17 under FCP_1, every function added since under FCP_1.1, and
# no other node; the library carries its SONAME.
# Run with -DNM=... -DOBJDUMP=... -DLIBRARY=... -DHEADER=... -DSONAME=...
foreach(var NM OBJDUMP LIBRARY HEADER SONAME)
  if(NOT ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

# Declarations of fcp.h: a return type at the start of a line, then fcpName(.
file(STRINGS ${HEADER} lines REGEX "^[a-z].*[ *]fcp[A-Za-z0-9_]*\\(")
set(declared)
foreach(line IN LISTS lines)
  string(REGEX MATCH "[ *](fcp[A-Za-z0-9_]*)\\(" match "${line}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(SORT declared)

# The first interface, fixed for good: these and only these are FCP_1.
set(first_interface
    fcpRlsGet fcpRlsGetNext fcpRlsShow fcpRlsDbgInfoShow fcpGetInqData fcpGetScsiInquiry
    fcpReportLuns fcpGetDevTypes fcpLogEnab fcpLogDisab fcpLogClear fcpLogShow fcpPrintLogEntry
    fcpEventStr fcpProbeShow fcpPortInfoShow fcpPortDbgCtrl)
list(LENGTH first_interface first_count)
if(NOT first_count EQUAL 17)
  message(FATAL_ERROR "check_exports: the first interface has 17 functions")
endif()
list(LENGTH declared declared_count)
if(declared_count EQUAL 0)
  message(FATAL_ERROR "no function declarations found in ${HEADER}")
endif()

set(undeclared_first ${first_interface})
list(REMOVE_ITEM undeclared_first ${declared})
if(undeclared_first)
  list(JOIN undeclared_first " " text)
  message(FATAL_ERROR "functions of the first interface missing from fcp.h: ${text}")
endif()
set(added ${declared})
list(REMOVE_ITEM added ${first_interface})

include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
check_library_exports(NM ${NM} OBJDUMP ${OBJDUMP} LIBRARY ${LIBRARY} SONAME ${SONAME}
                      NODE FCP_1 ${first_interface} NODE FCP_1.1 ${added})
