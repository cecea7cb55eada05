# shellcheck shell=bash
# Shared by prefix_test.sh and package_test.sh (sourced): what `ratepin2
# rateshow2` prints on a fresh simulated PC, the bytes COM2's line then holds,
# and the checks both use.

ratepin2_rateshow2_out=$'ratepin2 - holds COM2 at 38400 baud while a command runs\nThe divisor latch is rewritten to 3 on every timer tick.\n**** Setting Continuous INT 8 baud rate monitoring ****COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )\n**** INT 8 baud rate monitoring disabled! ****\n'
com2_line=$'ratepin2 - holds COM2 at 38400 baud while a command runs\n\n\rThe divisor latch is rewritten to 3 on every timer tick.\n\r'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# same WHAT EXPECTED ACTUAL
same() {
  [ "$2" = "$3" ] || fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
}

# exactly VAR COMMAND...: runs COMMAND, keeps its stdout byte for byte (trailing
# line ends included) in VAR; fails the test when the status is not 0.
exactly() {
  local var=$1 text
  shift
  text=$("$@" && echo .) || fail "$* ended with status $?"
  printf -v "$var" '%s' "${text%.}"
}

# rate_lock_run ENV...: `ratepin2 rateshow2` on a fresh simulated PC in a new
# runtime directory, with only ENV and a small PATH; checks the console text and
# COM2's line.
rate_lock_run() {
  local run out line
  run=$(mktemp -d)
  exactly out env -i "$@" XDG_RUNTIME_DIR="$run" COMSPEC=/bin/sh ratepin2 rateshow2
  same "ratepin2 rateshow2" "$ratepin2_rateshow2_out" "$out"
  exactly line env -i "$@" XDG_RUNTIME_DIR="$run" pcsim line COM2
  same "pcsim line COM2 afterwards" "$com2_line" "$line"
  rm -rf "$run"
}

# man_renders PAGE VERSION: man(1) formats an installed page without a warning,
# and the page says it is of that version of ratekit. Uses the caller's $tmp.
man_renders() {
  local err out
  out=$(MANWIDTH=80 man --warnings -l "$1" 2>"${tmp:?}/man.err") ||
    fail "man -l $1 ended with status $?: $(cat "$tmp/man.err")"
  err=$(cat "$tmp/man.err")
  same "man --warnings -l $1: stderr" "" "$err"
  case "$out" in
  *NAME*EXIT\ STATUS* | *NAME*DESCRIPTION*) ;;
  *) fail "man -l $1 rendered no page: $(printf '%q' "${out:0:200}")" ;;
  esac
  case "$out" in
  *"ratekit $2 "*) ;;
  *) fail "man -l $1: no \"ratekit $2\" in the page's footer" ;;
  esac
}
