#!/bin/sh
# One sync pass for one user:  grivewrap.sh USER FOLDER [-U] [-D]
#
# This script is the app's own, shipped in its bin directory.
#
# Runs the engine in FOLDER with the mode flags and writes its run log to
# grivelog in the user's config folder, the three logs before it kept as
# grivelog.1 (newest) to grivelog.3. A second pass for a user whose pass is
# still running waits for it about thirty seconds, then ends and leaves
# everything alone. After a failed pass vellora-errcheck records the failure,
# where it is installed; a pass that was stopped (the engine ended by a
# signal) is no failure.
#
# While the pass runs, the process list shows this script with the user name
# after it, and the engine with the config folder (and so the user name) on
# its command line but without this script's name: the engine can be stopped
# alone, and this script then ends by itself. The engine ends with this
# script, however the script ends.
#
# Runs under BusyBox ash and its tools as well as under dash with GNU tools.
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
# A pass started while the one before winds down (a new folder choice or a
# resume right after a stop) waits for it instead of being lost; BusyBox's
# flock has no -w, so it asks without waiting, about thirty seconds long.
if [ -f "$conf/.grive" ]; then
  exec 9<"$conf/.grive"
  waited=0
  until flock -n 9; do
    [ "$waited" -lt 300 ] || exit 0
    if sleep 0.1 2>/dev/null; then waited=$((waited + 1)); else sleep 1; waited=$((waited + 10)); fi
  done
fi

# The pass's turn. At most N engines run at once on the whole machine, and
# the passes beyond them wait in turn, the user synced longest ago first
# (vellora-turn, the app's own helper; the queue is described in
# queue/turns.h). A pass that finds the queue full ends here as skipped, and
# so does one whose user paused, chose another folder or unlinked while it
# waited, or that was stopped: none of them holds an engine, touches the
# logs or counts as a failure; the next scheduled pass comes.
"$APP/bin/vellora-turn" wait "$user" "$folder" </dev/null 9<&- || exit 0

for n in 2 1; do
  [ -e "$conf/grivelog.$n" ] && mv -f "$conf/grivelog.$n" "$conf/grivelog.$((n + 1))"
done
[ -e "$conf/grivelog" ] && mv -f "$conf/grivelog" "$conf/grivelog.1"

# The log is made anew, never written through a link planted in its place:
# whatever holds the name is removed, and the file is created exclusively.
# A name that is taken again in between ends the pass (the shell leaves on a
# failed redirection of exec) before anything is written or recorded.
# Like everything in the config folder it is the user's alone: 0600.
log=$conf/grivelog
rm -f "$log"
mask=$(umask)
umask 077
set -C
exec 3>"$log" || exit 1
set +C
umask "$mask"

if cd "$folder" 2>/dev/null; then
  # The engine does not inherit the lock: a child it leaves behind when it
  # is stopped must not hold off the next pass. It is tied to this script
  # (vellora-tether): killed, even with SIGKILL, the script takes its engine
  # along, so no engine runs on outside the queue's bound and the lock. Its
  # config folder on its command line lets a stop find it whatever its
  # parent.
  VELLORA_TETHER_PARENT=$$ "$APP/bin/vellora-tether" "$APP/bin/grive" --config-dir "$conf" "$@" \
    </dev/null >&3 2>&1 3>&- 9<&-
  status=$?
else
  printf 'error: cannot enter the sync folder %s\n' "$folder" >&3
  status=1
fi
exec 3>&-
# The turn goes back as soon as the engine is done.
"$APP/bin/vellora-turn" done "$user" </dev/null 9<&-

# The lock stays held while the recorder reads this pass's log, so that no
# new pass rotates it away underneath; the recorder's settings writes lock
# the config folder, which this script never locks. An engine ended by a
# signal was stopped (a pause, a new folder choice, the service's stop):
# nothing failed.
if [ "$status" -ne 0 ] && [ "$status" -le 128 ] && [ -x "$APP/bin/vellora-errcheck" ]; then
  "$APP/bin/vellora-errcheck" "$user" </dev/null >/dev/null 2>&1 9<&-
fi
exit "$status"
