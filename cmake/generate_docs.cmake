# Writes OUT/man/*.1 (with help2man, one page for dovrik and one per command) and
# OUT/completions/{dovrik,_dovrik,dovrik.fish} from the built program DOVRIK, then OUT/generated.stamp.
# The program runs with a home of its own, so that a build never reads or writes the builder's files.
set(home "${OUT}/home")
file(REMOVE_RECURSE "${OUT}/man" "${OUT}/completions" "${OUT}/wrap" "${home}")
file(MAKE_DIRECTORY "${OUT}/man" "${OUT}/completions" "${OUT}/wrap" "${home}")
set(run ${CMAKE_COMMAND} -E env HOME=${home} DOVRIK_HOME=${home} ASAN_OPTIONS=detect_leaks=0
    COLUMNS=80)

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

  set(help2man ${run} ${HELP2MAN} --no-info --version-string=${VERSION})
  execute_process(COMMAND ${help2man} "--name=a download manager for the desktop"
                          "--output=${OUT}/man/dovrik.1" "${DOVRIK}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${DOVRIK}")
  endif()
  foreach(command IN LISTS commands)
    # help2man names a page for the program it runs: a one-line wrapper per command.
    set(wrapper "${OUT}/wrap/dovrik-${command}")
    file(WRITE "${wrapper}" "#!/bin/sh\nexec '${DOVRIK}' ${command} \"$@\"\n")
    file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${help2man} "--name=${describe_${command}}"
                            "--output=${OUT}/man/dovrik-${command}.1" "${wrapper}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "help2man failed on dovrik ${command}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${OUT}/wrap")
endif()
file(REMOVE_RECURSE "${home}")
file(TOUCH "${OUT}/generated.stamp")
