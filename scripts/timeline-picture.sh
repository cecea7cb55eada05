#!/usr/bin/env bash
# Draws the README's picture from a real run: ratepin2 holds COM2 at 38400 baud
# while its command sets 9600 three times, 0.3 s apart; `pcsim plot COM2` draws
# the port's timeline. The run has a simulated PC of its own, so the default one
# is left as it was. Usage:
#   scripts/timeline-picture.sh [OUT.svg]    default: ratepin2-timeline.svg beside the README
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m -- "${1:-$root/ratepin2-timeline.svg}")
cd "$root"
scripts/setup.sh build
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$root/build/bin:$PATH" COMSPEC=/bin/sh RATEKIT_BUS=sim RATEKIT_SIM="$work/pc"
unset RATEKIT_TRACE

pcsim reset
ratepin2 'for i in 1 2 3; do sleep 0.3; pcsim divisor COM2 12; done; sleep 0.3' >/dev/null
pcsim timeline COM2 | tail -n 1
# Written beside the target first, so a failed plot leaves no half picture.
pcsim plot COM2 >"$work/plot.svg"
cp "$work/plot.svg" "$out.new" && mv "$out.new" "$out"
echo "wrote $out"
