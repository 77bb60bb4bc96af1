#!/bin/sh
# Adds one schedule entry:  addcron.sh USER "MIN HOUR DAY MONTH WEEKDAY COMMAND" TAG
#
# The schedule is $VELLORA_ROOT/etc/crontab in system crontab form: the five
# time fields, the user the command runs as, the command, and the tag as a
# trailing shell comment:
#   */5 * * * * bob '/usr/local/.../grivewrap.sh' 'bob' '/volume1/Public' -U # app@vellora
# cron turns a bare "%" in a command into a line break, so every "%" is
# written "\%". An entry that is there already is not added twice.
# The file is replaced whole (temporary file and rename in its folder) while
# the folder is locked, so readers and other writers never see half a change.
# A user name that is empty or holds white space, a line with a line feed,
# or a tag that is no single word changes nothing and exits 1.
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
command=$(printf '%s\n' "$rest" | sed 's/%/\\%/g')
entry="$fields$user $command # $tag"

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
tab=$ROOT/etc/crontab
dir=${tab%/*}

exec 9<"$dir" || exit 1
flock -w 30 9 || refuse "the schedule is locked"
if [ -f "$tab" ] && grep -qxF -e "$entry" "$tab"; then
  exit 0
fi
tmp=$(mktemp "$dir/.crontab.XXXXXX") || exit 1
trap 'rm -f "$tmp"' EXIT
{
  if [ -f "$tab" ]; then
    cat "$tab"
    # A last line without its line feed must not run into the new entry.
    [ -s "$tab" ] && [ -n "$(tail -c 1 "$tab")" ] && echo
  fi
  printf '%s\n' "$entry"
} >"$tmp" || exit 1
if [ -f "$tab" ]; then chmod --reference="$tab" "$tmp"; else chmod 644 "$tmp"; fi
mv -f "$tmp" "$tab"
