#!/bin/bash
# Stand-in for the appliance's cron, for a sandbox root.
#
#   scheduler.sh              at the start of every minute, start the entries
#                             of $VELLORA_ROOT/etc/crontab that are due then;
#                             runs until it is stopped
#   scheduler.sh --at "YYYY-MM-DD HH:MM"
#                             start the entries due at that minute once, wait
#                             for them and end (for tests)
#
# The crontab is in system form: minute, hour, day of month, month, day of
# week, the user, the command. A field is "*", a number, a range "a-b", any
# of these with "/step", or a comma-separated list of them; names such as
# "mon" are not understood and such a line never runs. As in cron, when both
# day fields are restricted a day matching either one is due, day of week 7
# is Sunday too, an unescaped "%" ends the command and the text after it
# (each further "%" a line break) is the command's standard input, and "\%"
# stands for "%".
#
# A due command runs as its user through `su USER -c COMMAND`, the way the
# demo's CGI runs start theirs (the stand-in su where users cannot be
# switched), from "/", with VELLORA_ROOT and the rest of this environment.
# Its output and a line for every start go to $VELLORA_ROOT/var/log/scheduler.log.
set -u
# Time fields hold "*": nothing here is a file name pattern.
set -f

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
if [ -z "$ROOT" ]; then
  echo "scheduler.sh: VELLORA_ROOT names no sandbox root" >&2
  exit 2
fi
TAB=$ROOT/etc/crontab
LOG=$ROOT/var/log/scheduler.log

log_line() {
  printf '%s scheduler: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG"
}

# field_has FIELD VALUE MIN MAX: whether the time field FIELD takes VALUE.
field_has() {
  local field=$1 value=$2 min=$3 max=$4
  local item range step lo hi
  local IFS=,
  for item in $field; do
    step=1
    range=$item
    case $item in
      */*) range=${item%%/*}; step=${item#*/} ;;
    esac
    case $range in
      '*') lo=$min; hi=$max ;;
      *-*) lo=${range%%-*}; hi=${range#*-} ;;
      *)
        lo=$range; hi=$range
        # "N/S" runs from N to the end of the field's range.
        [ "$item" = "$range" ] || hi=$max ;;
    esac
    case $lo$hi$step in *[!0-9]*) return 1 ;; esac
    [ -n "$lo" ] && [ -n "$hi" ] && [ -n "$step" ] || return 1
    lo=$((10#$lo)); hi=$((10#$hi)); step=$((10#$step))
    ((step > 0)) || return 1
    if ((value >= lo && value <= hi && (value - lo) % step == 0)); then
      return 0
    fi
  done
  return 1
}

# is_due MIN HOUR DOM MON DOW  minute hour day month weekday
is_due() {
  local fmin=$1 fhour=$2 fdom=$3 fmon=$4 fdow=$5
  local minute=$6 hour=$7 day=$8 month=$9 weekday=${10}
  field_has "$fmin" "$minute" 0 59 || return 1
  field_has "$fhour" "$hour" 0 23 || return 1
  field_has "$fmon" "$month" 1 12 || return 1
  local dom_ok=1 dow_ok=1
  field_has "$fdom" "$day" 1 31 || dom_ok=0
  if ! field_has "$fdow" "$weekday" 0 7; then
    dow_ok=0
    if ((weekday == 0)) && field_has "$fdow" 7 0 7; then dow_ok=1; fi
  fi
  if [ "${fdom:0:1}" != '*' ] && [ "${fdow:0:1}" != '*' ]; then
    ((dom_ok || dow_ok))
  else
    ((dom_ok && dow_ok))
  fi
}

# Splits a crontab command at its first unescaped "%" into COMMAND and
# INPUT, as cron does.
split_command() {
  local text=$1 c i escaped=0 in_input=0
  COMMAND=
  INPUT=
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if ((escaped)); then
      escaped=0
      if [ "$c" = % ]; then c=%; else c="\\$c"; fi
    elif [ "$c" = "\\" ]; then
      escaped=1
      continue
    elif [ "$c" = % ]; then
      if ((in_input)); then c=$'\n'; else in_input=1; continue; fi
    fi
    if ((in_input)); then INPUT+=$c; else COMMAND+=$c; fi
  done
  ((escaped)) && COMMAND+="\\"
  return 0
}

# Starts every entry due at the given minute in the background; the ids of
# the started jobs are left in STARTED.
start_due() {
  local line f1 f2 f3 f4 f5 user rest
  STARTED=()
  [ -f "$TAB" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '' | '#'* | [[:space:]]'#'*) continue ;; esac
    read -r f1 f2 f3 f4 f5 user rest <<<"$line"
    # Environment settings and "@reboot"-style lines are not schedules.
    case $f1 in *=* | @*) continue ;; esac
    [ -n "$rest" ] || continue
    is_due "$f1" "$f2" "$f3" "$f4" "$f5" "$@" || continue
    split_command "$rest"
    log_line "start for $user: $COMMAND"
    (
      cd / || exit 1
      exec su "$user" -c "$COMMAND" <<<"$INPUT" >>"$LOG" 2>&1
    ) &
    STARTED+=("$!")
  done <"$TAB"
}

# The minute's fields without leading zeros: minute hour day month weekday.
minute_fields() {
  date ${1+-d "$1"} '+%-M %-H %-d %-m %w'
}

mkdir -p "${LOG%/*}"

if [ $# -eq 2 ] && [ "$1" = --at ]; then
  fields=$(minute_fields "$2") || exit 2
  # shellcheck disable=SC2086
  start_due $fields
  status=0
  for job in "${STARTED[@]}"; do wait "$job" || status=1; done
  exit "$status"
fi
if [ $# -ne 0 ]; then
  echo "usage: scheduler.sh [--at 'YYYY-MM-DD HH:MM']" >&2
  exit 2
fi

log_line "started for $ROOT"
last=
while :; do
  now=$(date +%s)
  sleep $((60 - now % 60))
  # A minute is served once, also when the sleep wakes a little early.
  stamp=$(date '+%Y%m%d%H%M')
  [ "$stamp" = "$last" ] && { sleep 1; continue; }
  last=$stamp
  # shellcheck disable=SC2046
  start_due $(minute_fields)
done
