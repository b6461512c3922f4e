# SPDX-License-Identifier: Apache-2.0
# The programs define none of the symbols that a shared library exports: a
# program's own definition would take the place of the library's, for the
# library's own calls too, and split its state (a trace sink set in one copy
# and written through the other). For the programs that link the platform's
# server archive beside libfcp_host.so.1. A data object that the program
# refers to is the library's own moved into the program (a copy relocation,
# which the library's references follow), not a copy.
# Run with -DNM=... -DOBJDUMP=... -DLIBRARY=... -DPROGRAMS="a;b"
foreach(var NM OBJDUMP LIBRARY PROGRAMS)
  if(NOT ${var})
    message(FATAL_ERROR "check_no_copy: ${var} not given")
  endif()
endforeach()

# Global definitions of an nm listing, names without their version.
function(global_definitions file out)
  execute_process(COMMAND ${NM} ${ARGN} --defined-only ${file} OUTPUT_VARIABLE syms
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [BDGRSTVWiu] [^@\n]+" defs "${syms}")
  list(TRANSFORM defs REPLACE "^[0-9a-fA-F]+ . " "")
  set(${out} ${defs} PARENT_SCOPE)
endfunction()

global_definitions(${LIBRARY} exported -D)
if(NOT exported)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
set(errors)
set(names)
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  list(APPEND names ${name})
  global_definitions(${program} own)
  execute_process(COMMAND ${OBJDUMP} -R ${program} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -R failed on ${program}")
  endif()
  string(REGEX MATCHALL "_COPY +[^@\n]+" moved "${relocs}")
  list(TRANSFORM moved REPLACE "^_COPY +" "")
  if(moved AND own)
    list(REMOVE_ITEM own ${moved})
  endif()
  # What the library exports less what the program defines, taken from the
  # exports: both define these.
  set(elsewhere ${exported})
  if(own)
    list(REMOVE_ITEM elsewhere ${own})
  endif()
  set(both ${exported})
  if(elsewhere)
    list(REMOVE_ITEM both ${elsewhere})
  endif()
  if(both)
    list(JOIN both " " text)
    list(APPEND errors "${name} defines ${text}")
  endif()
endforeach()
get_filename_component(shown ${LIBRARY} NAME)
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "copies of what ${shown} exports:\n  ${text}")
endif()
list(JOIN names " " text)
message(STATUS "${text}: no copy of ${shown}")
