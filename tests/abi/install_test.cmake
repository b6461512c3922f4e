# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and builds a consumer against it both
# ways, find_package(fcp) and pkg-config, then runs what was built.
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR LIBDIR INCLUDEDIR GENERATOR C_COMPILER PKG_CONFIG)
  if(NOT ${var})
    message(FATAL_ERROR "install_test: ${var} not given")
  endif()
endforeach()
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
set(prefix ${WORK_DIR}/prefix)
set(consumer_src ${SOURCE_DIR}/tests/abi/consumer)
set(stub_dir ${SOURCE_DIR}/tests/abi)
# The host platform looks for daemons here; nobody listens in it.
set(platform_dir ${WORK_DIR}/platform)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(run_consumer exe)
  run("running ${exe}" ${CMAKE_COMMAND} -E env FCP_PLATFORM_DIR=${platform_dir}
      ${emulator} ${exe})
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "${exe} printed: ${run_output}")
  endif()
  message(STATUS "ran ${exe}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${platform_dir})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${INCLUDEDIR}/fcp.h ${LIBDIR}/libfcp.so ${LIBDIR}/libfcp.so.1
        ${LIBDIR}/pkgconfig/fcp.pc ${LIBDIR}/cmake/fcp/fcpConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(file fcp_internal.h fcp_wire.h fcp_platform.h fcp_host_server.h)
  if(EXISTS ${prefix}/${INCLUDEDIR}/${file})
    message(FATAL_ERROR "internal header installed: ${file}")
  endif()
endforeach()

# find_package(fcp)
set(configure_args -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    -DFCP_STUB_DIR=${stub_dir} -DFCP_PLATFORM_INCLUDE=${SOURCE_DIR}/platform
    -DFCP_EXPECT_HOST=${EXPECT_HOST} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
if(TOOLCHAIN)
  # The prefix is the consumer's sysroot for the target's packages.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix})
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
set(cmake_build ${WORK_DIR}/cmake-consumer)
run("configuring the consumer" ${CMAKE_COMMAND} -S ${consumer_src} -B ${cmake_build}
    ${configure_args})
run("building the consumer" ${CMAKE_COMMAND} --build ${cmake_build})
run_consumer(${cmake_build}/consumer_own_platform)
if(EXPECT_HOST)
  run_consumer(${cmake_build}/consumer_host)
  run_consumer(${cmake_build}/consumer_host_as_needed)
endif()

# pkg-config, as a Makefile would use it; only the prefix's files are seen.
function(pkg_build exe)
  cmake_parse_arguments(PARSE_ARGV 1 opt "" "" "LDFLAGS;PACKAGES")
  set(ARGN ${opt_PACKAGES})
  run("pkg-config ${ARGN}" ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
      PKG_CONFIG_PATH= ${PKG_CONFIG} --cflags --libs ${ARGN})
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("compiling ${exe}" ${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${sanitize} ${SOURCES}
      ${opt_LDFLAGS} ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/${exe})
  run_consumer(${WORK_DIR}/${exe})
endfunction()
set(SOURCES ${consumer_src}/consumer.c ${stub_dir}/abi_stub.c -I${stub_dir}
    -I${SOURCE_DIR}/platform)
pkg_build(pc_own_platform PACKAGES fcp)
if(EXPECT_HOST)
  set(SOURCES ${consumer_src}/consumer.c -DFCP_CONSUMER_HOST)
  pkg_build(pc_host PACKAGES fcp fcp-host)
  # Calls into libfcp only: nothing but libfcp's own references keeps the
  # platform under --as-needed.
  set(SOURCES ${consumer_src}/consumer.c)
  # fcp-host alone brings libfcp, ahead of the platform that --as-needed keeps.
  pkg_build(pc_host_only PACKAGES fcp-host)
  pkg_build(pc_host_as_needed LDFLAGS -Wl,--as-needed PACKAGES fcp-host)
  pkg_build(pc_both_as_needed LDFLAGS -Wl,--as-needed PACKAGES fcp fcp-host)
endif()

# The tree moved elsewhere still serves pkg-config: its files name no prefix
# of their own. The programs below run from the moved tree too.
set(moved ${WORK_DIR}/moved/prefix)
file(MAKE_DIRECTORY ${WORK_DIR}/moved)
file(RENAME ${prefix} ${moved})
set(prefix ${moved})
foreach(pc ${LIBDIR}/pkgconfig/fcp.pc ${LIBDIR}/pkgconfig/fcp-host.pc)
  if(EXISTS ${prefix}/${pc})
    file(READ ${prefix}/${pc} text)
    if(text MATCHES "${WORK_DIR}/prefix")
      message(FATAL_ERROR "${pc} names the install prefix:\n${text}")
    endif()
    if(NOT text MATCHES "\nURL: [a-z]+://")
      message(FATAL_ERROR "${pc} has no URL:\n${text}")
    endif()
  endif()
endforeach()
if(EXPECT_HOST)
  set(SOURCES ${consumer_src}/consumer.c -DFCP_CONSUMER_HOST)
  pkg_build(pc_moved_as_needed LDFLAGS -Wl,--as-needed PACKAGES fcp-host)
else()
  pkg_build(pc_moved PACKAGES fcp)
endif()

if(NOT EXPECT_PROGRAMS)
  return()
endif()

# The programs, their man pages, the completion, the default scenario and the
# exporter's rules, dashboard, runbook and service files.
set(installed bin/fcpdiag bin/fcp-exporter bin/fcpd-sim share/fcp/scenarios/default.json
    share/fcp/scenarios/climbing.json
    share/fcp/scenarios/README.md share/fcp/fcp-exporter.rules.yml share/fcp/fcp-dashboard.json
    share/doc/libfcp/fcp-exporter-runbook.html lib/systemd/system/fcp-exporter@.service
    lib/systemd/system/fcp-exporter-textfile@.service
    lib/systemd/system/fcp-exporter-textfile@.timer share/bash-completion/completions/fcpdiag
    share/zsh/vendor-completions/_fcpdiag share/zsh/vendor-completions/_fcpd-sim
    share/zsh/vendor-completions/_fcp-exporter)
if(MAN_PAGES)
  list(APPEND installed share/man/man1/fcpdiag.1 share/man/man1/fcp-exporter.1
       share/man/man1/fcpd-sim.1 share/man/man5/fcp-scenario.5)
endif()
foreach(file ${installed})
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(MAN_PAGES)
  # The exit codes and the subcommands are in the page.
  file(READ ${prefix}/share/man/man1/fcpdiag.1 page)
  foreach(text "EXIT STATUS" "rls.?-get" "FCP_PLATFORM_DIR" "1.0")
    if(NOT page MATCHES "${text}")
      message(FATAL_ERROR "fcpdiag.1 lacks ${text}")
    endif()
  endforeach()
  file(READ ${prefix}/share/man/man1/fcp-exporter.1 page)
  foreach(text "Exit codes" "listen" "textfile" "fcp_up" "FCP_PLATFORM_DIR" "1.0")
    if(NOT page MATCHES "${text}")
      message(FATAL_ERROR "fcp-exporter.1 lacks ${text}")
    endif()
  endforeach()
  file(READ ${prefix}/share/man/man1/fcpd-sim.1 page)
  if(NOT page MATCHES "scenario")
    message(FATAL_ERROR "fcpd-sim.1 lacks its options")
  endif()
endif()

# The installed programs, run as a user would: through wrappers that the
# completion can call too (under the emulator in a cross build).
set(quoted "")
foreach(arg ${emulator})
  string(APPEND quoted "'${arg}' ")
endforeach()
foreach(program fcpdiag fcp-exporter)
  file(WRITE ${WORK_DIR}/${program} "#!/bin/sh\nexec ${quoted}'${prefix}/bin/${program}' \"$@\"\n")
  file(CHMOD ${WORK_DIR}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(fcpdiag ${WORK_DIR}/fcpdiag)
set(exporter ${WORK_DIR}/fcp-exporter)
set(sim_env "")
if(SIM_LAUNCHER)
  set(sim_env FCPD_SIM=${SIM_LAUNCHER})
endif()
run("fcpdiag --version" ${fcpdiag} --version)
if(NOT run_output MATCHES "^fcpdiag [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "fcpdiag --version printed: ${run_output}")
endif()
run("fcpdiag --sim" ${CMAKE_COMMAND} -E env ${sim_env} TMPDIR=${WORK_DIR} ${fcpdiag} --sim
    rls-get 1 1)
if(NOT run_output MATCHES "result 0")
  message(FATAL_ERROR "fcpdiag --sim rls-get 1 1 printed: ${run_output}")
endif()
run("fcp-exporter --version" ${exporter} --version)
if(NOT run_output MATCHES "^fcp-exporter [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "fcp-exporter --version printed: ${run_output}")
endif()
set(textfile ${WORK_DIR}/fcp.prom)
run("fcp-exporter --sim --textfile" ${CMAKE_COMMAND} -E env ${sim_env} TMPDIR=${WORK_DIR}
    ${exporter} --sim --textfile ${textfile})
file(READ ${textfile} scrape)
if(NOT scrape MATCHES "fcp_up{node=\"0\",switch=\"0\"} 1" OR NOT scrape MATCHES "fcp_invalid_crc_total")
  message(FATAL_ERROR "fcp-exporter --sim --textfile wrote: ${scrape}")
endif()
# The README's data API program, built from the page with pkg-config and run
# against the installed fcpd-sim on the installed default scenario, as the
# page says; it prints what the page shows.
if(EXPECT_HOST)
  file(READ ${SOURCE_DIR}/README.md readme)
  if(NOT readme MATCHES "<!-- data-api-example -->\n```c\n([^`]*)```")
    message(FATAL_ERROR "README.md: no data API example")
  endif()
  file(WRITE ${WORK_DIR}/port_report.c "${CMAKE_MATCH_1}")
  if(NOT readme MATCHES "which prints, for port 1 of the default scenario:\n\n```\n([^`]*)```")
    message(FATAL_ERROR "README.md: no output of the data API example")
  endif()
  set(example_output "${CMAKE_MATCH_1}")
  run("pkg-config fcp-host" ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
      PKG_CONFIG_PATH= ${PKG_CONFIG} --cflags --libs fcp-host)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("compiling the README's program" ${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${sanitize}
      ${WORK_DIR}/port_report.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/port_report)
  if(SIM_LAUNCHER)
    set(example_sim "'${SIM_LAUNCHER}'")
  else()
    set(example_sim "'${prefix}/bin/fcpd-sim'")
  endif()
  set(example_dir ${WORK_DIR}/example-platform)
  file(MAKE_DIRECTORY ${example_dir})
  file(WRITE ${WORK_DIR}/port_report.sh "export FCP_PLATFORM_DIR='${example_dir}'
mkfifo \"$FCP_PLATFORM_DIR/ready\"
${example_sim} --scenario '${prefix}/share/fcp/scenarios/default.json' --ready-fd 3 \\
    3>\"$FCP_PLATFORM_DIR/ready\" &
sim=$!
read -r _ <\"$FCP_PLATFORM_DIR/ready\"
${quoted}'${WORK_DIR}/port_report' 1
rc=$?
kill $sim
wait $sim
exit $rc
")
  run("the README's program" sh ${WORK_DIR}/port_report.sh)
  if(NOT run_output STREQUAL example_output)
    message(FATAL_ERROR "the README's program printed:\n${run_output}\nnot:\n${example_output}")
  endif()
  message(STATUS "ran the README's data API program")
endif()

# A bare --sim runs the installed scenario: spoil it and fcpd-sim refuses it.
set(installed_scenario ${prefix}/share/fcp/scenarios/default.json)
file(WRITE ${installed_scenario} "not a scenario")
set(fcpdiag_args rls-get 1 1)
set(exporter_args --textfile ${textfile})
foreach(program fcpdiag exporter)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${sim_env} TMPDIR=${WORK_DIR} ${${program}} --sim
                          ${${program}_args}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "share/fcp/scenarios/default.json")
    message(FATAL_ERROR "with a spoilt installed scenario, ${program} --sim gave ${rc}: ${err}")
  endif()
endforeach()

# The completion offers the subcommands that the installed fcpdiag has, after
# a global option too, and a subcommand's own options beside the global ones.
find_program(BASH bash)
if(BASH)
  set(script ${WORK_DIR}/completion.sh)
  file(WRITE ${script} "source '${prefix}/share/bash-completion/completions/fcpdiag'
complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _fcpdiag; echo \"\${COMPREPLY[*]}\"; }
complete_words '${fcpdiag}' rls-g
complete_words '${fcpdiag}' --j
complete_words '${fcpdiag}' --json rls-g
complete_words '${fcpdiag}' watch --i
complete_words '${fcpdiag}' watch 1 --js
")
  run("bash completion" ${BASH} ${script})
  if(NOT run_output STREQUAL "rls-get\n--json\nrls-get\n--interval\n--json\n")
    message(FATAL_ERROR "completion offered: ${run_output}")
  endif()
endif()
