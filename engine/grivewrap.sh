#!/bin/sh
# One sync pass for one user:  grivewrap.sh USER FOLDER [-U] [-D]
#
# Runs the engine in FOLDER with the mode flags and writes its run log to
# grivelog in the user's config folder, the three logs before it kept as
# grivelog.1 (newest) to grivelog.3. A second pass for a user whose pass is
# still running ends at once and leaves everything alone. After a failed pass
# vellora-errcheck records the failure, where it is installed.
#
# While the pass runs, the process list shows this script with the user name
# after it, and the engine with the config folder (and so the user name) on
# its command line but without this script's name: the engine can be stopped
# alone, and this script then ends by itself.
set -u

usage() {
  echo "usage: grivewrap.sh USER FOLDER [-U] [-D]" >&2
  exit 2
}

[ $# -ge 2 ] || usage
user=$1
folder=$2
shift 2
for flag in "$@"; do
  case $flag in
    -U | -D) ;;
    *) usage ;;
  esac
done
# The user name names exactly one entry of the app etc directory.
case $user in
  '' | . | .. | */*) usage ;;
esac

ROOT=${VELLORA_ROOT:-}
ROOT=${ROOT%/}
APP=$ROOT/usr/local/Quessel/vellora
conf=$APP/etc/$user
[ -d "$conf" ] || { echo "grivewrap.sh: no config folder for $user" >&2; exit 1; }

# One pass per user: the lock is the account's authorization file .grive,
# held on descriptor 9 for the whole pass, so it goes with this process and
# leaves no file behind. Not the config folder: the settings writers lock
# that folder for each change, and would wait for the whole pass (the
# run-error recorder started below would wait for ever). Without .grive
# there is no account to sync and no pass to guard; the engine says so in
# the log.
if [ -f "$conf/.grive" ]; then
  exec 9<"$conf/.grive"
  flock -n 9 || exit 0
fi

for n in 2 1; do
  [ -e "$conf/grivelog.$n" ] && mv -f "$conf/grivelog.$n" "$conf/grivelog.$((n + 1))"
done
[ -e "$conf/grivelog" ] && mv -f "$conf/grivelog" "$conf/grivelog.1"

if cd "$folder" 2>/dev/null; then
  # The engine does not inherit the lock: a child it leaves behind when it
  # is stopped must not hold off the next pass.
  "$APP/bin/grive" --config-dir "$conf" "$@" </dev/null >"$conf/grivelog" 2>&1 9<&-
  status=$?
else
  printf 'error: cannot enter the sync folder %s\n' "$folder" >"$conf/grivelog"
  status=1
fi

# The lock stays held while the recorder reads this pass's log, so that no
# new pass rotates it away underneath; the recorder's settings writes lock
# the config folder, which this script never locks.
if [ "$status" -ne 0 ] && [ -x "$APP/bin/vellora-errcheck" ]; then
  "$APP/bin/vellora-errcheck" "$user" </dev/null >/dev/null 2>&1 9<&-
fi
exit "$status"
