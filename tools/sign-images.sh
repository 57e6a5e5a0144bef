#!/usr/bin/env bash
# Signs the firmware images for UEFI Secure Boot (Authenticode signatures made with sbsign
# from sbsigntool) and checks each signature with sbverify.
#
#   tools/sign-images.sh [--key KEY] [--cert CERT] [--quiet] --from DIR --to DIR
#
# Every DIR/<arch>/*.efi is signed into TO/<arch>/ under its own name: the layout that
# tools/qemu-run.sh --efi-dir reads. KEY is a PEM private key, CERT its PEM certificate (a
# db, KEK or PK certificate of the firmware that is to run the images). The defaults are
# Debian's OVMF test key, /usr/share/ovmf/PkKek-1-snakeoil.key (pass phrase "snakeoil")
# with /usr/share/ovmf/PkKek-1-snakeoil.pem, enrolled in OVMF_VARS_4M.snakeoil.fd.
# An encrypted key is opened once with openssl: the pass phrase comes from the variable
# PALLISTOR_KEY_PASS when it is set (the default key's own when the key is the default),
# otherwise openssl asks for it. The opened key lives only in a private temporary
# directory that is removed at the end.
# Each signed image is named on a line, with the certificate's subject (not with --quiet);
# help pages beside the images (DiagRun.man) are copied along. A key that is not
# the certificate's own is refused in one line before anything is signed.
# Exit status: 0 when every image is signed and verified, 1 when signing fails or the key
# does not match the certificate, 2 for a bad invocation.
set -euo pipefail

default_key=/usr/share/ovmf/PkKek-1-snakeoil.key
default_cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
key=$default_key cert=$default_cert from="" to="" quiet=0
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --cert) cert=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --to) to=$2; shift 2 ;;
    --quiet) quiet=1; shift ;;
    *) echo "sign-images: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$from" ] || [ -z "$to" ]; then
  echo "usage: $0 [--key KEY] [--cert CERT] [--quiet] --from DIR --to DIR" >&2
  exit 2
fi
for f in "$key" "$cert"; do
  [ -f "$f" ] || { echo "sign-images: missing $f" >&2; exit 2; }
done
for tool in sbsign sbverify openssl; do
  command -v "$tool" >/dev/null || { echo "sign-images: $tool is missing (tools/setup.sh installs it)" >&2; exit 2; }
done

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
signing_key=$key
if grep -q 'ENCRYPTED' "$key"; then
  if [ -z "${PALLISTOR_KEY_PASS+set}" ] && [ "$key" = "$default_key" ]; then
    export PALLISTOR_KEY_PASS=snakeoil
  fi
  passin=()
  [ -n "${PALLISTOR_KEY_PASS+set}" ] && passin=(-passin env:PALLISTOR_KEY_PASS)
  (umask 077 && openssl pkey -in "$key" "${passin[@]}" -out "$private/key.pem") ||
    { echo "sign-images: cannot open the key $key" >&2; exit 1; }
  signing_key=$private/key.pem
fi

# The key must be the certificate's: the same public key in both.
subject=$(openssl x509 -in "$cert" -noout -subject -nameopt oneline 2>/dev/null | sed 's/^subject= *//') ||
  { echo "sign-images: $cert is not a PEM certificate" >&2; exit 1; }
cert_public=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null)
key_public=$(openssl pkey -in "$signing_key" -pubout 2>/dev/null) ||
  { echo "sign-images: $key is not a PEM private key" >&2; exit 1; }
[ "$cert_public" = "$key_public" ] ||
  { echo "sign-images: the key $key does not belong to the certificate $cert ($subject)" >&2; exit 1; }

count=0
for image in "$from"/*/*.efi; do
  [ -f "$image" ] || continue
  arch=$(basename "$(dirname "$image")")
  mkdir -p "$to/$arch"
  out=$to/$arch/$(basename "$image")
  sbsign --key "$signing_key" --cert "$cert" --output "$out.part" "$image" >/dev/null 2>"$private/sbsign.err" ||
    { cat "$private/sbsign.err" >&2; echo "sign-images: signing $image failed" >&2; exit 1; }
  sbverify --cert "$cert" "$out.part" >/dev/null 2>&1 ||
    { echo "sign-images: the signature of $out does not verify against $cert" >&2; exit 1; }
  mv "$out.part" "$out"
  [ "$quiet" -eq 1 ] || echo "sign-images: signed $out with $cert ($subject)"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "sign-images: no images in $from/*/" >&2; exit 2; }
for page in "$from"/*/*.man; do
  [ -f "$page" ] && cp "$page" "$to/$(basename "$(dirname "$page")")/"
done
exit 0
