#!/usr/bin/env bash
# Builds CMake targets with one line per step instead of the build tool's whole output:
#
#   tools/quiet-build.sh BUILD-DIR JOBS TARGET...
#
# Each compile and link shows as "[ 42%] module/CommandLine.cpp" or "[ 97%] linking
# pallistor-sim", and our QEMU's build says what it does (build-qemu.sh's lines); a build
# with nothing to do shows nothing. The whole output goes to
# BUILD-DIR/last-build.log, and when the build fails its last 60 lines are shown with the
# log's path. Exit status: the build's.
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 BUILD-DIR JOBS TARGET..." >&2; exit 64; }
dir=$1 jobs=$2
shift 2
log=$dir/last-build.log
quiet=()  # make's "Entering directory" lines (the log reads better without them too)
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt" 2>/dev/null && quiet=(-- --no-print-directory)
cmake --build "$dir" -j "$jobs" --target "$@" ${quiet[@]+"${quiet[@]}"} 2>&1 | tee "$log" |
  sed -u -n -E \
    -e 's#^(\[[0-9/ %]+\]) Building [A-Za-z+]+ object CMakeFiles/[^/]+\.dir/(.*)\.o(bj)?$#\1 \2#p' \
    -e 's#^(\[[0-9/ %]+\]) Linking [A-Za-z+]+ [a-z ]+ (.*/)?([^/]+)$#\1 linking \3#p' \
    -e '/^build-qemu: /p'
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "quiet-build: the build failed (exit status $status); the whole output is in $log" >&2
fi
exit "$status"
