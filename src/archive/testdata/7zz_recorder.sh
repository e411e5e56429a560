#!/bin/sh
# Stands in for 7zz first on PATH: appends its command line, as /proc shows it to every local
# user, to <own path>.log, then runs the real program.
tr '\000' ' ' < /proc/$$/cmdline >> "$0.log"
echo >> "$0.log"
exec /usr/bin/7zz "$@"
