#!/usr/bin/env bash
# Builds qemu-system-x86_64 from Debian's own QEMU source with our OHCI 1394 controller
# (pallistor-ohci.c) added, and keeps it in a cache outside the clone:
#
#   CACHE/<qemu version>-<hash of the device sources>/qemu-system-x86_64
#
# CACHE is $PALLISTOR_QEMU_CACHE, else ~/.cache/pallistor-qemu. The QEMU version is the
# source version of the installed qemu-system-x86 package ($PALLISTOR_QEMU_VERSION
# overrides it). The source comes from the package registry (apt-get source; the deb-src
# entries are added by tools/setup.sh) and is configured once per version in
# CACHE/source-<version>; a change to the device sources rebuilds only what it touches.
#
#   tools/qemu-ohci/build-qemu.sh [--link PATH] [--jobs N]   (N: the processors, at most 8)
#
# Prints the binary's path; with --link it makes PATH a symbolic link to it instead and
# prints nothing once the cache holds the build (a build says what it does on stderr).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
link="" jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
while [ $# -gt 0 ]; do
  case "$1" in
    --link) link=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "build-qemu: unknown option $1" >&2; exit 2 ;;
  esac
done

version=${PALLISTOR_QEMU_VERSION:-$(dpkg-query -W -f='${source:Version}' qemu-system-x86 2>/dev/null || true)}
if [ -z "$version" ]; then
  echo "build-qemu: qemu-system-x86 is not installed (run tools/setup.sh)" >&2
  exit 1
fi
upstream=${version#*:}
sources=(pallistor-ohci.c pallistor-ohci-model.h qemu-meson.patch build-qemu.sh)
hash=$(cd "$here" && cat "${sources[@]}" | sha256sum | cut -c1-16)
cache=${PALLISTOR_QEMU_CACHE:-$HOME/.cache/pallistor-qemu}
out=$cache/$upstream-$hash
binary=$out/qemu-system-x86_64

finish() {
  if [ -n "$link" ]; then
    mkdir -p "$(dirname "$link")"
    ln -sfn "$binary" "$link"
  else
    echo "$binary"
  fi
}
if [ -x "$binary" ]; then
  finish
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -x "$binary" ]; then  # built by another run while this one waited
  finish
  exit 0
fi

src=$cache/source-$upstream
configure=(--target-list=x86_64-softmmu --without-default-features --disable-docs --disable-werror --prefix=/usr)
# The tree is made again when the patch or the configuration changes.
tree_hash=$( (cat "$here/qemu-meson.patch"; echo "${configure[*]}") | sha256sum | cut -c1-16)
if [ "$(cat "$src/.pallistor-configured" 2>/dev/null)" != "$tree_hash" ]; then
  echo "build-qemu: fetching and configuring QEMU $version (once per version; about two minutes)" >&2
  rm -rf "$src" "$cache/download-$upstream"
  mkdir -p "$cache/download-$upstream"
  # apt checks the files against the suite's signed index; dpkg-source's own signature
  # check needs a keyring that is not installed, so its warning goes to the log too.
  if ! (cd "$cache/download-$upstream" && apt-get source -qq --download-only "qemu=$version") \
      >"$cache/fetch.log" 2>&1; then
    cat "$cache/fetch.log" >&2
    echo "build-qemu: apt-get source qemu=$version failed; tools/setup.sh adds the deb-src entries it needs" >&2
    exit 1
  fi
  dpkg-source --no-copy -x "$cache/download-$upstream"/qemu_*.dsc "$src" >>"$cache/fetch.log" 2>&1
  rm -rf "$cache/download-$upstream"
  patch -s -d "$src" -p1 <"$here/qemu-meson.patch"
  cp "$here/pallistor-ohci.c" "$here/pallistor-ohci-model.h" "$src/hw/misc/"
  (cd "$src" && mkdir -p build && cd build &&
    ../configure "${configure[@]}" >"$src/configure.log" 2>&1) || {
    echo "build-qemu: configure failed; see $src/configure.log" >&2
    exit 1
  }
  echo "$tree_hash" >"$src/.pallistor-configured"
fi
# The tree always holds the device sources of this build (cp keeps the time stamps of
# unchanged files only when their contents match, so ninja rebuilds what changed).
for f in pallistor-ohci.c pallistor-ohci-model.h; do
  cmp -s "$here/$f" "$src/hw/misc/$f" || cp "$here/$f" "$src/hw/misc/$f"
done
echo "build-qemu: building qemu-system-x86_64 with the Pallistor OHCI device" >&2
if ! ninja -C "$src/build" -j "$jobs" qemu-system-x86_64 >"$src/build.log" 2>&1; then
  tail -40 "$src/build.log" >&2
  echo "build-qemu: the build failed; see $src/build.log" >&2
  exit 1
fi
mkdir -p "$out"
strip -o "$out/qemu-system-x86_64.tmp" "$src/build/qemu-system-x86_64"
mv "$out/qemu-system-x86_64.tmp" "$binary"
# The four newest builds stay (other checkouts may use other device sources); a build
# removed here is made again in seconds from the tree.
ls -dt "$cache/$upstream"-*/ 2>/dev/null | tail -n +5 | xargs -r rm -rf
finish
