#!/usr/bin/env bash
# Every script a newcomer runs answers -h and --help with its usage at once: exit code 0, the
# usage first, and no tool run (the tools are stand-ins that record being run).
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
for tool in cmake ctest ninja dpkg-query apt-get apt-cache dpkg-deb unshare sudo npm xvfb-run python3; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
failures=0
for script in setup build test check demo launcher prepare usage test-debian-node; do
  for word in -h --help; do
    : >"$work/calls"
    status=0
    CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" \
      "$root/scripts/$script.sh" "$word" >"$work/out" 2>&1 </dev/null || status=$?
    problem=""
    [ "$status" -eq 0 ] || problem+=" exit code $status;"
    case "$(head -n 1 "$work/out")" in "Usage: scripts/$script.sh"*) ;; *) problem+=" no usage first;" ;; esac
    [ ! -s "$work/calls" ] || problem+=" ran $(head -n 3 "$work/calls" | tr "\n" ";")..."
    if [ -n "$problem" ]; then
      echo "FAIL: scripts/$script.sh $word:$problem"
      sed 's/^/  | /' "$work/out" | head -n 5
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "scripts help: all nine scripts answer -h and --help with their usage, running nothing"
