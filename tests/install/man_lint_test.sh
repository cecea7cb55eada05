#!/usr/bin/env bash
# man_lint_test.sh MAN_DIR: the manual pages the build made pass mandoc's lint at
# its strictest level and groff's with every warning on, without a message.
set -euo pipefail
dir=$1
pages=("$dir"/*.[1-9])
[ -e "${pages[0]}" ] || { echo "FAIL: no manual pages in $dir" >&2; exit 1; }
bad=0
for page in "${pages[@]}"; do
  out=$(mandoc -Tlint -W style "$page" 2>&1) || true
  out+=$(groff -ww -z -man "$page" 2>&1) || true
  if [ -n "$out" ]; then
    echo "FAIL: $page:" >&2
    echo "$out" >&2
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "ok: ${#pages[@]} pages lint clean"
