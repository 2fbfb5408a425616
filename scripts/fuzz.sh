#!/usr/bin/env bash
# Fuzzes the runtime's readers of outside files with libFuzzer, in a tree of their harnesses built
# by clang 16 with AddressSanitizer and UBSan (build-fuzz; FUZZ_BUILD_DIR moves it). CI does not
# run this: the normal build's test fuzz_replay replays the seeds, the corpus and the regressions.
#
#   scripts/fuzz.sh [--merge] [target...]     targets: the folders of tests/fuzz (default: all)
#
# Each target runs for RUNS executions (default 1000000), each input within 10 s and 256 MiB in
# one allocation. The run's corpus grows in build-fuzz/corpus/<target>, findings are written to
# build-fuzz/findings/<target>/ and the libFuzzer log to build-fuzz/logs/<target>.log. A line per
# target gives executions, speed, coverage and findings; the exit code is 1 when any target found
# something. --merge then replaces tests/fuzz/corpus/<target> with a small set of inputs that
# keeps the edge coverage of the seeds, the old corpus and the run's corpus. A finding, once
# fixed, is minimised with build-fuzz/tests/fuzz/fuzz_<target> -minimize_crash=1 -runs=100000
# <finding> and the result kept in tests/fuzz/regressions/<target>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${RUNS:-1000000}"
jobs="${JOBS:-4}"
fuzz_dir="$root/tests/fuzz"

mapfile -t all < <(cd "$fuzz_dir" && for f in */harness.cpp; do echo "${f%/harness.cpp}"; done)
merge=0
targets=()
for argument in "$@"; do
  case "$argument" in
    --merge) merge=1 ;;
    -h | --help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *)
      if [ ! -f "$fuzz_dir/$argument/harness.cpp" ]; then
        echo "fuzz: no target '$argument' (targets: ${all[*]})" >&2
        exit 2
      fi
      targets+=("$argument") ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

"$root/scripts/setup.sh" "$root"/scripts/packages/fuzz/*.txt

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f "$build_dir/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARDENNE_FUZZ=ON >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target vardenne_fuzz_seeds "${targets[@]/#/fuzz_}"

# The input folders of a target: the run's corpus first (libFuzzer adds new inputs to it), then
# the seeds, the checked-in corpus and the regressions.
inputs() {
  local t="$1"
  mkdir -p "$build_dir/corpus/$t"
  echo "$build_dir/corpus/$t" "$build_dir/tests/fuzz/seeds/$t"
  for kept in corpus regressions; do
    [ -d "$fuzz_dir/$kept/$t" ] && echo "$fuzz_dir/$kept/$t"
  done
  return 0
}

# Reports name functions and lines through a symbolizer: clang 16's when installed, else the one
# of Debian's llvm package (clang-16 alone brings none).
export PATH="/usr/lib/llvm-16/bin:$PATH"
for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done
mkdir -p "$build_dir/logs"
open=0
printf '%-9s %12s %10s %8s  %s\n' target executions "execs/s" coverage findings
for t in "${targets[@]}"; do
  program="$build_dir/tests/fuzz/fuzz_$t"
  findings="$build_dir/findings/$t"
  log="$build_dir/logs/$t.log"
  mkdir -p "$findings"
  read -r -a folders <<<"$(inputs "$t" | tr '\n' ' ')"
  status=0
  "$program" -runs="$runs" -timeout=10 -malloc_limit_mb=256 -dict="$fuzz_dir/$t/$t.dict" -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${folders[@]}" >"$log" 2>&1 || status=$?
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -1)
  speed=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
  count=$(printf '%s' "$found" | grep -c . || true)
  if [ "$status" -ne 0 ] && [ "$count" -eq 0 ]; then count=1; found="(libFuzzer ended with status $status; see $log)"; fi
  printf '%-9s %12s %10s %8s  %s\n' "$t" "${executions:-?}" "${speed:-?}" "${coverage:-?}" "$count"
  if [ "$count" -ne 0 ]; then
    open=1
    printf '%s\n' "$found" | sed 's/^/    /'
  fi
done

if [ "$merge" -eq 1 ]; then
  for t in "${targets[@]}"; do
    merged="$(mktemp -d)"
    read -r -a folders <<<"$(inputs "$t" | tr '\n' ' ')"
    "$build_dir/tests/fuzz/fuzz_$t" -set_cover_merge=1 -use_counters=0 -timeout=10 -malloc_limit_mb=256 -close_fd_mask=3 "$merged" \
      "${folders[@]}" >"$build_dir/logs/$t.merge.log" 2>&1
    rm -rf "${fuzz_dir:?}/corpus/$t"
    mkdir -p "$fuzz_dir/corpus"
    mv "$merged" "$fuzz_dir/corpus/$t"
    chmod 755 "$fuzz_dir/corpus/$t"
    echo "merge: tests/fuzz/corpus/$t has $(find "$fuzz_dir/corpus/$t" -type f | wc -l) inputs"
  done
fi
exit "$open"
