#!/usr/bin/env bash
# Configures (once) and builds the whole system with Ninja. Prints the build's wall time.
# BUILD_DIR (default: build) and BUILD_TYPE (default: Release) choose the tree; TARGETS (default:
# everything) names the targets to build, separated by blanks; extra arguments go to CMake's
# configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
build_type="${BUILD_TYPE:-Release}"
jobs="${JOBS:-$(nproc)}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Objects built with a precompiled header are cacheable only when ccache may ignore its time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

start=$(date +%s)
if [ ! -f "$build_dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
fi
targets=()
if [ -n "${TARGETS:-}" ]; then
  read -r -a names <<<"$TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
end=$(date +%s)
echo "build: $(( end - start ))s wall ($build_type, $jobs jobs, $build_dir)"
