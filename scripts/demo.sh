#!/usr/bin/env bash
# The main job on the simulated PC: build, then hold COM2 at 38400 baud while the
# rate report runs, and show what COM2's line received.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build >/dev/null
export PATH="$PWD/build/bin:$PATH" COMSPEC=/bin/sh

pcsim reset
ratepin2 rateshow2
echo
echo "--- what COM2's line received (pcsim line COM2):"
pcsim line COM2 | od -An -c
