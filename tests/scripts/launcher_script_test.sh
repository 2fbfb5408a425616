#!/usr/bin/env bash
# scripts/launcher.sh as a newcomer meets it. --help says that the launcher needs a display, and
# adds the launcher's own options once the launcher is built, without any set-up or build; a wrong
# command line is one "ERROR:" line before any set-up or build (cmake, dpkg-query, apt-get, sudo
# and npm are stand-ins that record being run). Then the built launcher program (the second argument) from a copy of the
# scripts, with stand-ins for the set-up and the build: without a display it says how to get one,
# and direct play on a folder that holds no game says why on the terminal while its window opens
# (this test runs on a virtual X server).
set -euo pipefail
root="$1"
program="$2"
work="$(mktemp -d)"
started=""
trap '[ -z "$started" ] || kill "$started" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
for tool in cmake dpkg-query apt-get sudo npm; do
  printf '#!/bin/sh\necho %s >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
fail() { echo "FAIL: $*"; echo "--- calls:"; cat "$work/calls"; echo "--- output:"; cat "$work/out"; exit 1; }
run() { CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" "$root/scripts/launcher.sh" "$@" >"$work/out" 2>&1; }

: >"$work/calls"
run --help || fail "launcher.sh --help failed"
grep -q "needs an X display" "$work/out" || fail "launcher.sh --help does not say that it needs a display"
grep -q "lists all of the launcher's options too" "$work/out" || fail "launcher.sh --help before a build"
[ ! -s "$work/calls" ] || fail "launcher.sh --help set up or built something"

# A wrong command line: one line that names the mistake and the script's own --help, at once.
see=" (scripts/launcher.sh --help lists the options)"
while IFS='|' read -r args expected; do
  : >"$work/calls"
  status=0
  # shellcheck disable=SC2086 # the arguments of a row are words
  run $args || status=$?
  [ "$status" -eq 2 ] || fail "launcher.sh $args: exit code $status"
  [ "$(cat "$work/out")" = "ERROR: $expected$see" ] || fail "launcher.sh $args: not the one line '$expected'"
  [ ! -s "$work/calls" ] || fail "launcher.sh $args set up or built something"
done <<'CASES'
--bogus|unknown option --bogus
--worker-smoke -state-dir=/tmp --bogus=1|unknown option --bogus
--direct-play --game-dir|option --game-dir needs a value: --game-dir <folder>
--direct-play=yes|option --direct-play is a switch: --direct-play, --direct-play=true or --direct-play=false, not --direct-play=yes
--worker-smoke stray|unexpected argument stray: the launcher takes options only
CASES
# It knows every option the launcher lists for a player: one given with a value is passed over,
# and the next one is the mistake.
names="$("$program" --help | sed -n 's/^  --\([a-z-]*\).*/\1/p')"
[ -n "$names" ] || fail "the launcher lists no options"
for name in $names; do
  : >"$work/calls"
  run "--$name=true" --bogus && fail "launcher.sh --$name=true --bogus went on"
  [ "$(cat "$work/out")" = "ERROR: unknown option --bogus$see" ] || fail "launcher.sh does not know --$name"
  [ ! -s "$work/calls" ] || fail "launcher.sh --$name=true --bogus set up or built something"
done

# A built launcher adds its own list.
mkdir -p "$work/build/launcher"
printf '#!/bin/sh\necho "launcher $*"\n' >"$work/build/launcher/Vardenne"
chmod +x "$work/build/launcher/Vardenne"
: >"$work/calls"
run --help || fail "launcher.sh --help with a built launcher failed"
[ "$(tail -n 1 "$work/out")" = "launcher --help" ] || fail "the built launcher's options are not shown"
[ ! -s "$work/calls" ] || fail "launcher.sh --help set up or built something"

# The real launcher, from a copy of the files the script uses (its set-up writes an npm stamp
# into the copy, never into the checkout). The build's stand-in puts the built launcher in place,
# with a runtime that does nothing and the demo title's files.
copy="$work/checkout"
for name in scripts/launcher.sh scripts/prepare.sh scripts/setup.sh scripts/build.sh scripts/usage.sh \
  tools/worker/vardenne_worker.py tools/worker/player_files.py launcher/frontend/package.json launcher/frontend/package-lock.json; do
  mkdir -p "$(dirname "$copy/$name")"
  cp "$root/$name" "$copy/$name"
done
cp -r "$root/scripts/packages" "$copy/scripts/packages"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
[ "$1" = --build ] || exit 0
mkdir -p "$2/src" "$2/launcher" "$2/demo/app0/sce_sys"
printf 'PS4BOOT5' >"$2/demo/demo.boot"
printf '\0PSF' >"$2/demo/app0/sce_sys/param.sfo"
printf '#!/bin/sh\nexit 0\n' >"$2/src/vardenne-runtime"
chmod +x "$2/src/vardenne-runtime"
cp "$LAUNCHER_PROGRAM" "$2/launcher/Vardenne"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for word; do case "$word" in -*) ;; *) echo "installed $word" ;; esac; done
STUB
printf '#!/bin/sh\nmkdir -p node_modules\n' >"$work/bin/npm"
chmod +x "$work/bin/cmake" "$work/bin/dpkg-query" "$work/bin/npm"
rm -rf "$work/build"
# Runs the copy's script in place of the calling (sub)shell, so that its process is the launcher's.
without=()
launch() {
  exec env "${without[@]}" LAUNCHER_PROGRAM="$program" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" JOBS=2 \
    "$copy/scripts/launcher.sh" "$@" >"$work/out" 2>"$work/err"
}

# No display: one line that says what to do.
status=0
without=(-u DISPLAY -u WAYLAND_DISPLAY)
(launch) || status=$?
without=()
cat "$work/err" >>"$work/out"
[ "$status" -eq 1 ] || fail "without a display: exit code $status"
[ "$(cat "$work/err")" = "ERROR: cannot open the launcher window: no display (DISPLAY is not set); set DISPLAY to your X display, or start the launcher under xvfb-run -a to run it unseen" ] ||
  fail "without a display: not the one line that says what to do"

# Direct play on a folder without the game: the window opens with the reason, and the terminal
# is told it too. The script hands over to the launcher, which ends when its window is closed:
# here, by this test once the line is there.
[ -n "${DISPLAY:-}" ] || fail "this test needs a display"
mkdir -p "$work/no-game"
: >"$work/err"
(trap - EXIT; launch --direct-play --game-dir "$work/no-game") &
started=$!
waited=0
while [ ! -s "$work/err" ] && kill -0 "$started" 2>/dev/null && [ "$waited" -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
kill "$started" 2>/dev/null || true
wait "$started" || true
started=""
cat "$work/err" >>"$work/out"
[ "$(head -n 1 "$work/err")" = "Direct play needs setup: cannot use --game-dir $work/no-game: sce_sys/param.sfo is missing from the game folder" ] ||
  fail "direct play on a folder without the game: the terminal is not told why"
echo "launcher script: --help at once; wrong options in one line before any build; no display and direct play's reason told"
