#!/usr/bin/env bash
# The one line that ends a run of make run, make qemu or make qemu-x64 that did not pass:
#
#   tools/exit-line.sh WHAT RUNNER STATUS
#
# prints, for a STATUS other than 0, "WHAT: RUNNER exited STATUS: MEANING" on stderr, and
# exits with STATUS (make then exits 2, its own status for a failed recipe). The statuses
# are those of pallistor-sim and tools/qemu-run.sh, as the README's table gives them.
status=${3:-1}
[ "$status" -eq 0 ] && exit 0
case "$status" in
  2) meaning="a call was CANCELLED" ;;
  3) meaning="a test FAILED" ;;
  5) meaning="a test was NOT AVAILABLE" ;;
  6) meaning="a test was NOT INSTALLED" ;;
  7) meaning="a test ended with a WARNING" ;;
  8) meaning="a call ended in SOFTWARE ERROR (a bad command line, say)" ;;
  64) meaning="a bad invocation or a machine description that cannot be built" ;;
  70) meaning="the module did not start" ;;
  71) meaning="a call would wait without an end" ;;
  75) meaning="the firmware's boot watchdog reset the machine" ;;
  77) meaning="the firmware started no boot program" ;;
  123) meaning="the machine reset instead of shutting down" ;;
  124) meaning="the boot did not finish within its time limit" ;;
  125) meaning="the firmware reported a processor exception" ;;
  *) meaning="see the README's table of exit statuses" ;;
esac
echo "$1: $2 exited $status: $meaning" >&2
exit "$status"
