# SPDX-License-Identifier: Apache-2.0
# cmake -DPROGRAM=... -DNAME=... -DAWK=... -DSCRIPT=... -DOUTPUT=... -P FcpZshCompletion.cmake
# The zsh completion of NAME, made by SCRIPT from the --help of PROGRAM (the
# program, or what runs it under the emulator).
execute_process(COMMAND ${PROGRAM} --help
                COMMAND ${AWK} -v program=${NAME} -f ${SCRIPT}
                OUTPUT_FILE ${OUTPUT}.tmp RESULTS_VARIABLE results)
foreach(rc ${results})
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "the zsh completion of ${NAME} from its --help failed: ${results}")
  endif()
endforeach()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
