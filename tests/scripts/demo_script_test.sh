#!/usr/bin/env bash
# scripts/demo.sh on a fresh tree builds only what the demo runs. cmake and dpkg-query are
# stand-ins that record their arguments, so nothing is installed or built.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
STUB
# dpkg-query as it answers for installed packages: a status and a name for each one asked about.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query" >>"$CALLS"
for word; do [ "${word#-}" != "$word" ] || echo "installed $word"; done
STUB
chmod +x "$work/bin/cmake" "$work/bin/dpkg-query"

fail() { echo "FAIL: $*"; echo "--- calls:"; cat "$work/calls"; echo "--- output:"; cat "$work/out"; exit 1; }

status=0
CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" JOBS=2 \
  "$root/scripts/demo.sh" >"$work/out" 2>&1 || status=$?
build_line="$(grep -- "--build" "$work/calls" || true)"
[ "$build_line" = "cmake --build $work/build -j 2 --target vardenne-runtime demo_app0" ] ||
  fail "the build is not limited to the runtime and the demo title"
grep -q -- "-S $root -B $work/build" "$work/calls" || fail "a fresh tree is not configured"
# Nothing was built here, so there is nothing to run: that is an error, not a success.
[ "$status" -eq 1 ] || fail "exit code $status with the runtime missing"
grep -q "is missing after the build" "$work/out" || fail "no line says what is missing"
# The set-up's and the build's own lines go to a file; the terminal gets one line naming it.
[ "$(head -n 1 "$work/out")" = "demo: setting up and building vardenne-runtime demo_app0 (output in $work/build/demo-build.log)" ] ||
  fail "the first line does not say what is built and where its output goes"
! grep -q "^setup: \|^build: " "$work/out" || fail "set-up or build lines on the terminal"
grep -q "^setup: all .* packages present" "$work/build/demo-build.log" || fail "the set-up's output is not in the file"

# With the runtime and the demo built, the demo runs where the runtime can show its window: on the
# X display DISPLAY names, else under a virtual X server; WAYLAND_DISPLAY alone is no display.
mkdir -p "$work/build/src" "$work/build/demo"
cat >"$work/build/src/vardenne-runtime" <<'STUB'
#!/usr/bin/env bash
echo "runtime DISPLAY=${DISPLAY:-}" >>"$CALLS"
STUB
cat >"$work/bin/xvfb-run" <<'STUB'
#!/usr/bin/env bash
echo "xvfb-run" >>"$CALLS"
while [ "$1" != "${1#-}" ]; do [ "$1" = -s ] && shift; shift; done
DISPLAY=:99 exec "$@"
STUB
chmod +x "$work/build/src/vardenne-runtime" "$work/bin/xvfb-run"
touch "$work/build/demo/demo.boot"
while IFS='|' read -r display wayland expected; do
  : >"$work/calls"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY ${display:+DISPLAY="$display"} ${wayland:+WAYLAND_DISPLAY="$wayland"} \
    CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$work/build" JOBS=2 \
    "$root/scripts/demo.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status with DISPLAY '$display', WAYLAND_DISPLAY '$wayland'"
  got="$(grep -v '^cmake\|^dpkg-query' "$work/calls" | tr '\n' ' ')"
  [ "$got" = "$expected" ] ||
    fail "DISPLAY '$display', WAYLAND_DISPLAY '$wayland': '$got', not '$expected'"
  # Under the virtual X server the window is not seen: one line says so.
  [ "$(grep -c "^demo: no X display (DISPLAY is not set): the window opens on a virtual X server, unseen$" "$work/out")" \
    = "$([ -z "$display" ] && echo 1 || echo 0)" ] || fail "DISPLAY '$display': the line on the virtual X server"
done <<'CASES'
|wayland-0|xvfb-run runtime DISPLAY=:99 
:5|wayland-0|runtime DISPLAY=:5 
CASES
echo "demo script: builds vardenne-runtime and demo_app0 only, quietly; runs on DISPLAY or a virtual X server"
