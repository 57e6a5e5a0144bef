#!/usr/bin/env bash
# Boots Debian's kernel with the judge's initramfs (tools/linux-judge/build-linux.sh) on our
# QEMU with a description's OHCI controllers placed as pallistor-qemu-devices places them,
# and keeps what the boot left: WORK/console.txt (the serial console: the dump between its
# marker lines, see tools/linux-judge/init) and WORK/devices.log (the OHCI devices' log).
# KVM when /dev/kvm can be opened and the QEMU build has it, else software emulation.
#
#   tools/linux-judge/run-linux.sh --description NAME|FILE --ohci-dir DIR --linux-dir DIR
#                                  --work DIR [--timeout SECONDS] [--append WORDS] [--show]
#
# DIR of --ohci-dir: the build's qemu-ohci folder (qemu-system-x86_64,
# libpallistor-ohci-model.so, pallistor-qemu-devices); of --linux-dir: the folder with
# vmlinuz and initrd.img. --append adds kernel command-line words (ohci_debug=N, settle=S,
# give_up=S as the init reads them). Exit status: 0 when the machine powered itself off,
# 124 when the time limit ran out, 2 for a bad invocation, otherwise QEMU's status.
set -euo pipefail

description="" ohci_dir="" linux_dir="" work="" timeout=90 append="" show=0
while [ $# -gt 0 ]; do
  case "$1" in
    --description) description=$2; shift 2 ;;
    --ohci-dir) ohci_dir=$2; shift 2 ;;
    --linux-dir) linux_dir=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    --show) show=1; shift ;;
    *) echo "run-linux: unknown option $1" >&2; exit 64 ;;
  esac
done
if [ -z "$description" ] || [ -z "$ohci_dir" ] || [ -z "$linux_dir" ] || [ -z "$work" ]; then
  echo "usage: $0 --description NAME|FILE --ohci-dir DIR --linux-dir DIR --work DIR [--timeout S] [--append WORDS] [--show]" >&2
  exit 64
fi
qemu=$ohci_dir/qemu-system-x86_64
for f in "$qemu" "$linux_dir/vmlinuz" "$linux_dir/initrd.img"; do
  [ -e "$f" ] || { echo "run-linux: missing $f" >&2; exit 64; }
done

rm -rf "$work"
mkdir -p "$work"
placed=$("$ohci_dir/pallistor-qemu-devices" --model "$ohci_dir/libpallistor-ohci-model.so" \
  --log "$work/devices.log" "$description") || exit 64  # refused with its line, as pallistor-sim refuses it
mapfile -t devices <<<"$placed"

accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && "$qemu" -accel help 2>/dev/null | grep -qx kvm; then accel=kvm; fi
status=0
timeout --kill-after=5 "$timeout" "$qemu" -machine q35 -accel "$accel" -m 256 -smp 1 -L /usr/share/seabios -L /usr/share/qemu \
  -kernel "$linux_dir/vmlinuz" -initrd "$linux_dir/initrd.img" \
  -append "console=ttyS0 panic=-1 loglevel=1 log_buf_len=4M $append" \
  "${devices[@]}" -nic none -display none -vga none -no-reboot -monitor none -serial stdio \
  </dev/null >"$work/serial.raw" 2>"$work/qemu.err" || status=$?
sed -e 's/\r//g' "$work/serial.raw" >"$work/console.txt"
[ "$show" -eq 1 ] && cat "$work/console.txt"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "run-linux: the boot did not finish within ${timeout} s" >&2
  exit 124
fi
if [ "$status" -ne 0 ]; then sed 's/^/run-linux: /' "$work/qemu.err" >&2; fi
exit "$status"
