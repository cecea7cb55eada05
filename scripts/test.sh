#!/usr/bin/env bash
# Builds ratekit and runs the whole test suite twice: a normal build with warnings
# as errors (and clang-tidy's checks, .clang-tidy, over its sources), and a build
# with the address and undefined-behaviour sanitizers; the simulated PC's shared
# state also runs under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

run_suite() {  # run_suite DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DRATEKIT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

echo "== normal build"
run_suite build-test
echo "== clang-tidy (.clang-tidy)"
run-clang-tidy -p build-test -quiet -j "$jobs" "$PWD/(common|sim|ratepin|rateshow|spdset|tests|bench)/" \
  >build-test/clang-tidy.log 2>&1 || { grep -E 'warning:|error:' build-test/clang-tidy.log; exit 1; }
echo "== address and undefined-behaviour sanitizers"
run_suite build-asan -DRATEKIT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
echo "== thread sanitizer (the simulated PC's shared state)"
cmake -S . -B build-tsan -G Ninja -DRATEKIT_WERROR=ON -DRATEKIT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j "$jobs"
(cd build-tsan && ctest -j "$jobs" --output-on-failure -L tsan)
