# Writes OUT/man/*.1 (with help2man, one page for dovrik and one per command) and
# OUT/completions/{dovrik,_dovrik,dovrik.fish} from the built program DOVRIK, then OUT/generated.stamp.
# The program runs with a home of its own, so that a build never reads or writes the builder's files.
# The sections no help text holds come from cmake/man: the exit statuses on every page, the files and
# the environment on dovrik(1), and SEE ALSO naming the other pages.
set(home "${OUT}/home")
file(REMOVE_RECURSE "${OUT}/man" "${OUT}/completions" "${OUT}/wrap" "${home}")
file(MAKE_DIRECTORY "${OUT}/man" "${OUT}/completions" "${OUT}/wrap" "${home}")
set(run ${CMAKE_COMMAND} -E env HOME=${home} DOVRIK_HOME=${home} ASAN_OPTIONS=detect_leaks=0
    COLUMNS=80)

# help2man fills the lines of an "Examples:" paragraph into one: each command stays a line of its own
# (a continuation indented under it), as the help shows them.
function(keep_example_lines page)
  file(READ "${page}" text)
  string(FIND "${text}" ".SH EXAMPLES\n" at)
  if(at EQUAL -1)
    return()
  endif()
  math(EXPR body_at "${at} + 13")
  string(SUBSTRING "${text}" 0 ${body_at} head)
  string(SUBSTRING "${text}" ${body_at} -1 rest)
  string(FIND "${rest}" "\n.SH " end)
  if(end EQUAL -1)
    string(LENGTH "${rest}" end)
  else()
    math(EXPR end "${end} + 1")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} body)
  string(SUBSTRING "${rest}" ${end} -1 tail)
  # List operations split at semicolons and are upset by brackets: both are set aside meanwhile.
  string(REPLACE ";" "@semicolon@" body "${body}")
  string(REPLACE "[" "@open@" body "${body}")
  string(REPLACE "]" "@close@" body "${body}")
  string(REPLACE "\n" ";" lines "${body}")
  set(kept "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^\\.(IP|HP|PP|TP)")
      continue()
    endif()
    if(NOT line MATCHES "^(dovrik|source) ")
      set(line "    ${line}")
    endif()
    string(APPEND kept "${line}\n")
  endforeach()
  string(REPLACE "@semicolon@" ";" kept "${kept}")
  string(REPLACE "@open@" "[" kept "${kept}")
  string(REPLACE "@close@" "]" kept "${kept}")
  file(WRITE "${page}" "${head}.PP\n.RS\n.nf\n${kept}.fi\n.RE\n${tail}")
endfunction()

function(run_program out)
  execute_process(COMMAND ${run} ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(shell bash zsh fish)
  run_program(script "${DOVRIK}" completion ${shell})
  if(shell STREQUAL "bash")
    file(WRITE "${OUT}/completions/dovrik" "${script}")
  elseif(shell STREQUAL "zsh")
    file(WRITE "${OUT}/completions/_dovrik" "${script}")
  else()
    file(WRITE "${OUT}/completions/dovrik.fish" "${script}")
  endif()
endforeach()

if(HELP2MAN)
  # The commands and their one-line descriptions, from the "Subcommands:" list of the top help.
  run_program(help "${DOVRIK}" --help)
  string(REPLACE "\n" ";" lines "${help}")
  set(in_list FALSE)
  set(commands "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Subcommands:")
      set(in_list TRUE)
    elseif(in_list AND line MATCHES "^  ([a-z][a-z0-9-]*)[, a-z0-9-]*  +(.*)$")
      list(APPEND commands "${CMAKE_MATCH_1}")
      set(describe_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    elseif(in_list AND NOT line MATCHES "^  ")
      set(in_list FALSE)
    endif()
  endforeach()
  if(NOT commands)
    message(FATAL_ERROR "no command found in the help of ${DOVRIK}")
  endif()

  set(man_dir "${CMAKE_CURRENT_LIST_DIR}/man")
  file(READ "${man_dir}/common.h2m" common_sections)
  file(READ "${man_dir}/dovrik.h2m" dovrik_sections)
  set(pages "")
  foreach(command IN LISTS commands)
    if(pages)
      string(APPEND pages ",\n")
    endif()
    string(APPEND pages ".BR dovrik-${command} (1)")
  endforeach()
  file(WRITE "${OUT}/wrap/dovrik.h2m"
       "${common_sections}${dovrik_sections}[SEE ALSO]\n${pages}\n")
  file(WRITE "${OUT}/wrap/command.h2m"
       "${common_sections}[SEE ALSO]\n.BR dovrik (1),\nwhich names the files Dovrik keeps and the "
       "environment it reads.\n")

  set(help2man ${run} ${HELP2MAN} --no-info --version-string=${VERSION})
  execute_process(COMMAND ${help2man} "--name=a download manager for the desktop"
                          "--include=${OUT}/wrap/dovrik.h2m"
                          "--output=${OUT}/man/dovrik.1" "${DOVRIK}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${DOVRIK}")
  endif()
  keep_example_lines("${OUT}/man/dovrik.1")
  foreach(command IN LISTS commands)
    # help2man names a page for the program it runs: a one-line wrapper per command.
    set(wrapper "${OUT}/wrap/dovrik-${command}")
    file(WRITE "${wrapper}" "#!/bin/sh\nexec '${DOVRIK}' ${command} \"$@\"\n")
    file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${help2man} "--name=${describe_${command}}"
                            "--include=${OUT}/wrap/command.h2m"
                            "--output=${OUT}/man/dovrik-${command}.1" "${wrapper}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "help2man failed on dovrik ${command}")
    endif()
    keep_example_lines("${OUT}/man/dovrik-${command}.1")
  endforeach()
  file(REMOVE_RECURSE "${OUT}/wrap")
endif()
file(REMOVE_RECURSE "${home}")
file(TOUCH "${OUT}/generated.stamp")
