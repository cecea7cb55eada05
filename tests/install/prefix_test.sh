#!/usr/bin/env bash
# prefix_test.sh BUILD_DIR VERSION DOS STATIC: installs the build into a temporary prefix
# with DESTDIR, checks that it holds what an installation should and nothing a
# test or benchmark needs, then runs `ratepin2 rateshow2` on a fresh simulated PC
# with PATH holding only that prefix's bin and the system's, and has man render
# each installed page. DOS and STATIC (1 or 0): whether the build made the DOS
# programs, and static tools (which the package answers lintian for).
set -euo pipefail
build=$1
version=$2
dos=$3
static=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/expect.sh"

prefix=/opt/ratekit
DESTDIR=$tmp/dest cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
  fail "cmake --install: $(cat "$tmp/install.log")"
root=$tmp/dest$prefix

# What it holds, all of it: the seven programs, the pages, the documents; the
# DOS programs and lintian's answer to the static tools when the build made them.
want=(bin/pcsim bin/ratepin1 bin/ratepin2 bin/rateshow1 bin/rateshow2 bin/spdset19 bin/spdset38
  share/doc/ratekit/README.md share/doc/ratekit/ratepin2-timeline.svg share/doc/ratekit/bench/README.md share/doc/ratekit/changelog.gz
  share/doc/ratekit/copyright share/man/man1/pcsim.1.gz share/man/man1/ratepin1.1.gz
  share/man/man1/ratepin2.1.gz share/man/man1/rateshow1.1.gz share/man/man1/rateshow2.1.gz
  share/man/man1/spdset19.1.gz share/man/man1/spdset38.1.gz share/man/man7/ratekit.7.gz)
if [ "$dos" = 1 ]; then
  for p in RATEPIN1 RATEPIN2 RATESHW1 RATESHW2 SPDSET38 SPDSET19; do
    want+=("share/ratekit/dos/$p.COM")
  done
fi
if [ "$static" = 1 ]; then
  want+=(share/lintian/overrides/ratekit)
fi
same "what the installation holds" "$(printf '%s\n' "${want[@]}" | sort)" \
  "$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)"
[ -n "$(find "$root/bin" -perm -u+x -type f -name ratepin2)" ] || fail "bin/ratepin2 is not executable"
for alias in ratepin2:ratepin1 rateshow2:rateshow1 spdset19:spdset38; do
  same "share/man/man1/${alias%%:*}.1.gz" "${alias#*:}.1.gz" \
    "$(readlink "$root/share/man/man1/${alias%%:*}.1.gz")"
done

path="$root/bin:/usr/bin:/bin"
version_out=""
help_out=""
same "command -v ratepin2" "$root/bin/ratepin2" "$(env -i PATH="$path" sh -c 'command -v ratepin2')"
rate_lock_run PATH="$path"

exactly version_out env -i PATH="$path" pcsim --version
same "pcsim --version" "pcsim (ratekit) $version"$'\n' "$version_out"
exactly help_out env -i PATH="$path" pcsim --help
case "$help_out" in
"usage: pcsim reset"$'\n'*) ;;
*) fail "pcsim --help: $(printf '%q' "$help_out")" ;;
esac
status=0
env -i PATH="$path" pcsim --version >/dev/full 2>"$tmp/full.err" || status=$?
same "pcsim --version >/dev/full: status" 1 "$status"
same "pcsim --version >/dev/full: stderr" "pcsim: standard output: No space left on device" \
  "$(cat "$tmp/full.err")"

# man finds the prefix's pages from PATH alone, and renders each one.
same "man -w ratepin2" "$root/share/man/man1/ratepin1.1.gz" \
  "$(env -i PATH="$path" man -w ratepin2)"
for page in "$root"/share/man/man*/*; do
  man_renders "$page" "$version"
done
echo "ok: installed into DESTDIR=$tmp/dest $prefix and ran from there"
