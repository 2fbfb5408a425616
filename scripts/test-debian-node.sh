#!/usr/bin/env bash
# Usage: scripts/test-debian-node.sh [ctest options, default -L browser]
# Runs tests of a built tree (BUILD_DIR, default build) through scripts/test.sh under the
# distribution's own Node.js, the one scripts/setup.sh installs where the machine has none,
# while the machine keeps a newer one from elsewhere: the page's browser tests are the ones that
# run node. Nothing installed is replaced: the nodejs package of the release's own archive and
# those of its dependencies that are not installed (libnode, the node-* modules it reads from
# /usr/share/nodejs) are fetched with apt-get download and unpacked into a temporary folder, which
# is laid over /usr in a private mount namespace, so that node as CTest names it is that one.
# Needs root (the namespace and its mounts) and apt's package lists (apt-get update).
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -gt 0 ] || set -- -L browser
if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian-node: run as root (it mounts in a private namespace)" >&2
  exit 1
fi

codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
# The newest nodejs of the release's own suites (apt-cache madison lists the newest first).
version="$(apt-cache madison nodejs | awk -F'|' -v suite="$codename" '$3 ~ " " suite "[-/ ]" { gsub(/ /, "", $2); print $2; exit }')"
if [ -z "$version" ]; then
  echo "test-debian-node: no nodejs of $codename in apt's lists; run apt-get update" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The packages: nodejs and its libnode at that version, and those of libnode's dependencies that
# are not installed (the first of alternatives).
depends() { apt-cache show "$1" | sed -n '0,/^Depends: /s/^Depends: //p' | tr ',' '\n' | sed 's/^ *//; s/[ :(|].*//'; }
libnode="$(depends "nodejs=$version" | grep -m1 '^libnode')"
packages=("nodejs=$version" "$libnode=$version")
for name in $(depends "$libnode=$version"); do
  dpkg-query -W -f='${db:Status-Status}\n' "$name" 2>/dev/null | grep -qx installed || packages+=("$name")
done
echo "test-debian-node: ${packages[*]}"
mkdir "$work/debs" "$work/tree"
# apt fetches as its own user where it may write.
chmod 711 "$work" && chown _apt "$work/debs" 2>/dev/null || true
(cd "$work/debs" && apt-get download -qq "${packages[@]}")
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/tree"; done
[ -x "$work/tree/usr/bin/node" ] || { echo "test-debian-node: the download gave no node program" >&2; exit 1; }

# The unpacked tree over /usr, for this command and its children only.
unshare --mount --propagation private -- bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr
  shift
  echo "test-debian-node: node $(node --version) ($(command -v node))"
  exec "$@"' test-debian-node "$work/tree" "$root/scripts/test.sh" "$@"
