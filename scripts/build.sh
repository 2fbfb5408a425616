#!/usr/bin/env bash
# Usage: scripts/build.sh [CMake configure options]
# Configures (once) and builds the whole system with Ninja. Prints the build's wall time and the
# CPU seconds (user+sys) that every process of the build spent.
# Environment: BUILD_DIR (default: build) and BUILD_TYPE (default: Release) choose the tree;
# TARGETS (default: everything) names the targets to build, separated by blanks; JOBS (default:
# all processors) the parallel jobs. Arguments go to CMake's configure step.
set -euo pipefail
case "${1:-}" in -h | --help) exec "$(dirname "${BASH_SOURCE[0]}")/usage.sh" "${BASH_SOURCE[0]}" ;; esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
build_type="${BUILD_TYPE:-Release}"
jobs="${JOBS:-$(nproc)}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Objects built with a precompiled header are cacheable only when ccache may ignore its time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

targets=()
if [ -n "${TARGETS:-}" ]; then
  read -r -a names <<<"$TARGETS"
  targets=(--target "${names[@]}")
fi
# Bash's time keyword counts the CPU time of every process the build waited for.
TIMEFORMAT='%R %U %S'
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
exec 3>&2
{ time {
    if [ ! -f "$build_dir/build.ninja" ] || [ $# -gt 0 ]; then
      cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null 2>&3
    fi
    cmake --build "$build_dir" -j "$jobs" "${targets[@]}" 2>&3
  } ; } 2>"$times_file"
exec 3>&-
read -r wall user sys <"$times_file"
awk -v w="$wall" -v u="$user" -v s="$sys" -v t="$build_type" -v j="$jobs" -v d="$build_dir" 'BEGIN {
  printf "build: %.0fs wall, %.0f CPU-s (user %.0f + sys %.0f) (%s, %d jobs, %s)\n", w, u + s, u, s, t, j, d
}'
