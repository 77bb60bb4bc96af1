#!/bin/sh
# Removes a user's tagged schedule entries:  delcron.sh USER TAG
#
# An entry goes when its user field (the sixth) is exactly USER and it ends
# with the tag comment " # TAG" that addcron.sh writes: bob's removal leaves
# bobby's entries and every untagged line alone. The file is replaced whole
# under the folder's lock, as addcron.sh does. Exits 0 when no entry of the
# user is left, 1 on a refused argument or a failure.
set -u

refuse() {
  printf 'delcron.sh: %s\n' "$1" >&2
  exit 1
}

[ $# -eq 2 ] || refuse "usage: delcron.sh USER TAG"
case $1 in '' | *[[:space:]]*) refuse "unusable user name" ;; esac
case $2 in '' | *[[:space:]]*) refuse "unusable tag" ;; esac

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
tab=$ROOT/etc/crontab
dir=${tab%/*}

exec 9<"$dir" || exit 1
flock -w 30 9 || refuse "the schedule is locked"
[ -f "$tab" ] || exit 0
tmp=$(mktemp "$dir/.crontab.XXXXXX") || exit 1
trap 'rm -f "$tmp"' EXIT
# Passed through the environment: awk -v would read backslashes in them.
DEL_USER=$1 DEL_MARK=" # $2" awk '
  {
    mark = ENVIRON["DEL_MARK"]
    n = length($0) - length(mark)
    if ($6 == ENVIRON["DEL_USER"] && n >= 0 && substr($0, n + 1) == mark) next
    print
  }' "$tab" >"$tmp" || exit 1
cmp -s "$tmp" "$tab" && exit 0
chmod --reference="$tab" "$tmp"
mv -f "$tmp" "$tab"
