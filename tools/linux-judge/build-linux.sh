#!/usr/bin/env bash
# Fetches Debian's kernel (the image package that linux-image-amd64 stands for) and
# busybox-static with apt-get download, and makes from them the kernel and the initramfs
# on which Linux's own firewire drivers judge our OHCI controller (tools/linux-judge/init).
# Both are kept in a cache outside the clone, beside QEMU's:
#
#   CACHE/<kernel package version>-<busybox version>/
#       vmlinuz, initrd-<hash of init and this script>.img (and what it is made from)
#
# CACHE is pallistor-linux beside $PALLISTOR_QEMU_CACHE (else ~/.cache/pallistor-linux).
# The versions are apt's candidates (so the kernel follows Debian's security updates).
#
#   tools/linux-judge/build-linux.sh [--link DIR]
#
# Prints the folder; with --link it prints nothing and makes DIR/vmlinuz and DIR/initrd.img
# links to the files instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
link=""
while [ $# -gt 0 ]; do
  case "$1" in
    --link) link=$2; shift 2 ;;
    *) echo "build-linux: unknown option $1" >&2; exit 2 ;;
  esac
done

candidate() { apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }'; }
meta_version=$(candidate linux-image-amd64)
busybox_version=$(candidate busybox-static)
if [ -z "$meta_version" ] || [ "$meta_version" = "(none)" ] || [ -z "$busybox_version" ] || [ "$busybox_version" = "(none)" ]; then
  echo "build-linux: apt knows no linux-image-amd64 or busybox-static (run apt-get update)" >&2
  exit 1
fi
# linux-image-amd64 depends on exactly one image package of the same version.
image=$(apt-cache show "linux-image-amd64=$meta_version" | sed -n 's/^Depends: *\(linux-image-[^ ,]*\).*/\1/p' | head -1)
[ -n "$image" ] || { echo "build-linux: linux-image-amd64 $meta_version names no image package" >&2; exit 1; }
kernel_release=${image#linux-image-}

cache=$(dirname "${PALLISTOR_QEMU_CACHE:-$HOME/.cache/pallistor-qemu}")/pallistor-linux
out=$cache/$meta_version-${busybox_version//:/_}
# The initramfs is made again when the init or this script changes; the packages are not
# fetched again for that.
hash=$(cd "$here" && cat init build-linux.sh | sha256sum | cut -c1-12)
initrd=$out/initrd-$hash.img

finish() {
  if [ -n "$link" ]; then
    mkdir -p "$link"
    ln -sfn "$out/vmlinuz" "$link/vmlinuz"
    ln -sfn "$initrd" "$link/initrd.img"
  else
    echo "$out"  # without --link the caller takes the folder from the output
  fi
}
if [ -f "$initrd" ]; then
  finish
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$initrd" ]; then  # made by another run while this one waited
  finish
  exit 0
fi

work=$cache/work.$$
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
if [ ! -f "$out/vmlinuz" ]; then
  echo "build-linux: fetching $image $meta_version and busybox-static $busybox_version" >&2
  mkdir -p "$work/debs" "$work/kernel" "$work/set"
  if ! (cd "$work/debs" && apt-get download -q "$image=$meta_version" "busybox-static=$busybox_version") \
      >"$cache/fetch.log" 2>&1; then
    cat "$cache/fetch.log" >&2
    echo "build-linux: apt-get download failed" >&2
    exit 1
  fi
  dpkg-deb -x "$work"/debs/linux-image-*.deb "$work/kernel"
  dpkg-deb -x "$work"/debs/busybox-static_*.deb "$work/set/busybox"
  [ -d "$work/kernel/lib/modules/$kernel_release" ] ||
    { echo "build-linux: $image holds no lib/modules/$kernel_release" >&2; exit 1; }
  # The kernel, busybox and the firewire drivers' tree of modules: all the set needs.
  cp "$work/kernel/boot/vmlinuz-$kernel_release" "$work/set/vmlinuz"
  mkdir -p "$work/set/modules"
  (cd "$work/kernel/lib/modules/$kernel_release" && cp -r --parents kernel/drivers/firewire kernel/lib "$work/set/modules/")
  rm -rf "$out"
  mv "$work/set" "$out"
  # The two newest package sets stay.
  ls -dt "$cache"/*-*/ 2>/dev/null | grep -v '/work\.' | tail -n +3 | xargs -r rm -rf
fi
modules=$out/modules

# A module's file, by its name as the kernel spells it (- and _ are the same there).
module_file() {
  local pattern
  pattern=$(printf '%s' "$1" | sed 's/[-_]/[-_]/g')
  find "$modules/kernel" -name "$pattern.ko" | head -1
}
# The modules a module needs, from the depends= field of its .modinfo section (what
# depmod makes modules.dep from; the package leaves modules.dep to its installer).
module_depends() {
  objcopy -O binary --only-section=.modinfo "$1" /dev/stdout | tr '\0' '\n' |
    sed -n 's/^depends=//p' | tr ',' ' '
}
# Every module firewire-ohci needs, each after the ones it needs.
order=() seen=" "
add_module() {
  local file dep
  case "$seen" in *" $1 "*) return ;; esac
  seen+="$1 "
  file=$(module_file "$1")
  [ -n "$file" ] || { echo "build-linux: no module $1 in $image" >&2; exit 1; }
  for dep in $(module_depends "$file"); do add_module "$dep"; done
  order+=("$file")
}
add_module firewire-ohci

root=$work/root
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/lib/modules"
cp "$out/busybox/bin/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
for file in "${order[@]}"; do
  cp "$file" "$root/lib/modules/"
  basename "$file" >>"$root/lib/modules/order"
done
(cd "$root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc --owner 0:0) >"$initrd.tmp"
mv "$initrd.tmp" "$initrd"
# The initramfs of the two newest inits stay.
ls -t "$out"/initrd-*.img | tail -n +3 | xargs -r rm -f
finish
