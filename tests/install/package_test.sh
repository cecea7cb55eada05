#!/usr/bin/env bash
# package_test.sh BUILD_DIR: the Debian package as a user meets it. As root on a
# machine that may be changed (CI's throwaway one): makes the package from the
# build with CPack, has lintian check it, installs it with dpkg, runs `ratepin2
# rateshow2` and `man -w ratepin2` from it, renders its pages, then removes it
# and checks that nothing of it is left.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/expect.sh"

[ "$(id -u)" -eq 0 ] || fail "package_test.sh installs a package: run it as root, on a throwaway machine"
if dpkg-query -W -f='${Status}' ratekit 2>/dev/null | grep -q 'ok installed'; then
  fail "a ratekit package is installed already; this test would replace it"
fi

rm -f "$build"/ratekit_*.deb
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || fail "cpack -G DEB: $(cat "$tmp/cpack.log")"
debs=("$build"/ratekit_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made no single ratekit_*.deb: ${debs[*]}"
fi
deb=${debs[0]}
echo "== $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends

# lintian: no error and no warning (package/lintian-overrides answers the one
# error the static tools raise, and says why).
echo "== lintian $(basename "$deb")"
status=0
lintian --fail-on error,warning "$deb" >"$tmp/lintian.out" 2>&1 || status=$?
cat "$tmp/lintian.out"
same "lintian's status" 0 "$status"
if grep -q '^[EW]:' "$tmp/lintian.out"; then
  fail "lintian reports an error or a warning"
fi
echo "(lintian: nothing to report)"

dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' >"$tmp/contents"
# A slimmed machine (a container image) may tell dpkg to skip manual pages and
# documents; this package's are what the test is about.
dpkg --path-include='/usr/share/man/*' --path-include='/usr/share/doc/ratekit/*' -i "$deb" \
  >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg.log")"
same "the package's state" "install ok installed" "$(dpkg-query -W -f='${Status}' ratekit)"
# The files on disk are the ones the package's md5sums list.
same "dpkg --verify ratekit" "" "$(dpkg --verify ratekit 2>&1)"

same "command -v ratepin2" /usr/bin/ratepin2 "$(env -i PATH=/usr/bin:/bin sh -c 'command -v ratepin2')"
rate_lock_run PATH=/usr/bin:/bin
where=$(env -i PATH=/usr/bin:/bin man -w ratepin2) || fail "man -w ratepin2 found no page"
case "$where" in
/usr/share/man/man1/ratepin2.1.gz | /usr/share/man/man1/ratepin1.1.gz) ;;
*) fail "man -w ratepin2: $where" ;;
esac
while read -r page; do
  man_renders "$page" "$(dpkg-deb -f "$deb" Version)"
done < <(grep '^/usr/share/man/.*\.gz$' "$tmp/contents")
echo "ok: installed, ran ratepin2 rateshow2 and man -w ratepin2 ($where)"

dpkg -r ratekit >"$tmp/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$tmp/dpkg.log")"
if dpkg-query -W -f='${Status}' ratekit 2>/dev/null | grep -qv 'not-installed'; then
  fail "after dpkg -r the package is still known: $(dpkg-query -W -f='${Status}' ratekit)"
fi
# Every file of the package is gone, and so is every folder only it had.
while read -r f; do
  case "$f" in
  */) [ ! -d "$f" ] || [ -n "$(ls -A "$f")" ] || fail "left behind after dpkg -r: an empty $f" ;;
  *) if [ -e "$f" ] || [ -L "$f" ]; then fail "left behind after dpkg -r: $f"; fi ;;
  esac
done <"$tmp/contents"
for d in /usr/share/doc/ratekit /usr/share/ratekit; do
  [ ! -e "$d" ] || fail "left behind after dpkg -r: $d"
done
echo "ok: dpkg -r left nothing of it"
