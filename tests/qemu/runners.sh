#!/usr/bin/env bash
# The runners as a user calls them: make run, make qemu-x64, make shell, tools/qemu-run.sh and
# tools/sign-images.sh. ARGS reaches the module as written (no shell reads it: no injection,
# parentheses without inner quotes), runner options are refused where they have no place,
# a run that does not pass ends with the runner's status in one line, and signing names
# what it signed or refuses a key that is not the certificate's.
#
#   tests/qemu/runners.sh SOURCE-DIR BUILD-DIR      (BUILD-DIR: the g++ build, with the images)
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d "$build/runners-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run NAME COMMAND...: the command's exit status in $status, its output in $tmp/NAME.out/.err.
run() {
  local name=$1
  shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
  status=$?
}
expect_status() { [ "$status" -eq "$2" ] || fail "$1: exit status $status, not $2; stderr: $(cat "$tmp/$1.err")"; }
expect_line() { grep -qxF -- "$3" "$tmp/$1.$2" || fail "$1: no line \"$3\" in its std$2: $(cat "$tmp/$1.$2")"; }
expect_no_line() { ! grep -qxF -- "$3" "$tmp/$1.$2" || fail "$1: the line \"$3\" is in its std$2"; }
mk() { make -s -C "$src" GCC_DIR="$build" BUILD="$tmp" JOBS=2 "$@"; }

# ---- make run: the module's command line exactly as written ----
device='PciRoot(0x0)/Pci(0x1E,0x0)/Pci(0x0,0x0)'
cases=(
  "-test=HostAdapterTest -DevicePath=$device"
  "-test=ListDevices  -x='a  b' \"c\""
  "-test=ListDevices; echo INJECTED"
  "-test=ListDevices \$(echo INJECTED) \`echo INJECTED\`"
)
for text in "${cases[@]}"; do
  run json mk run ARGS="--json -- $text"
  options=$(sed -n 's/^{"call":"RunTest","options":\(".*"\),"status".*/\1/p' "$tmp/json.out")
  want=$(printf '%s' "$text" | sed 's/\\/\\\\/g; s/"/\\"/g')
  [ "$options" = "\"$want\"" ] || fail "make run ARGS='--json -- $text': the module got $options"
  grep -q INJECTED "$tmp/json.err" && fail "make run ARGS='$text' ran a command"
done
run parentheses mk run ARGS="-test=HostAdapterTest -DevicePath=$device"
expect_status parentheses 0
expect_line parentheses out "Result: PASSED (1), ErrorCode 0x00000000, Status Success"
run injected mk run ARGS='-test=ListDevices; echo INJECTED'
expect_status injected 2
expect_no_line injected out "INJECTED"
expect_line injected err "make run: pallistor-sim exited 8: a call ended in SOFTWARE ERROR (a bad command line, say)"
run worst mk run MACHINE=one-adapter ARGS="--run -test=ListDevices -- -test=PortCountTest -MinimumPortsToPass=5"
expect_status worst 2
expect_line worst err "make run: pallistor-sim exited 3: a test FAILED"
run machine mk run MACHINE=two-adapters ARGS=-test=ListDevices
expect_status machine 0
expect_line machine out "1 - '$device'"

# ---- make qemu-x64: the same rule, and no place for pallistor-sim's options ----
run refused mk qemu-x64 ARGS="--machine two-adapters -- -test=ListDevices"
expect_status refused 2
grep -q 'ARGS is the module.s command line only, and "--machine" is a runner option: the settings are MACHINE=NAME|FILE' \
  "$tmp/refused.err" || fail "make qemu-x64 --machine: $(cat "$tmp/refused.err")"
[ -e "$tmp/qemu" ] && fail "make qemu-x64 with a runner option in ARGS booted"
run qemu-parentheses mk qemu-x64 ARGS="-test=HostAdapterTest -DevicePath=PciRoot(0x0)/Pci(0x1F,0x2)"
expect_status qemu-parentheses 2
expect_line qemu-parentheses out "> run -test=HostAdapterTest -DevicePath=PciRoot(0x0)/Pci(0x1F,0x2)"
expect_line qemu-parentheses err "make qemu-x64: qemu-run.sh exited 3: a test FAILED"
run qemu-injected mk qemu-x64 ARGS='-test=ListDevices; echo INJECTED'
expect_line qemu-injected out "> run -test=ListDevices; echo INJECTED"
expect_no_line qemu-injected out "INJECTED"
expect_line qemu-injected err "make qemu-x64: qemu-run.sh exited 8: a call ended in SOFTWARE ERROR (a bad command line, say)"
run qemu-passed mk qemu-x64
expect_status qemu-passed 0
expect_line qemu-passed out "Result: PASSED (1), ErrorCode 0x00000000, Status Success"

# ---- make shell: the firmware's Shell on the terminal, typed into ----
# waitfor FILE TEXT: until FILE holds TEXT (at most a minute; the boot takes seconds).
waitfor() { for _ in $(seq 1 600); do grep -aqF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
mkfifo "$tmp/keys"
( exec 3<>"$tmp/keys"; timeout -k 5 120 make -s -C "$src" GCC_DIR="$build" BUILD="$tmp" shell \
    <"$tmp/keys" >"$tmp/shell.out" 2>"$tmp/shell.err"; echo $? >"$tmp/shell.status" ) &
if waitfor "$tmp/shell.out" "reset -s to end"; then
  printf 'DiagRun -?\r' >"$tmp/keys"
  waitfor "$tmp/shell.out" "0x7   FAILED (EFI_DEVICE_ERROR)" || fail "make shell: DiagRun -? showed no help page"
  grep -aqF "Manager: resident" "$tmp/shell.out" || fail "make shell: the resident manager was not loaded"
  # -b: the catalog, longer than a screen, stops once for a key; without -b it runs through.
  printf 'load \\EFI\\Tools\\Pallistor.efi\rDiagRun -b -catalog\r' >"$tmp/keys"
  if waitfor "$tmp/shell.out" "Press ENTER to continue"; then
    printf '\r' >"$tmp/keys"
    waitfor "$tmp/shell.out" "Result: SKIPPED (4)" || fail "make shell: DiagRun -b -catalog did not go on after Enter"
    printf 'DiagRun -catalog\recho catalog done\r' >"$tmp/keys"
    waitfor "$tmp/shell.out" "catalog done" || fail "make shell: DiagRun -catalog did not finish"
    [ "$(grep -aoF "Press ENTER to continue" "$tmp/shell.out" | wc -l)" -eq 1 ] ||
      fail "make shell: the page break outlived DiagRun -b, or -b paged more than one screen"
  else
    fail "make shell: DiagRun -b -catalog did not page"
  fi
else
  fail "make shell: no Shell prompt: $(tr -d '\033' <"$tmp/shell.out" | tail -5)"
fi
printf 'reset -s\r' >"$tmp/keys"
wait
[ "$(cat "$tmp/shell.status")" = 0 ] || fail "make shell: exit status $(cat "$tmp/shell.status"): $(cat "$tmp/shell.err")"

# ---- tools/qemu-run.sh's own refusals ----
run help "$src/tools/qemu-run.sh" --help
expect_status help 0
grep -q -- '--interactive' "$tmp/help.out" || fail "qemu-run.sh --help: $(head -3 "$tmp/help.out")"
run bogus "$src/tools/qemu-run.sh" --bogus
expect_status bogus 64
run two-lines "$src/tools/qemu-run.sh" --arch x64 --efi-dir "$build/efi" --work "$tmp/w" --args $'-test=ListDevices\nreset'
expect_status two-lines 64
expect_line two-lines err "qemu-run: --args must be one line"

# ---- signing ----
run signed "$src/tools/sign-images.sh" --from "$build/efi" --to "$tmp/signed"
expect_status signed 0
expect_line signed out \
  "sign-images: signed $tmp/signed/x64/Pallistor.efi with /usr/share/ovmf/PkKek-1-snakeoil.pem (C = US, ST = Colorado, L = Fort Collins, O = SnakeOil)"
[ "$(wc -l <"$tmp/signed.out")" -eq "$(ls "$build"/efi/*/*.efi | wc -l)" ] || fail "sign-images: not one line per image"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/other.key" 2>/dev/null
run mismatch "$src/tools/sign-images.sh" --key "$tmp/other.key" --from "$build/efi" --to "$tmp/signed-other"
expect_status mismatch 1
[ "$(cat "$tmp/mismatch.err")" = "sign-images: the key $tmp/other.key does not belong to the certificate /usr/share/ovmf/PkKek-1-snakeoil.pem (C = US, ST = Colorado, L = Fort Collins, O = SnakeOil)" ] ||
  fail "sign-images with another key said: $(cat "$tmp/mismatch.err")"
[ -e "$tmp/signed-other" ] && fail "sign-images signed with a key that is not the certificate's"

[ "$failures" -eq 0 ] && echo "runners: every check held"
exit $((failures > 0))
