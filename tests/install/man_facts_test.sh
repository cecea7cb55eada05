#!/usr/bin/env bash
# man_facts_test.sh README MAN_DIR MKMAN: the pages say what the README's tables
# say, each row on the pages of the programs it names and on no other, and a
# README without a table the pages need makes no page but a clear error.
set -euo pipefail
readme=$1
dir=$2
mkman=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/expect.sh"

# The page as one long line of plain lower-case text.
text_of() {
  mandoc -Tascii -O width=1000 "$1" | sed 's/.\x08//g' | tr '\n' ' ' | tr -s ' ' |
    tr '[:upper:]' '[:lower:]'
}
# A table cell as the page shows it, lower-case.
plain() {
  printf '%s' "$1" | tr -d '`' | tr '[:upper:]' '[:lower:]'
}

# rows HEADING: the body rows of the table under HEADING, one per line, cells
# separated by tabs.
rows() {
  awk -v heading="$1" '$0 == heading { on = 1; n = 0; next }
    on && /^## / { exit }
    on && /^\|/ { if (++n > 2) { gsub(/^\| *| *\|$/, ""); gsub(/ *\| */, "\t"); print } }' "$readme"
}

checked=0
check_table() {  # check_table HEADING FILTER_FIELD TEXT_FIELD PAGE:KEY...
  local heading=$1 ff=$2 tf=$3 pair page key
  shift 3
  [ -n "$(rows "$heading")" ] || fail "no table under \"$heading\" in $readme"
  for pair in "$@"; do
    page=${pair%%:*}
    key=${pair#*:}
    local body
    body=$(text_of "$dir/$page")
    while IFS=$'\t' read -r -a cell; do
      local want
      want=$(plain "${cell[$tf]}")
      if [ "$key" = "*" ] || [[ "${cell[$ff]}" == *"\`$key\`"* ]]; then
        [[ "$body" == *"$want"* ]] || fail "$page lacks the \"$heading\" row \"${cell[$tf]}\""
        checked=$((checked + 1))
      elif [[ "$body" == *"$want"* ]]; then
        fail "$page shows the \"$heading\" row \"${cell[$tf]}\", which is not $key's"
      fi
    done < <(rows "$heading")
  done
}
check_table "## Exit statuses" 0 2 ratepin1.1:ratepin1/2 rateshow1.1:rateshow1/2 \
  spdset38.1:spdset38/19 pcsim.1:pcsim
check_table "## Environment" 2 1 ratepin1.1:ratepin1/2 rateshow1.1:rateshow1/2 pcsim.1:pcsim \
  'ratekit.7:*'

# Without its table the page is not made, and the reason names what is missing.
grep -v '^## Exit statuses' "$readme" >"$tmp/README.md"
status=0
"$mkman" "$tmp/README.md" "$(dirname "$0")/../../man/ratepin1.1.in" "$tmp/page" 1 2000-01-01 \
  2>"$tmp/err" || status=$?
same "mkman without the exit statuses: status" 1 "$status"
case "$(cat "$tmp/err")" in
*'no table under "## Exit statuses"'*) ;;
*) fail "mkman without the exit statuses said: $(cat "$tmp/err")" ;;
esac
echo "ok: $checked rows on their pages"
