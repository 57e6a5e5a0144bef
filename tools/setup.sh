#!/usr/bin/env bash
# Makes sure the machine has what the build uses. tools/packages.txt names each Debian package
# with the programs and files of it that the build looks for: the missing packages are
# installed (as root, with apt-get; otherwise the one apt-get line to run is printed), then
# every program and file is looked for, and one that is still missing is named together with
# the package that brings it. Exit status 0 when everything is there, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
still=$(report)
if [ -n "$still" ]; then
  echo "setup: still missing after the install:"
  echo "$still"
  exit 1
fi
