#!/usr/bin/env bash
# Makes what the test build of the updater and its release server need, with the openssl
# command: a certificate authority, a server certificate for the given host names, the release
# signing key and a second, unrelated key, and the signing key's public half as a C++ string
# literal for the build's settings.
#   make_test_pki.sh OUTDIR SIGNING_TOOL HOST...
set -euo pipefail
out="$1"
tool="$2"
shift 2

mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=Vardenne updater test authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null

san="subjectAltName="
for host in "$@"; do
  san+="DNS:$host,"
done
printf '%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "${san%,}" >"$tmp/server.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 3650 -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null

"$tool" new-key "$tmp/release.pem"
"$tool" new-key "$tmp/other.pem"
printf '"%s"\n' "$("$tool" public-key "$tmp/release.pem")" >"$tmp/public_key.inc"

for f in ca.pem server.key server.pem release.pem other.pem public_key.inc; do
  mv -f "$tmp/$f" "$out/$f"
done
