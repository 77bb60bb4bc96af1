#!/bin/bash
# The demo's stand-in cron: which entries it starts at a given minute, and
# how it starts them (as the entry's user through su, with VELLORA_ROOT set,
# "%" handled as cron does).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

ROOT=$(mktemp -d /tmp/vellora-sched-test.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/etc"
OUT=$ROOT/out
export VELLORA_ROOT=$ROOT OUT
export PATH="$REPO/tests/fixtures/fakebin:$PATH"

cat >"$ROOT/etc/crontab" <<'EOF'
SHELL=/bin/sh
# a comment
*/5 * * * * bob echo five >>"$OUT"
7 * * * * bob echo seven >>"$OUT"
0 12 * * 1-5 alice echo weekday-noon >>"$OUT"
0 0 13 * 5 carol echo friday-or-13th >>"$OUT"
30 8 * * 7 dave echo sunday >>"$OUT"
10-20/5 3 * * * erin echo root="$VELLORA_ROOT" >>"$OUT"
15 4 * * * frank echo "50\% done" >>"$OUT"
20 4 * * * gina cat >>"$OUT"%first line%second \% line
25 4 * * * hana echo '100% holiday' >>"$OUT"
35 4 * * * ida echo "$(printf '100\045 holiday')" >>"$OUT"
0 * * mon * nobody echo never >>"$OUT"
EOF

passed=0
failed=0

# check NAME TIME EXPECTED-LINES...: the lines the due entries wrote, sorted.
check() {
  local name=$1 at=$2
  shift 2
  rm -f "$OUT"
  : >"$ROOT/su.log"
  "$HERE/scheduler.sh" --at "$at"
  local got want
  got=$(sort "$OUT" 2>/dev/null)
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s (%s)\n  want: %s\n  got:  %s\n' "$name" "$at" "${want//$'\n'/ }" "${got//$'\n'/ }"
  fi
}

check "every five minutes" "2024-01-03 10:05" five
check "a fixed minute" "2024-01-03 10:07" seven
check "not due" "2024-01-03 10:08" ""
check "weekday range" "2024-01-05 12:00" five weekday-noon
check "weekday range, weekend" "2024-01-06 12:00" five
check "day of week when both days restricted" "2024-01-05 00:00" five friday-or-13th
check "day of month when both days restricted" "2024-02-13 00:00" five friday-or-13th
check "neither day" "2024-02-14 00:00" five
check "Sunday written 7" "2024-01-07 08:30" sunday five
check "stepped range keeps its own start" "2024-01-03 03:15" five "root=$ROOT"
check "stepped range between its steps" "2024-01-03 03:12" ""
check "escaped percent" "2024-01-03 04:15" "50% done" five
check "percent starts the input" "2024-01-03 04:20" "first line" "second % line" five
# A "%" inside shell quotes still ends the command: the quote is left open
# and nothing runs. Written with printf and an octal escape, it arrives.
check "quoted percent is cut" "2024-01-03 04:25" five
check "percent written with printf" "2024-01-03 04:35" "100% holiday" five

# The user of each started entry reaches su.
: >"$ROOT/su.log"
"$HERE/scheduler.sh" --at "2024-01-05 12:00" && true
if [ "$(sort "$ROOT/su.log" | tr '\n' ' ')" = "alice bob " ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL su users: $(tr '\n' ' ' <"$ROOT/su.log")"
fi

# A start is logged with the entry's user and command.
if grep -q 'start for alice: echo weekday-noon' "$ROOT/var/log/scheduler.log"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL no start line in the scheduler log"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
