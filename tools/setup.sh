#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt that are missing, and makes
# the source packages of the machine's apt suites reachable (a deb-src entry for each
# suite that has binary packages, so that tools/qemu-ohci/build-qemu.sh can fetch
# Debian's QEMU source with apt-get source).
# As root it runs apt-get; otherwise it prints the exact commands and stops.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The deb-src entries for the Debian suites of the apt sources, when none is there yet:
# the entries that give Debian's binary packages, as source entries (their options and
# keys kept), from deb822 files and one-line lists alike.
src_entries=""
src_lines=""
if [ -z "$(apt-get indextargets --format '$(SITE)' 'Created-By: Sources' 2>/dev/null)" ]; then
  for file in $(apt-get indextargets --format '$(SOURCESENTRY)' 'Created-By: Packages' 2>/dev/null |
                  sed 's/:[0-9]*$//' | sort -u); do
    case "$file" in
      *.sources)
        src_entries+=$(awk -v RS= -v ORS='\n\n' '/(^|\n)Types:[^\n]*deb/ && /debian/ {
            gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file")$'\n' ;;
      *)
        src_lines+=$(grep -E '^deb[[:space:]].*debian' "$file" | sed 's/^deb\([[:space:]]\)/deb-src\1/')$'\n' ;;
    esac
  done
fi
if [ -n "${src_entries//[[:space:]]/}${src_lines//[[:space:]]/}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: adding deb-src entries for the apt suites (/etc/apt/sources.list.d/pallistor-deb-src.*)"
    [ -n "${src_entries//[[:space:]]/}" ] && printf '%s' "$src_entries" >/etc/apt/sources.list.d/pallistor-deb-src.sources
    [ -n "${src_lines//[[:space:]]/}" ] && printf '%s' "$src_lines" >/etc/apt/sources.list.d/pallistor-deb-src.list
    apt-get update -qq
  else
    echo "setup: the apt sources have no deb-src entries (needed for Debian's QEMU source); as root,"
    echo "  add these and run apt-get update:"
    printf '%s%s' "$src_entries" "$src_lines" | sed 's/^/    /'
  fi
fi

missing=()
while read -r pkg; do
  pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing packages; run as root:"
  echo "  apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
