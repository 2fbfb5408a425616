#!/usr/bin/env bash
# scripts/test.sh on a tree that holds only some programs (as scripts/demo.sh builds it) builds
# what the chosen tests need before CTest runs them: the targets of the folders whose CTest files
# list them. ctest and cmake are stand-ins: ctest lists the chosen tests and records its run,
# cmake records the build.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="$work/build"
mkdir -p "$work/bin" "$build/tests/demo" "$build/tests/other" "$build/tools"
touch "$build/build.ninja"
add() { printf 'add_test([=[%s]=] "%s")\n' "$2" "$3" >>"$build/$1/CTestTestfile.cmake"; }
printf 'subdirs("tests/demo")\n' >"$build/CTestTestfile.cmake"
add . root_test "$build/root_program"
add tests/demo newcomer_test "$build/tests/demo/test_programs_tests_demo"
add tests/demo other_demo_test "$build/tests/demo/test_programs_tests_demo"
add tests/other not_chosen_test "$build/tests/other/program"
add tools script_test "/bin/true"
cat >"$work/bin/ctest" <<STUB
#!/usr/bin/env bash
if [ "\$1" = --show-only=json-v1 ]; then
  echo '{"tests": [{"name": "newcomer_test"}, {"name": "script_test", "command": ["/bin/true"]}]}'
  exit 0
fi
echo "ctest \$*" >>"\$CALLS"
STUB
printf '#!/bin/sh\necho "cmake $*" >>"$CALLS"\n' >"$work/bin/cmake"
chmod +x "$work/bin/ctest" "$work/bin/cmake"
fail() { echo "FAIL: $*"; echo "--- calls:"; cat "$work/calls"; echo "--- output:"; cat "$work/out"; exit 1; }

: >"$work/calls"
CALLS="$work/calls" PATH="$work/bin:$PATH" BUILD_DIR="$build" JOBS=2 "$root/scripts/test.sh" -R demo >"$work/out" 2>&1 ||
  fail "test.sh failed"
[ "$(cat "$work/calls")" = "cmake --build $build -j 2 --target tests/demo/all tools/all
ctest --output-on-failure -j 2 --timeout 900 -R demo" ] || fail "what the chosen tests need is not built first"

# Not a built tree: one line that says what to run.
status=0
BUILD_DIR="$work/none" "$root/scripts/test.sh" >"$work/out" 2>&1 || status=$?
[ "$status" = 1 ] && [ "$(cat "$work/out")" = "test: $work/none is not a built tree; run scripts/build.sh (or scripts/check.sh) first" ] ||
  fail "a folder that is no built tree"
echo "test script: builds what the chosen tests need first"
