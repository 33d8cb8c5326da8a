#!/usr/bin/env bash
# Stops the program over and over as users run it, with a peer taking pieces from
# it at every stop. Each run starts the program as an ordinary account (uid 1000
# unless --uid says otherwise) under umask 002 in a fresh data folder, adds a
# torrent three folders deep whose files another client left in a folder of that
# account, commits it into that folder, stops and starts it, lets a throttled
# aria2c download from it and sends SIGTERM while it uploads. With
# --deadline the torrent also announces to a tracker that never answers the
# "stopped" announce (and the engine waits 60 s for it), so the engine's stop is
# cut short at its deadline. Prints one line a run: its exit status, the seconds
# from the signal to the exit and whether the engine's stop was cut short; a run
# that does not exit 0 keeps its folder (core file, logs). Loopback only. Not a
# ctest test: a run takes about half a minute.
#   scripts/stop_rounds.sh <build folder> <runs> [--deadline] [--uid N]
# e.g. scripts/stop_rounds.sh build/release 20; scripts/stop_rounds.sh build/asan 5 --deadline
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --one ]; then
  build=${1:?usage: $0 <build folder> <runs> [--deadline] [--uid N]}
  runs=${2:?usage: $0 <build folder> <runs> [--deadline] [--uid N]}
  shift 2
  failed=0
  for ((run = 1; run <= runs; run++)); do
    line=$(bash "$0" --one "$build" "$@") || failed=$((failed + 1))
    echo "run $run: $line"
  done
  echo "$failed of $runs runs failed"
  exit $((failed > 0))
fi

# --- one run ----------------------------------------------------------------------
build=$2
shift 2
deadline_mode=0
uid=1000
while (($#)); do
  case "$1" in
    --deadline) deadline_mode=1 ;;
    --uid) uid=$2 && shift ;;
    *) echo "unknown option $1" >&2 && exit 2 ;;
  esac
  shift
done
gid=$(id -g "$uid")

. "$root/tests/e2e/lib.sh"
# lib.sh's e2e_init without its checks of the test programs: a release build has none.
E2E_BUILD=$(cd "$build" && pwd)
need_tools opentracker aria2c transmission-create python3 setpriv curl
e2e_folder pelmo-stops
pelmo_init
exec 3>&1 1>>"$E2E_DIR/run.log" 2>&1
# A run that cannot reach its stop says why on the summary's line and keeps its folder.
fail() {
  echo "FAIL: $*" >&2
  echo "did not reach the stop: $* (kept $E2E_DIR)" >&3
  export PELMO_E2E_KEEP=1
  exit 1
}

as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups -- sh -c 'umask 002; exec "$@"' sh "$@"; }
# The web UI's sign-in code answers its own account's connections alone.
curl() { as_user curl "$@"; }

# The files another client downloaded: three folders deep, in a folder of the account.
shared="$E2E_DIR/shared"
mkdir -p "$shared"
chown "$uid:$gid" "$E2E_DIR" "$shared"
as_user mkdir -p "$shared/Album/CD1/Tracks" "$shared/Album/CD2/Tracks"
for f in CD1/Tracks/01.bin CD1/Tracks/02.bin CD2/Tracks/01.bin; do
  head -c $((16 << 20)) /dev/urandom | as_user sh -c "cat >'$shared/Album/$f'"
done
head -c 4000 /dev/urandom | as_user sh -c "cat >'$shared/Album/CD1/notes.txt'"

# torrent <file> <tracker>...: the torrent of the album, announcing to those trackers.
torrent() {
  local out=$1 args=() t
  shift
  for t in "$@"; do args+=(-t "$t"); done
  rm -f "$out"
  transmission-create -o "$out" -s 256 "${args[@]}" "$shared/Album" >/dev/null
}
torrent "$E2E_DIR/bare.torrent"
hash=$(torrent_hash "$E2E_DIR/bare.torrent")
start_tracker "$hash"
torrent "$E2E_DIR/peer.torrent" "$TRACKER_URL"
trackers=("$TRACKER_URL")
settings=(settings.announce_to_all_tiers=1 settings.announce_to_all_trackers=1)
if ((deadline_mode)); then
  start_announce_recorder "$E2E_DIR/held-events.txt" event --hold-stopped
  trackers+=("$ANNOUNCE_URL")
  settings+=(settings.stop_tracker_timeout=60)
fi
torrent "$E2E_DIR/album.torrent" "${trackers[@]}"
[ "$(torrent_hash "$E2E_DIR/album.torrent")" = "$hash" ] || fail "the torrents differ"
chmod 644 "$E2E_DIR"/*.torrent

# The program as the account, in a folder of its own (where a core file would go).
write_settings "${settings[@]}"
chown -R "$uid:$gid" "$HOME" "$APPDATA" "$XDG_RUNTIME_DIR"
touch "$OPENED" && chown "$uid:$gid" "$OPENED"
cat >"$E2E_DIR/pelmo-as-user" <<EOF
#!/bin/sh
cd "$E2E_DIR" && ulimit -c unlimited
exec setpriv --reuid=$uid --regid=$gid --init-groups -- sh -c 'umask 002; exec "\$@"' sh "$PELMO" "\$@"
EOF
chmod 755 "$E2E_DIR/pelmo-as-user"
PELMO="$E2E_DIR/pelmo-as-user"

in_dialog() {
  api "list=1" | py -c 'import json,sys
sys.exit(0 if any(t[0] == sys.argv[1] for t in json.load(sys.stdin).get("torrentpd", [])) else 1)' "$1"
}
stopped() {
  local bits
  bits=$(bits_of "$hash")
  [ -n "$bits" ] && (((bits & 65) == 0))
}
uploaded() { field_of "$hash" 6; }
uploaded_more_than() {
  local up
  up=$(uploaded) || return 1
  [ -n "$up" ] && ((up > $1))
}

start_pelmo
upload_torrent "$E2E_DIR/album.torrent"
wait_until 30 "the add dialog" in_dialog "$hash"
answer=$(api "action=commit-torrent&hash=$hash&save_path=$(urlencode "$shared")&start=yes")
[[ $answer != *'"code"'* ]] || fail "commit-torrent answered $answer"
wait_until 120 "the check of the files in place" complete_in_list "$hash"

# The peer, aria2c at 100 kB/s: it is still downloading at the stop. (With
# transmission-cli as the peer no connection came about on loopback either way,
# though each had the other's address from the tracker.)
mkdir -p "$E2E_DIR/peer"
start_leecher "$E2E_DIR/peer.torrent" "$E2E_DIR/peer" 100K
wait_until 30 "the peer's announce" tracker_leechers "$hash"

# Stopped and started: the new start's announce brings the peer.
api "action=stop&hash=$hash" >/dev/null
wait_until 30 "the torrent to stop" stopped
api "action=start&hash=$hash" >/dev/null
wait_until 30 "the torrent to run" running "$hash"
before=$(uploaded)
wait_until 120 "the upload to the peer" uploaded_more_than $((${before:-0} + (256 << 10)))
if ((deadline_mode)); then
  wait_until 30 "the program's announce to the holding tracker" grep -q started "$E2E_DIR/held-events.txt"
fi
now=$(uploaded)
wait_until 60 "the upload to go on" uploaded_more_than "$now"
kill -0 "$LEECHER_PID" || fail "the peer ended"

signalled=$(date +%s.%N)
kill -TERM "$PELMO_PID"
rc=0
wait "$PELMO_PID" || rc=$?
ended=$(date +%s.%N)
e2e_forget_pid "$PELMO_PID"
seconds=$(py -c "print('%.1f' % ($ended - $signalled))")
cut=no
grep -q "stop was cut short" "$LOG" && cut=yes
report="exit $rc, ${seconds} s from SIGTERM to exit, engine stop cut short: $cut"
if grep -q 'ERROR: AddressSanitizer\|runtime error:' "$E2E_DIR/pelmo.out"; then
  report+=", sanitizer report"
  rc=1
fi
if ((rc != 0)); then
  export PELMO_E2E_KEEP=1
  report+=" (kept $E2E_DIR)"
fi
echo "$report" >&3
exit $((rc != 0))
