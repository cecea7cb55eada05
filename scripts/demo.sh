#!/usr/bin/env bash
# The main job on a simulated PC of its own: build, then hold COM2 at 38400 baud while the
# rate report runs, and show what COM2's line received.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build >/dev/null
export PATH="$PWD/build/bin:$PATH" COMSPEC=/bin/sh
# A simulated PC of its own, whatever bus or state file the environment names.
sim_dir=$(mktemp -d)
trap 'rm -rf "$sim_dir"' EXIT
export RATEKIT_BUS=sim RATEKIT_SIM=$sim_dir/pc
unset RATEKIT_TRACE

pcsim reset
ratepin2 rateshow2
echo
echo "--- what COM2's line received (pcsim line COM2):"
pcsim line COM2 | od -An -c
