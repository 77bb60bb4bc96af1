#!/bin/sh
# Adds one schedule entry:  addcron.sh USER "MIN HOUR DAY MONTH WEEKDAY COMMAND" TAG
#
# The schedule is $VELLORA_ROOT/etc/crontab in system crontab form: the five
# time fields, the user the command runs as, the command, and the tag as a
# trailing shell comment:
#   */5 * * * * bob '/usr/local/.../grivewrap.sh' 'bob' '/volume1/Public' -U # app@vellora
# The command is written as given. cron reads a "%" in it as the end of the
# command (the rest becomes its standard input), and no quoting can change
# that, so a caller that means a "%" writes the line without one (libvellora
# spells such a value with printf and octal escapes). An entry that is there
# already is not added twice.
# The file is replaced whole (temporary file and rename in its folder, the
# new file with the old one's mode and owner) under the schedule lock, so
# readers and other writers never see half a change. The lock is a file that
# only the schedule's owner can open; it is waited for a few seconds at
# most, and then the script fails and changes nothing.
# A user name that is empty or holds white space, a line with a line feed,
# or a tag that is no single word changes nothing and exits 1.
#
# Runs under BusyBox ash and its tools as well as under dash with GNU tools.
set -u

refuse() {
  printf 'addcron.sh: %s\n' "$1" >&2
  exit 1
}

[ $# -eq 3 ] || refuse "usage: addcron.sh USER LINE TAG"
user=$1
line=$2
tag=$3
cr=$(printf '\r')
case $user in '' | *[[:space:]]*) refuse "unusable user name" ;; esac
case $tag in '' | *[[:space:]]*) refuse "unusable tag" ;; esac
case $line in *'
'* | *"$cr"*) refuse "the schedule line holds a line break" ;; esac

# The five time fields, then the command with its own spacing untouched.
rest=$line
fields=
for _ in 1 2 3 4 5; do
  rest=${rest#"${rest%%[![:blank:]]*}"}
  field=${rest%%[[:blank:]]*}
  [ -n "$field" ] || refuse "the schedule line lacks time fields"
  fields="$fields$field "
  rest=${rest#"$field"}
done
rest=${rest#"${rest%%[![:blank:]]*}"}
[ -n "$rest" ] || refuse "the schedule line holds no command"
entry="$fields$user $rest # $tag"

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
tab=$ROOT/etc/crontab
dir=${tab%/*}

# The lock file, made 0600 and never opened through a link: were it one
# that anyone may open (the crontab's folder, say), anyone could hold off
# every change of the schedule.
lock=$dir/.vellora-crontab.lock
if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
  (umask 077 && set -C && : >"$lock") 2>/dev/null
fi
if [ -L "$lock" ] || [ ! -f "$lock" ] || [ ! -O "$lock" ]; then
  refuse "the schedule lock is no file of this account: $lock"
fi
chmod 600 "$lock" || exit 1
exec 9<"$lock" || exit 1
# BusyBox's flock has no -w: ask without waiting, a few seconds long.
waited=0
until flock -n 9; do
  [ "$waited" -lt 50 ] || refuse "the schedule is locked"
  if sleep 0.1 2>/dev/null; then waited=$((waited + 1)); else sleep 1; waited=$((waited + 10)); fi
done

if [ -f "$tab" ] && grep -qxF -e "$entry" "$tab"; then
  exit 0
fi
# The copy's name is known before it is made, so that the trap removes it
# whatever fails, its making included. Only this account writes the
# crontab's folder, so the name need not be hard to guess.
# A copy that one removal left behind gets a second one, and the next
# holder of the lock clears whatever is left: only a holder makes a copy.
tmp=$dir/.crontab.$$
trap 'rm -f "$tmp" 2>/dev/null || rm -f "$tmp"' EXIT
rm -f "$dir"/.crontab.[0-9]*
(umask 077 && set -C && : >"$tmp") || exit 1
if [ -f "$tab" ]; then
  # The copy carries the file's mode and owner over to the new one.
  cp -p "$tab" "$tmp" || exit 1
  # A last line without its line feed must not run into the new entry.
  if [ -s "$tab" ] && [ -n "$(tail -c 1 "$tab")" ]; then echo >>"$tmp" || exit 1; fi
else
  chmod 644 "$tmp" || exit 1
fi
printf '%s\n' "$entry" >>"$tmp" || exit 1
mv -f "$tmp" "$tab"
