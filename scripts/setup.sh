#!/usr/bin/env bash
# Installs what building and testing ratekit needs on a Debian machine: as root
# with apt-get, otherwise it prints the one apt-get line to run. Usage:
#   scripts/setup.sh build    compiler, CMake, Ninja
#   scripts/setup.sh test     the above, GoogleTest, clang-format, clang-tidy, DOSBox,
#                             QEMU, strace, setcap, rsvg-convert, and man and mandoc for the manual
#                             pages; then a guest kernel taken from Debian's package
#                             (tests/qemu/setup.sh)
#   scripts/setup.sh package  the above, and what making and checking the Debian package
#                             needs: dpkg-dev (dpkg-shlibdeps) and lintian
set -euo pipefail

want=(g++ cmake ninja-build)
if [ "${1:-build}" != build ]; then
  want+=(libgtest-dev clang-format clang-tidy dosbox qemu-system-x86 strace libcap2-bin librsvg2-bin man-db mandoc)
fi
if [ "${1:-build}" = package ]; then
  want+=(dpkg-dev lintian)
fi

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  :
elif [ "$(id -u)" -ne 0 ]; then
  echo "ratekit needs: sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
else
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi
if [ "${1:-build}" != build ]; then
  bash "$(dirname "$0")/../tests/qemu/setup.sh" >/dev/null
fi
