#!/usr/bin/env bash
# Makes sure the machine has what the build uses. tools/packages.txt names each Debian package
# with the programs and files of it that the build looks for: the missing packages are
# installed (as root, with apt-get; otherwise the one apt-get line to run is printed), then
# every program and file is looked for, and one that is still missing is named together with
# the package that brings it. Exit status 0 when everything is there, 1 otherwise.
# It also makes the source packages of the machine's apt suites reachable (a deb-src entry
# for each Debian suite that gives binary packages), so that tools/qemu-ohci/build-qemu.sh
# can fetch Debian's QEMU source with apt-get source; without root it prints the entries.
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

packages=() needs=()   # needs[i]: the programs and files of packages[i]
while read -r line; do
  line=${line%%#*}
  read -r pkg rest <<<"$line" || true
  [ -n "${pkg:-}" ] || continue
  packages+=("$pkg") needs+=("${rest:-}")
done < "$here/packages.txt"

# present WORD: a program on PATH, or a file (pattern) that exists.
present() {
  case "$1" in
    */*) compgen -G "$1" >/dev/null ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# Packages that are not installed, or that lack a program or file of theirs.
wanted() {
  local installed i pkg
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | sed -n 's/ install ok installed$//p' || true)
  for i in "${!packages[@]}"; do
    pkg=${packages[$i]}
    if ! grep -qxF -- "$pkg" <<<"$installed"; then echo "$pkg"; continue; fi
    for w in ${needs[$i]}; do present "$w" || { echo "$pkg"; break; }; done
  done
}

# One line per program or file that is missing: what it is and the package that brings it.
report() {
  local i w
  for i in "${!packages[@]}"; do
    for w in ${needs[$i]}; do present "$w" || echo "  $w (package ${packages[$i]})"; done
  done
}

mapfile -t missing < <(wanted)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: the build needs what these packages bring:"
  report
  echo "setup: run as root:"
  echo "  apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's own progress goes to a log of its own, shown only when the install fails.
log=$(mktemp)
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "setup: the install failed; apt-get said:"
  tail -n 20 "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"
still=$(report)
if [ -n "$still" ]; then
  echo "setup: still missing after the install:"
  echo "$still"
  exit 1
fi
