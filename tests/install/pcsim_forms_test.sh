#!/usr/bin/env bash
# pcsim_forms_test.sh README PCSIM: pcsim's usage message lists the same command
# forms, in the same order, as the README's block of them (from which pcsim(1)
# is made), so that a form added to one is not missing from the other.
set -euo pipefail
readme=$1
pcsim=$2
from_readme=$(awk '/^```/ { inblock = !inblock; first = inblock; next }
  inblock && first && /^pcsim / { take = 1 }
  inblock && take { sub(/   *.*/, ""); print; next }
  !inblock && take { exit }
  { first = 0 }' "$readme")
from_usage=$("$pcsim" --help | sed -n 's/^\(usage:\)\{0,1\} *\(pcsim [^-].*\)$/\2/p')
if [ -z "$from_readme" ] || [ "$from_readme" != "$from_usage" ]; then
  echo "FAIL: the README's pcsim forms and pcsim --help differ:" >&2
  diff <(echo "$from_readme") <(echo "$from_usage") >&2 || true
  exit 1
fi
echo "ok: $(echo "$from_readme" | wc -l) forms alike"
