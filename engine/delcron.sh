#!/bin/sh
# Removes a user's tagged schedule entries:  delcron.sh USER TAG
#
# An entry goes when its user field (the sixth) is exactly USER and it ends
# with the tag comment " # TAG" that addcron.sh writes: bob's removal leaves
# bobby's entries and every untagged line alone. The file is replaced whole
# under the schedule lock, as addcron.sh does; when the lock stays held for
# a few seconds, the script fails and changes nothing. Exits 0 when no entry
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
tab=$ROOT/etc/crontab
dir=${tab%/*}

# No schedule, no entry to remove: nothing to lock either.
[ -f "$tab" ] || exit 0

# The lock file, as addcron.sh takes it: 0600, never through a link.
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

[ -f "$tab" ] || exit 0
# The copy's name is known before it is made, so that the trap removes it
# whatever fails, its making included. Only this account writes the
# crontab's folder, so the name need not be hard to guess.
# A copy that one removal left behind gets a second one, and the next
# holder of the lock clears whatever is left: only a holder makes a copy.
tmp=$dir/.crontab.$$
trap 'rm -f "$tmp" 2>/dev/null || rm -f "$tmp"' EXIT
rm -f "$dir"/.crontab.[0-9]*
(umask 077 && set -C && : >"$tmp") || exit 1
# The copy carries the file's mode and owner over to the new one; awk then
# rewrites its content in place.
cp -p "$tab" "$tmp" || exit 1
# Passed through the environment: awk -v would read backslashes in them.
# With COUNT set, awk prints only how many lines it keeps.
keep() {
  DEL_USER=$1 DEL_MARK=" # $2" awk '
    {
      mark = ENVIRON["DEL_MARK"]
      n = length($0) - length(mark)
      if ($6 == ENVIRON["DEL_USER"] && n >= 0 && substr($0, n + 1) == mark) next
      kept++
      if (ENVIRON["COUNT"] == "") print
    }
    END { if (ENVIRON["COUNT"] != "") print kept + 0 }' "$tab"
}
keep "$1" "$2" >"$tmp" || exit 1
# Some awks (BusyBox's) end with status 0 when a write failed: the copy is
# counted before it replaces the schedule, or other users' entries would go.
want=$(COUNT=1 keep "$1" "$2") || exit 1
have=$(wc -l <"$tmp") || exit 1
[ "$((have))" -eq "$((want))" ] || exit 1
cmp -s "$tmp" "$tab" && exit 0
mv -f "$tmp" "$tab"
