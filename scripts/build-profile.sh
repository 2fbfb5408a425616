#!/usr/bin/env bash
# Where the build's time goes.
#
#   scripts/build-profile.sh [--top N] [BUILD_DIR]
#       lists the N (default 25) slowest steps recorded in the tree's .ninja_log, each with its
#       share of all recorded step time.
#   scripts/build-profile.sh --cold [--source DIR] [--keep] [--top N] [-- cmake options...]
#       builds the checkout at DIR (default: this one) from scratch, with the compiler cache
#       off, into a scratch folder, prints its CPU seconds (user+sys of every process of the
#       build) and wall time, then lists its slowest steps. JOBS sets the parallelism (default:
#       the processor count), BUILD_TYPE the configuration (default: Release). The scratch folder
#       is removed afterwards unless --keep is given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cold=0
keep=0
top=25
source_dir="$root"
build_dir="${BUILD_DIR:-$root/build}"
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cold) cold=1 ;;
    --keep) keep=1 ;;
    --top) top="$2"; shift ;;
    --source) source_dir="$(cd "$2" && pwd)"; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build-profile: unknown option $1" >&2; exit 2 ;;
    *) build_dir="$1" ;;
  esac
  shift
done

# The slowest steps of a Ninja log. A command with several outputs is one step; a step that ran
# more than once counts with its latest run.
list_slowest() {
  local log="$1/.ninja_log"
  if [ ! -f "$log" ]; then
    echo "build-profile: no $log (build the tree first)" >&2
    return 1
  fi
  # Last run of each output, then one line per step (command hash and times), slowest first.
  awk -F'\t' -v root="$1/" '
    /^#/ { next }
    { last[$4] = $0 }
    END {
      for (out in last) {
        split(last[out], f, "\t")
        step = f[5] " " f[1] " " f[2]
        if (step in seen) continue
        seen[step] = 1
        name = out
        if (index(name, root) == 1) name = substr(name, length(root) + 1)
        printf "%d\t%s\n", f[2] - f[1], name
      }
    }' "$log" | sort -t$'\t' -k1,1nr | awk -F'\t' -v top="$top" '
    { ms[NR] = $1; name[NR] = $2; total += $1 }
    END {
      if (NR == 0) { print "build-profile: the log is empty"; exit }
      for (i = 1; i <= NR; i++) {
        kind = name[i] ~ /\.gch$/ ? "precompiled headers" : name[i] ~ /\.o$/ ? "compiling" \
             : name[i] ~ /\.a$/ ? "archiving" : "linking and other steps"
        by_kind[kind] += ms[i]
      }
      printf "%d steps, %.1f s of step time in all:", NR, total / 1000
      split("compiling,precompiled headers,linking and other steps,archiving", kinds, ",")
      for (k = 1; k <= 4; k++)
        printf "%s %s %.0f s", (k > 1 ? ";" : ""), kinds[k], by_kind[kinds[k]] / 1000
      printf "\nthe %d slowest:\n", top
      for (i = 1; i <= NR && i <= top; i++)
        printf "%8.1f s %5.1f%%  %s\n", ms[i] / 1000, 100 * ms[i] / total, name[i]
    }'
}

if [ "$cold" -eq 0 ]; then
  list_slowest "$build_dir"
  exit 0
fi

jobs="${JOBS:-$(nproc)}"
build_type="${BUILD_TYPE:-Release}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vardenne-cold.XXXXXX")"
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$scratch"' EXIT
fi
export CCACHE_DISABLE=1
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
TIMEFORMAT='%R %U %S'
exec 3>&2
times_file="$scratch/.times"
{ time {
    cmake -S "$source_dir" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
      ${cmake_args[@]+"${cmake_args[@]}"} >/dev/null 2>&3
    cmake --build "$scratch" -j "$jobs" >"$scratch/.build.out" 2>&3 ||
      { tail -n 40 "$scratch/.build.out" >&3; exit 1; }
  } ; } 2>"$times_file"
exec 3>&-
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
read -r wall user sys <"$times_file"
list_slowest "$scratch"
commit="$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo "$source_dir")"
awk -v w="$wall" -v u="$user" -v s="$sys" -v j="$jobs" -v c="$commit" -v t="$build_type" \
    -v lb="$load_before" -v la="$load_after" 'BEGIN {
  printf "cold build: %.0f CPU-s (user %.0f + sys %.0f), %.0f s wall; %s, %d jobs, commit %s; load average %s before, %s after\n",
         u + s, u, s, w, t, j, c, lb, la
}'
if [ "$keep" -eq 1 ]; then
  echo "kept: $scratch"
fi
