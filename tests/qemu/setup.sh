#!/usr/bin/env bash
# Gets what the guest test needs when it is missing: QEMU from Debian's packages,
# and a kernel and its USB serial modules taken out of Debian's kernel package
# without installing it. They go to a cache directory outside the source tree;
# nothing fetched here is ever committed. Prints the kernel's path on its last
# line.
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

# The USB serial adapter's driver and what it needs, as plain .ko files taken
# out of the same package, in the order they load (each after its dependencies,
# read from the modules' own .modinfo). The guest's init loads them in the order
# modules/order names.
modules_ready() {
  [ -s "$cache/modules/order" ] && [ "$(cat "$cache/modules/package" 2>/dev/null)" = "$(cat "$cache/package" 2>/dev/null)" ]
}

if [ ! -s "$cache/vmlinux" ] || ! modules_ready; then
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
  for opt in CONFIG_X86_IOPL_IOPERM CONFIG_PVH CONFIG_SERIAL_8250 CONFIG_SERIAL_8250_CONSOLE \
    CONFIG_SERIAL_8250_PCI; do
    grep -qx "$opt=y" "$tmp/config" || die "$pkg: kernel lacks $opt=y"
  done
  # The bzImage carries an XZ-compressed ELF; booting that ELF directly (PVH)
  # saves the guest decompressing it under software emulation on every boot.
  python3 - "$tmp/vmlinuz" "$tmp/vmlinux" <<'EOF2'
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("no XZ payload in " + sys.argv[1])
elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
if elf[:4] != b"\x7fELF":
    sys.exit("the XZ payload of %s is not an ELF image" % sys.argv[1])
open(sys.argv[2], "wb").write(elf)
EOF2
  mkdir -p "$tmp/usb"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp/usb" --wildcards './lib/modules/*/kernel/drivers/usb/*'
  rm -rf "$tmp/modules"
  mkdir -p "$tmp/modules"
  release=${pkg#linux-image-}
  python3 - "$tmp/usb" "$tmp/modules" "$release" <<'EOF2'
import os, sys
root, out, release = sys.argv[1:]
files = {}
for dirpath, _, names in os.walk(root):
    for name in names:
        if name.endswith(".ko"):
            files[name[:-3].replace("-", "_")] = os.path.join(dirpath, name)

def modinfo(path):
    data = open(path, "rb").read()
    info = {}
    for key in (b"depends", b"vermagic"):
        at = data.find(b"\0" + key + b"=")
        if at >= 0:
            end = data.index(b"\0", at + 1)
            info[key.decode()] = data[at + len(key) + 2:end].decode()
    return info

order = []
def need(name, chain=()):
    if name in order:
        return
    if name in chain or name not in files:
        sys.exit("module %s: %s" % (name, "dependency loop" if name in chain else "not in the package"))
    info = modinfo(files[name])
    if not info.get("vermagic", "").startswith(release + " "):
        sys.exit("module %s: vermagic %r is not %s" % (name, info.get("vermagic"), release))
    for dep in filter(None, info.get("depends", "").split(",")):
        need(dep.replace("-", "_"), chain + (name,))
    order.append(name)

for target in ("xhci_pci", "ftdi_sio"):
    need(target)
with open(os.path.join(out, "order"), "w") as f:
    for name in order:
        os.link(files[name], os.path.join(out, name + ".ko"))
        f.write(name + ".ko\n")
EOF2
  echo "$pkg" >"$tmp/modules/package"
  mv "$tmp/config" "$cache/config"
  mv "$tmp/vmlinux" "$cache/vmlinux"
  echo "$pkg" >"$cache/package"
  rm -rf "$cache/modules"
  mv "$tmp/modules" "$cache/modules"
  say "kernel of $pkg in $cache/vmlinux, USB serial modules in $cache/modules"
fi

echo "$cache/vmlinux"
