#!/usr/bin/env bash
# Usage: scripts/setup.sh [package list...]
# Installs every Debian package the build, the tests and the tools need, and the npm packages of
# the launcher's page (launcher/frontend/package-lock.json): the code its build takes into the
# page, and playwright-core for its browser tests.
# The lists live in scripts/packages/*.txt (one package per line, '#' starts a comment),
# one file per area, so each part of the system names its own packages.
# Quick when everything is present: apt is only touched for what is missing.
# Arguments name other lists to install instead (scripts/fuzz.sh passes its own).
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

lists=("$@")
everything=$([ ${#lists[@]} -eq 0 ] && echo yes || echo no)
[ ${#lists[@]} -gt 0 ] || lists=("$here"/packages/*.txt)
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$' | sort -u)

# One query for all of them: a package that dpkg does not know is simply not listed.
mapfile -t present < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null |
                         awk '$1 == "installed" { print $2 }' | sort -u)
mapfile -t missing < <(comm -23 <(printf '%s\n' "${wanted[@]}") <(printf '%s\n' "${present[@]}"))
# npm comes with the machine's Node.js where it is newer than Debian's; Debian's npm only where
# there is none (it conflicts with such a Node.js).
[ "$everything" = no ] || command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#wanted[@]} packages present"
else
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "setup: done"
fi

[ "$everything" = yes ] || exit 0
# The launcher page's packages as its lock file pins them, installed again only when the lock
# file has changed.
frontend="$here/../launcher/frontend"
stamp="$frontend/node_modules/.vardenne-lock-sha256"
lock_sum="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "setup: npm ci in launcher/frontend"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_sum" >"$stamp"
fi
