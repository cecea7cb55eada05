#!/bin/sh
# Installs what the DOS tests need when it is missing: DOSBox, from the
# distribution's packages (the DOS programs themselves are built with the host
# g++ and binutils, which the build needs anyway). As root it installs; as
# another user it prints the command and fails.
set -eu

if command -v dosbox >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "dosbox is missing; install it with: sudo apt-get install -y dosbox" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends dosbox || {
  apt-get update
  apt-get install -y --no-install-recommends dosbox
}
command -v dosbox >/dev/null 2>&1
