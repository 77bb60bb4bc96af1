#!/bin/sh
# Removes a user's tagged schedule entries:  delcron.sh USER TAG
#
# An entry goes when its user field (the sixth) is exactly USER and it ends
# with the tag comment " # TAG" that addcron.sh writes: bob's removal leaves
# bobby's entries and every untagged line alone. The file is replaced whole
# under the schedule lock by vellora-schedule, as for addcron.sh; when the
# lock stays held for a few seconds, the script fails and changes nothing. Exits 0 when no entry
# of the user is left, 1 on a refused argument or a failure.
#
# Runs under BusyBox ash and its tools as well as under dash with GNU tools.
set -u

refuse() {
  printf 'delcron.sh: %s\n' "$1" >&2
  exit 1
}

[ $# -eq 2 ] || refuse "usage: delcron.sh USER TAG"
# addcron.sh takes no name with white space, and the user field of an entry
# never holds one: such a user has no entry, which is what was asked for.
case $1 in '') refuse "unusable user name" ;; *[[:space:]]*) exit 0 ;; esac
case $2 in '' | *[[:space:]]*) refuse "unusable tag" ;; esac

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
# The schedule's one writer does the rest, under the schedule lock.
exec "$ROOT/usr/local/Quessel/vellora/bin/vellora-schedule" remove "$1" "$2"
