#!/usr/bin/env bash
# Signs release receipts for the launcher's updater, with the openssl command.
#
#   sign_release_receipt.sh new-key KEY.pem
#       makes a new Ed25519 signing key (readable by its owner only)
#   sign_release_receipt.sh public-key KEY.pem
#       prints the key's public half as the build setting VARDENNE_UPDATE_PUBLIC_KEY
#       (its 32 bytes in base64)
#   sign_release_receipt.sh sign KEY.pem TAG release-verification.json > release-verification.json.sig
#       prints the content of a release's "release-verification.json.sig" asset: the base64
#       Ed25519 signature over "vardenne-release-1\n", the tag, "\n" and the receipt's bytes
#
# The signature binds the receipt to its release's tag: an older receipt cannot be published
# again under a newer tag.
set -euo pipefail

usage() {
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
command="$1"
key="$2"

case "$command" in
  new-key)
    [ $# -eq 2 ] || usage
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
    ;;
  public-key)
    [ $# -eq 2 ] || usage
    # The DER form of an Ed25519 public key ends with its 32 raw bytes.
    openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | openssl base64 -A
    echo
    ;;
  sign)
    [ $# -eq 4 ] || usage
    tag="$3"
    receipt="$4"
    if ! [[ "$tag" =~ ^v[0-9]+\.[0-9]+\.[0-9]+(-quill-preview\.[0-9]+)?$ ]]; then
      echo "sign_release_receipt.sh: $tag is not a release tag" >&2
      exit 1
    fi
    message="$(mktemp)"
    trap 'rm -f "$message"' EXIT
    { printf 'vardenne-release-1\n%s\n' "$tag"; cat "$receipt"; } >"$message"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$message" | openssl base64 -A
    echo
    ;;
  *)
    usage
    ;;
esac
