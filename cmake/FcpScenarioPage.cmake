# SPDX-License-Identifier: Apache-2.0
# cmake -DAWK=... -DMD2MAN=... -DREADME=... -DSCRIPT=... -DSECTIONS=... -DOUTPUT=...
#   -P FcpScenarioPage.cmake
# fcp-scenario(5): the scenario README turned into a page body by SCRIPT, put
# in the written SECTIONS (configured: date, version, paths) in place of
# {{BODY}}, and rendered by go-md2man.
execute_process(COMMAND ${AWK} -f ${SCRIPT} ${README} OUTPUT_VARIABLE body RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed on ${README}")
endif()
file(READ ${SECTIONS} page)
# The HTML comments at its head are for its readers, not for the page.
string(REGEX REPLACE "^(<!--[^>]*-->\n)+" "" page "${page}")
string(REPLACE "{{BODY}}" "${body}" page "${page}")
set(markdown ${OUTPUT}.md)
file(WRITE ${markdown} "${page}")
execute_process(COMMAND ${MD2MAN} -in ${markdown} -out ${OUTPUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${markdown}")
endif()
file(READ ${OUTPUT}.tmp man)
# A constant width font that not every output device has, and the one
# character outside ASCII as groff names it.
string(REPLACE "\\fB\\fC" "\\fB" man "${man}")
string(REPLACE "×" "\\(mu" man "${man}")
file(WRITE ${OUTPUT} "${man}")
file(REMOVE ${OUTPUT}.tmp)
