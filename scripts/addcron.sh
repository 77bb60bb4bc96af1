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
# most, and then the script fails and changes nothing. The app's program
# vellora-schedule, beside this script, does the locking and the writing.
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
# The schedule's one writer does the rest, under the schedule lock.
exec "$ROOT/usr/local/Quessel/vellora/bin/vellora-schedule" add "$entry"
