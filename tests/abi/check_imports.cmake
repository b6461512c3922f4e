# SPDX-License-Identifier: Apache-2.0
# The C library symbols the shared library imports, with their versions, are
# exactly those of the list: a build setting that moves a call to a newer
# symbol (64-bit time on a 32-bit target, say) would raise the glibc that
# libfcp needs. Run with -DOBJDUMP=... -DLIBRARY=... -DEXPECTED=...
foreach(var OBJDUMP LIBRARY EXPECTED)
  if(NOT ${var})
    message(FATAL_ERROR "check_imports: ${var} not given")
  endif()
endforeach()
execute_process(COMMAND ${OBJDUMP} -T ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${dump}")
set(imported)
foreach(line IN LISTS lines)
  # "<value> <flags> *UND*\t<size> (GLIBC_2.0) name" or "GLIBC_2.0 name"
  if(line MATCHES "\\*UND\\*.*[ (](GLIBC_[0-9.]+)\\)? +([^ ]+)$")
    list(APPEND imported "${CMAKE_MATCH_2}@${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT imported)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
if(NOT imported STREQUAL expected)
  list(JOIN imported "\n  " got)
  message(FATAL_ERROR "${LIBRARY} imports from the C library:\n  ${got}\n"
                      "not the list of ${EXPECTED}")
endif()
list(LENGTH imported count)
message(STATUS "${count} C library symbols imported, as listed")
