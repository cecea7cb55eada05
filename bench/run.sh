#!/usr/bin/env bash
# Builds the benchmarks when needed and runs every benchmark of bench/, printing
# their figures (each prints the machine's load beside them). Benchmarks never
# pass or fail: a missed target is a figure to read, not an error.
#
#   bench/run.sh [-B BUILD_DIR] [--long]
#
# BUILD_DIR defaults to build-bench in the repository (a Release build). --long
# gives the full counts: 1,000 ticks per condition for tick lateness (about two
# minutes) and three rounds of the rate-lock runs (about a minute).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-bench
long=0
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    --long) long=1; shift ;;
    *) echo "usage: bench/run.sh [-B BUILD_DIR] [--long]" >&2; exit 2 ;;
  esac
done

"$repo/scripts/setup.sh" build
if [ ! -f "$build/build.ninja" ]; then
  # The test tree (GoogleTest) only where it is installed; some areas' benchmarks
  # drive the emulators through it.
  testing=OFF
  [ -e /usr/include/gtest/gtest.h ] && testing=ON
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$testing \
    >/dev/null
fi

ours=(bench_tick_cost bench_rateshow_start bench_spdset_start bench_tick_lateness bench_lock_hold)
cmake --build "$build" --target "${ours[@]}"

# Other areas: a runner script of their own, or else every executable target of
# their CMakeLists.txt whose name says it is a benchmark.
others=()
for area in sim tty dos qemu; do
  dir=$repo/bench/$area
  [ -f "$dir/run.sh" ] && continue
  [ -f "$dir/CMakeLists.txt" ] || continue
  for t in $(sed -n 's/^ *add_executable(\([A-Za-z0-9_]*bench[A-Za-z0-9_]*\).*/\1/p' "$dir/CMakeLists.txt"); do
    others+=("$area:$t")
  done
done
for entry in "${others[@]}"; do
  cmake --build "$build" --target "${entry#*:}" >/dev/null 2>&1 ||
    echo "note: ${entry#*:} (bench/${entry%%:*}) did not build here; skipped" >&2
done

echo "== ratekit benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -srm), nproc $(nproc)"
echo "== load $(cut -d' ' -f1-4 /proc/loadavg)"
b=$build/bench
echo; "$b/bench_tick_cost"
echo; "$b/bench_rateshow_start"
echo; "$b/bench_spdset_start"
if [ $long = 1 ]; then
  echo; "$b/bench_tick_lateness" --ticks 1000
  echo; "$b/bench_lock_hold" --rounds 3
else
  echo; "$b/bench_tick_lateness"
  echo; "$b/bench_lock_hold"
fi

for area in sim tty dos qemu; do
  if [ -f "$repo/bench/$area/run.sh" ]; then
    echo; echo "== bench/$area/run.sh"
    bash "$repo/bench/$area/run.sh" "$build" || echo "note: bench/$area/run.sh ended with status $?" >&2
  fi
done
for entry in "${others[@]}"; do
  t=${entry#*:}
  exe=""
  for d in "$build/bench/${entry%%:*}" "$build/bench" "$build/bin"; do
    [ -x "$d/$t" ] && { exe=$d/$t; break; }
  done
  [ -n "$exe" ] || continue
  echo; echo "== $t (bench/${entry%%:*})"
  "$exe" || echo "note: $t ended with status $?" >&2
done
