#!/usr/bin/env bash
# Boots Pallistor.efi on real UEFI firmware (OVMF under QEMU, software emulation) with the
# stand-in diagnostics manager as the boot program of a FAT test disk, and a manager script.
#
#   tools/qemu-run.sh --arch ia32|x64 --efi-dir DIR --work DIR (--script FILE | --args "CMDLINE")
#                     [--timeout SECONDS] [--msg FILE] [--show] [--boot manager|judge|shell] [--machine plain|rich]
#                     [--description NAME|FILE --ohci-dir DIR]
#                     [--secure-boot] [--add FILE]... [--type TEXT KEYS]... [--interactive]
#   tools/qemu-run.sh --help          this text
#
# --secure-boot (X64 only) boots Debian's Secure Boot firmware with its test keys enrolled
# (OVMF_CODE_4M.secboot.fd, OVMF_VARS_4M.snakeoil.fd: Secure Boot on and enforcing), so
# only images signed with /usr/share/ovmf/PkKek-1-snakeoil.key run (tools/sign-images.sh).
# --boot shell (X64 only) puts no boot program on the disk, so the firmware starts its
# built-in UEFI Shell, which runs the script as \startup.nsh (after its 5-second prompt);
# the disk then holds ResidentManager.efi and DiagRun.efi in \EFI\Tools\ as well. The
# script should end with `reset -s`.
# --add copies a further file into \EFI\Tools\ under its own name (repeatable).
# --type TEXT KEYS types KEYS into the serial console (the firmware's console input) once a
# line of its output contains TEXT (repeatable: each waits for a line after the previous
# one's). KEYS takes printf's %b escapes: '\r' is Enter, '\033' Esc.
#
# --boot judge boots the judge application (Judge.efi) instead of the manager; --machine rich
# adds PCI topology for it: a PCIe root port and a PCIe-to-PCI bridge with a PCI-to-PCI
# bridge behind it, devices behind each, a multi-function device and a second root bridge
# (pxb-pcie) with a root port and a device of its own.
#
# --description boots on the QEMU built with our OHCI 1394 controller (tools/qemu-ohci;
# DIR is the build's qemu-ohci folder: qemu-system-x86_64, libpallistor-ohci-model.so and
# pallistor-qemu-devices) with the description's controllers placed as it places them,
# and the operator device that changes cables at prompts. Its log (DMA transfers,
# violations, prompts, marks) is WORK/devices.log.
#
# The disk (made with mkfs.fat and mtools, no root needed) holds \EFI\BOOT\BOOTIA32.EFI or
# BOOTX64.EFI (the manager), \EFI\Tools\Pallistor.efi, \EFI\Tools\pallistor.msg.xml and
# \manager.txt. After the boot the whole volume is copied out to WORK/volume and the firmware
# console (serial port) is in WORK/console.txt, with terminal control sequences removed.
# --interactive (with --boot shell) gives the firmware's console to this terminal instead:
# the Shell starts without a script (its startup.nsh only changes to FS0: and loads the
# resident manager), and the run ends when the machine shuts down (`reset -s`); no time
# limit, and nothing is collected. Ctrl-A X leaves QEMU.
#
# Exit status, once the machine shut itself down: the verdict of the manager's result lines
# (\results.txt), by pallistor-sim's rule: 0 when every call passed or was skipped, else the
# worst call's result kind (8 software error, a failed runtime or a call still in progress,
# then 3 failed, then 2 cancelled, then 7, 6, 5), and 70 above them all when a load of the
# module failed or a command found no module to call. A Shell boot (no result lines) gives 0.
# Otherwise: 123 when the machine reset instead (the boot watchdog firing, a crash, a
# program calling ResetSystem for a reset: QEMU runs with -no-reboot and its QMP SHUTDOWN
# event tells the two apart), 124 when the time limit ran out, 125 when the firmware
# reported a processor exception, 77 when the firmware started no boot program (a refused
# image under Secure Boot, say: it ends as soon as the firmware says so), 64 for a bad
# invocation or a machine description that cannot be built (pallistor-sim's line, which says
# where in it), otherwise QEMU's status.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

arch="" efi_dir="" work="" script="" args="" timeout=60 msg="" show=0 boot_program=manager topology=plain
description="" ohci_dir=""
secure_boot=0 added=() typed=() interactive=0
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --efi-dir) efi_dir=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --args) args=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --msg) msg=$2; shift 2 ;;
    --show) show=1; shift ;;
    --boot) boot_program=$2; shift 2 ;;
    --machine) topology=$2; shift 2 ;;
    --description) description=$2; shift 2 ;;
    --ohci-dir) ohci_dir=$2; shift 2 ;;
    --secure-boot) secure_boot=1; shift ;;
    --add) added+=("$2"); shift 2 ;;
    --type) printf -v keys '%b' "$3"; typed+=("$2" "$keys"); shift 3 ;;
    --interactive) interactive=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "qemu-run: unknown option $1 (tools/qemu-run.sh --help lists them)" >&2; exit 64 ;;
  esac
done
if [ -z "$arch" ] || [ -z "$efi_dir" ] || [ -z "$work" ]; then
  echo "usage: $0 --arch ia32|x64 --efi-dir DIR --work DIR (--script FILE | --args CMDLINE); --help for more" >&2
  exit 64
fi
# One command line, one line of the manager's script: a line break would start another command.
case "$args" in
  *$'\n'* | *$'\r'*) echo "qemu-run: --args must be one line" >&2; exit 64 ;;
esac
[ "$interactive" -eq 0 ] || [ "$boot_program" = shell ] ||
  { echo "qemu-run: --interactive needs --boot shell" >&2; exit 64; }

ovmf=/usr/share/OVMF
case "$arch" in
  ia32)
    qemu=qemu-system-i386 boot=BOOTIA32.EFI
    code=$ovmf/OVMF32_CODE_4M.secboot.fd vars=$ovmf/OVMF32_VARS_4M.fd
    machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
  x64)
    qemu=qemu-system-x86_64 boot=BOOTX64.EFI
    code=$ovmf/OVMF_CODE_4M.fd vars=$ovmf/OVMF_VARS_4M.fd
    machine=(-machine q35) ;;
  *) echo "qemu-run: --arch must be ia32 or x64" >&2; exit 64 ;;
esac
if [ "$secure_boot" -eq 1 ]; then
  [ "$arch" = x64 ] || { echo "qemu-run: --secure-boot needs --arch x64 (Debian has no IA32 set with keys)" >&2; exit 64; }
  code=$ovmf/OVMF_CODE_4M.secboot.fd vars=$ovmf/OVMF_VARS_4M.snakeoil.fd
  machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
fi
devices=()
case "$topology" in
  plain) ;;
  rich)
    devices=(
      -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1,addr=0x10
      -device virtio-rng-pci,bus=rp1
      -device pcie-pci-bridge,id=ppb1,bus=pcie.0,addr=0x11
      -device pci-bridge,id=pb2,bus=ppb1,chassis_nr=2,addr=0x2
      -device virtio-rng-pci,bus=pb2,addr=0x3
      -device virtio-rng-pci,bus=ppb1,addr=0x4
      -device virtio-rng-pci,bus=pcie.0,addr=0x12.0,multifunction=on
      -device virtio-rng-pci,bus=pcie.0,addr=0x12.1
      -device virtio-rng-pci,bus=pcie.0,addr=0x12.3
      -device pxb-pcie,id=pxb1,bus_nr=64,bus=pcie.0,addr=0x13
      -device pcie-root-port,id=rp2,bus=pxb1,chassis=3,slot=2
      -device virtio-rng-pci,bus=rp2
    ) ;;
  *) echo "qemu-run: --machine must be plain or rich" >&2; exit 64 ;;
esac
if [ -n "$description" ]; then
  [ -n "$ohci_dir" ] || { echo "qemu-run: --description needs --ohci-dir" >&2; exit 64; }
  # The description first: one it refuses is refused before anything else is checked or
  # made, with its line, as pallistor-sim refuses it.
  placed=$("$ohci_dir/pallistor-qemu-devices" --model "$ohci_dir/libpallistor-ohci-model.so" \
    --log "$work/devices.log" "$description") || exit 64
  mapfile -t placed_words <<<"$placed"
  devices+=("${placed_words[@]}")
  # One binary runs both firmware builds; the firmware files come from Debian's QEMU.
  qemu=$ohci_dir/qemu-system-x86_64
  [ -x "$qemu" ] || { echo "qemu-run: missing $qemu" >&2; exit 64; }
  machine+=(-L /usr/share/qemu)
fi
case "$boot_program" in
  manager) boot_image=Manager.efi ;;
  judge) boot_image=Judge.efi ;;
  shell)
    [ "$arch" = x64 ] && [ "$secure_boot" -eq 0 ] ||
      { echo "qemu-run: --boot shell needs --arch x64 without --secure-boot (the firmware with the Shell)" >&2; exit 64; }
    boot_image=ResidentManager.efi
    added+=("$efi_dir/$arch/ResidentManager.efi" "$efi_dir/$arch/DiagRun.efi")
    [ -f "$efi_dir/$arch/DiagRun.man" ] && added+=("$efi_dir/$arch/DiagRun.man") ;;
  *) echo "qemu-run: --boot must be manager, judge or shell" >&2; exit 64 ;;
esac

image_dir=$efi_dir/$arch
for f in "$image_dir/$boot_image" "$image_dir/Pallistor.efi" "$code" "$vars" ${added[@]+"${added[@]}"}; do
  [ -f "$f" ] || { echo "qemu-run: missing $f" >&2; exit 64; }
done

rm -rf "$work"
mkdir -p "$work"
if [ "$interactive" -eq 1 ]; then
  printf 'fs0:\r\nload \\EFI\\Tools\\ResidentManager.efi\r\necho "DiagRun -? for help; load \\EFI\\Tools\\Pallistor.efi to load the module; reset -s to end"\r\n' \
    > "$work/manager.txt"
elif [ -n "$script" ]; then
  cp "$script" "$work/manager.txt"
else
  # Nobody types into a run of a command line unless --type does: its prompts get Enter.
  [ ${#typed[@]} -gt 0 ] || echo 'keyboard off' > "$work/manager.txt"
  printf 'run %s\n' "$args" >> "$work/manager.txt"
fi
cp "$vars" "$work/vars.fd"

disk=$work/disk.img
mkfs.fat -C -n PALLISTOR "$disk" 16384 >/dev/null
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0
mmd -i "$disk" ::/EFI ::/EFI/BOOT ::/EFI/Tools
if [ "$boot_program" = shell ]; then
  mcopy -i "$disk" "$work/manager.txt" ::/startup.nsh
else
  mcopy -i "$disk" "$image_dir/$boot_image" "::/EFI/BOOT/$boot"
fi
mcopy -i "$disk" "$image_dir/Pallistor.efi" ::/EFI/Tools/Pallistor.efi
for f in ${added[@]+"${added[@]}"}; do mcopy -i "$disk" "$f" "::/EFI/Tools/$(basename "$f")"; done
[ -n "$msg" ] && [ -f "$msg" ] && mcopy -i "$disk" "$msg" ::/EFI/Tools/pallistor.msg.xml
mcopy -i "$disk" "$work/manager.txt" ::/manager.txt

if [ "$interactive" -eq 1 ]; then
  exec "$qemu" "${machine[@]}" -m 256 -accel tcg \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
    -drive if=none,id=disk,format=raw,file="$disk" -device ide-hd,drive=disk,bootindex=0 \
    "${devices[@]}" -nic none -display none -vga none -no-reboot -monitor none -serial mon:stdio
fi

# QEMU's serial port is its standard output. A watcher copies it to serial.raw and stops
# the machine as soon as the firmware reports a processor exception, or says that it found
# no boot program it would start (the firmware would otherwise spin or wait until the time
# limit).
fifo=$work/serial.fifo
mkfifo "$fifo"
# QMP on a pipe pair (QEMU opens both ends itself): once the capabilities are negotiated,
# QEMU reports why the machine stopped in a SHUTDOWN event ("guest-shutdown" for a power
# off, "guest-reset" for a reset that -no-reboot turned into an exit).
qmp=$work/qmp
mkfifo "$qmp.in" "$qmp.out"
# The serial console's input: nothing, or a pipe that the watcher below types into (held
# open here, so that QEMU never reads its end).
serial_in=/dev/null
if [ ${#typed[@]} -gt 0 ]; then
  serial_in=$work/keys.fifo
  mkfifo "$serial_in"
  exec 7<>"$serial_in"
fi
timeout --kill-after=5 "$timeout" "$qemu" "${machine[@]}" -m 256 -accel tcg \
  -chardev pipe,id=qmp,path="$qmp" -mon chardev=qmp,mode=control \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive if=none,id=disk,format=raw,file="$disk" -device ide-hd,drive=disk,bootindex=0 \
  "${devices[@]}" -nic none -display none -vga none -no-reboot -monitor none -serial stdio \
  <"$serial_in" >"$fifo" 2>"$work/qemu.err" &
qemu_pid=$!
cat "$qmp.out" >"$work/qmp.log" &
qmp_reader=$!
printf '{"execute":"qmp_capabilities"}\n' >"$qmp.in" &
qmp_writer=$!
crashed=0 refused=0
ended=0
# mawk reads a pipe in whole blocks unless told to take it line by line.
watch=(awk)
awk -W version 2>/dev/null | grep -q mawk && watch+=(-W interactive)
"${watch[@]}" -v out="$work/serial.raw" -v keys="$serial_in" '
  BEGIN { for (i = 1; i + 1 < ARGC; i += 2) { text[++texts] = ARGV[i]; key[texts] = ARGV[i + 1] } ARGC = 1 }
  { print > out; fflush(out) }
  done < texts && index($0, text[done + 1]) { printf "%s", key[++done] > keys; fflush(keys) }
  /Exception Type - / { crash = 1 }
  crash && (/Find image/ || ++after > 20) { exit 3 }
  /BdsDxe: No bootable option or device was found/ { exit 4 }
' ${typed[@]+"${typed[@]}"} <"$fifo" || ended=$?
[ "$ended" -eq 3 ] && crashed=1
[ "$ended" -eq 4 ] && refused=1
status=0
if [ "$crashed" -eq 1 ] || [ "$refused" -eq 1 ]; then
  kill "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
else
  wait "$qemu_pid" || status=$?
fi
# QEMU is gone. Should it never have opened the pipes, an end opened here (read and write,
# which never blocks) lets the reader and the writer finish.
exec 3<>"$qmp.in" 4<>"$qmp.out"
exec 3>&- 4>&-
wait "$qmp_writer" 2>/dev/null || true
wait "$qmp_reader" 2>/dev/null || true
rm -f "$fifo" "$qmp.in" "$qmp.out"
if [ ${#typed[@]} -gt 0 ]; then exec 7>&-; rm -f "$serial_in"; fi
reset=0
grep -q '"event": *"SHUTDOWN".*"reason": *"guest-reset"' "$work/qmp.log" 2>/dev/null && reset=1

# The firmware console as plain lines: drop terminal control sequences and carriage returns.
sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\x1b[()][A-Z0-9]//g' -e 's/\r//g' "$work/serial.raw" \
  > "$work/console.txt" 2>/dev/null || true
mkdir -p "$work/volume"
mcopy -s -n -i "$disk" ::/ "$work/volume/" 2>/dev/null || true

[ "$show" -eq 1 ] && cat "$work/console.txt"
if [ "$crashed" -eq 1 ]; then
  echo "qemu-run: the firmware reported a processor exception" >&2
  exit 125
fi
if [ "$refused" -eq 1 ]; then
  # BdsDxe: failed to load Boot0001 "UEFI QEMU HARDDISK ..." from PciRoot(...): Access Denied
  why=$(sed -n 's/^BdsDxe: failed to \(load\|start\) Boot[0-9A-F]* "\([^"]*\)".*: \([^:]*\)$/\2: \3/p' \
    "$work/console.txt" | sed 's/  *:/:/' | paste -sd ';' - | sed 's/;/; /g')
  hint=""
  [ "$secure_boot" -eq 1 ] && hint=" (Secure Boot runs only signed images: make sign, then IMAGES=build/signed)"
  echo "qemu-run: the firmware started no boot program: ${why:-no bootable option}$hint" >&2
  exit 77
fi
if [ "$reset" -eq 1 ] && [ "$status" -eq 0 ]; then
  echo "qemu-run: the machine reset instead of shutting down (a watchdog or a crash in the firmware)" >&2
  exit 123
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "qemu-run: the boot did not finish within ${timeout} s" >&2
  exit 124
fi
if [ "$status" -ne 0 ]; then
  # QEMU refused to start (a device's property, a description the model refuses) or failed.
  sed 's/^/qemu-run: /' "$work/qemu.err" >&2
  exit "$status"
fi

# The verdict of the result lines, one per call:
#   Result: FAILED (3), ErrorCode 0x80080004, Status Success
#   Seconds: 0, Status Invalid Parameter          (a failed runtime)
#   Load: LoadImage Status Access Denied          (a load that failed)
#   Manager: no diagnostic module is loaded (Not Found)
verdict=0
results=$work/volume/results.txt
[ -f "$results" ] && verdict=$(tr -d '\r' <"$results" | awk '
  function rank(c) { return c == 70 ? 5 : c == 8 ? 4 : c == 3 ? 3 : c == 2 ? 2 : c != 0 ? 1 : 0 }
  function take(c) { if (rank(c) > rank(worst)) worst = c }
  BEGIN { worst = 0 }
  /^Result: / {
    kind = $0; sub(/^[^(]*\(/, "", kind); sub(/\).*$/, "", kind); kind += 0
    take(kind == 1 || kind == 4 ? 0 : (kind == 0 || kind > 8) ? 8 : kind)
  }
  /^Seconds: [0-9]+, Status / { take(8) }
  /^Load: / && $0 != "Load: Status Success" { take(70) }
  /^Manager: no diagnostic module is loaded/ { take(70) }
  END { print worst }')
exit "$verdict"
