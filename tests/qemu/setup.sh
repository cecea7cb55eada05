#!/usr/bin/env bash
# Gets what the guest test needs when it is missing: QEMU from Debian's packages,
# and a kernel taken out of Debian's kernel package without installing it. The
# kernel goes to a cache directory outside the source tree; nothing fetched here
# is ever committed. Prints the kernel's path on its last line.
#
#   tests/qemu/setup.sh            install/fetch when missing
#   RATEKIT_QEMU_CACHE=DIR         cache directory (default ~/.cache/ratekit/qemu)
set -euo pipefail

cache=${RATEKIT_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ratekit/qemu}
say() { printf 'qemu setup: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "need root to run: $*"
  fi
}

if ! command -v qemu-system-x86_64 >/dev/null; then
  say "installing qemu-system-x86"
  as_root apt-get install -y --no-install-recommends qemu-system-x86 >&2 ||
    { as_root apt-get update >&2 && as_root apt-get install -y --no-install-recommends qemu-system-x86 >&2; } ||
    die "cannot install qemu-system-x86"
fi

# Debian's kernel names its version in the package that linux-image-amd64
# depends on; it moves with security updates, so it is looked up, not written here.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

if [ ! -s "$cache/vmlinux" ]; then
  mkdir -p "$cache"
  pkg=$(kernel_package)
  if [ -z "$pkg" ]; then
    as_root apt-get update >&2
    pkg=$(kernel_package)
  fi
  [ -n "$pkg" ] || die "apt-cache names no kernel package behind linux-image-amd64"
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  say "fetching $pkg"
  # apt-get download writes to the current directory; as root it warns that
  # the download runs unsandboxed, which is harmless here.
  (cd "$tmp" && apt-get download "$pkg" >&2) || die "apt-get download $pkg failed"
  deb=$(ls "$tmp"/*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './boot/vmlinuz-*' >"$tmp/vmlinuz"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './boot/config-*' >"$tmp/config"
  for opt in CONFIG_X86_IOPL_IOPERM CONFIG_PVH CONFIG_SERIAL_8250 CONFIG_SERIAL_8250_CONSOLE; do
    grep -qx "$opt=y" "$tmp/config" || die "$pkg: kernel lacks $opt=y"
  done
  # The bzImage carries an XZ-compressed ELF; booting that ELF directly (PVH)
  # saves the guest decompressing it under software emulation on every boot.
  python3 - "$tmp/vmlinuz" "$tmp/vmlinux" <<'EOF'
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("no XZ payload in " + sys.argv[1])
elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
if elf[:4] != b"\x7fELF":
    sys.exit("the XZ payload of %s is not an ELF image" % sys.argv[1])
open(sys.argv[2], "wb").write(elf)
EOF
  mv "$tmp/config" "$cache/config"
  mv "$tmp/vmlinux" "$cache/vmlinux"
  echo "$pkg" >"$cache/package"
  say "kernel of $pkg in $cache/vmlinux"
fi

echo "$cache/vmlinux"
