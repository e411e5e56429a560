# The commit and build date that `dovrik version` reports, fixed when the build is configured.
#
# The commit comes from git when the source is a checkout, else from the file COMMIT at the top of
# the source, which `git archive` fills in (export-subst) for a release tarball; a COMMIT file left
# unexpanded, or none, gives an empty commit. The date is the configure time in UTC, RFC 3339 (or
# SOURCE_DATE_EPOCH when set, for reproducible builds).
#
# Run as a script (cmake -DSOURCE_DIR=<dir> -P build_info.cmake) it prints "commit=..." and
# "date=..." lines, which is how its test reads it.

function(dovrik_build_info source_dir out_commit out_date)
  set(commit "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(commit "")
    endif()
  endif()
  if(commit STREQUAL "" AND EXISTS "${source_dir}/COMMIT")
    file(STRINGS "${source_dir}/COMMIT" lines LIMIT_COUNT 1)
    string(STRIP "${lines}" commit)
  endif()
  # Only a revision's hexadecimal digits: an unexpanded placeholder or stray text is no commit.
  if(NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  endif()
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(${out_commit} "${commit}" PARENT_SCOPE)
  set(${out_date} "${date}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE_DIR)
  dovrik_build_info("${SOURCE_DIR}" commit date)
  message("commit=${commit}")
  message("date=${date}")
endif()
