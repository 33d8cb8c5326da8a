#!/usr/bin/env bash
# A stop while the program seeds to peers ends it clean, every time: the program
# downloads a file from aria2c, then seeds it to a slow aria2c downloader, and is
# stopped (SIGTERM, then SIGINT, in turn) while that peer still takes pieces from
# it, in several rounds. Each stop must exit with status 0 (an abort, a sanitizer's
# report or a crash after the program's last line fails the round), and the next
# start takes up the seeding again. In the last round a tracker of another torrent
# never answers its "stopped" announce, and the engine would wait for it longer than
# its stop may take: the stop is cut short at its deadline, the log says so, and the
# program still exits with status 0.
#   seeding_stops.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init

rounds=4
size=$((16 << 20))
piece=$((64 << 10))
mkdir -p "$E2E_DIR/seed" "$E2E_DIR/leech"
make_random_file "$E2E_DIR/seed/shared.bin" "$size"
hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/shared.bin" "$E2E_DIR/shared.torrent" "" "$piece")
start_tracker "$hash"
"$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/shared.bin" "$E2E_DIR/shared.torrent" \
  "$TRACKER_URL" "$piece" >/dev/null

complete() { complete_in_list "$1"; }
# uploaded_more_than <bytes>: the program's upload total of the torrent passed it.
uploaded_more_than() {
  local up
  up=$(field_of "$hash" 6) || return 1
  [ -n "$up" ] && ((up > $1))
}

write_settings gui.show_add_torrent_dialog=0
start_pelmo
upload_torrent "$E2E_DIR/shared.torrent"
wait_until 30 "the torrent to be listed" listed "$hash"
wait_until 60 "the program's announce" tracker_leechers "$hash"
start_seeder "$E2E_DIR/shared.torrent" "$E2E_DIR/seed"
wait_until 180 "the download from the seeder" complete "$hash"
cmp "$E2E_DIR/seed/shared.bin" "$(downloads_dir)/shared.bin" || fail "the download differs"
e2e_stop_pid "$SEEDER_PID" 10
e2e_forget_pid "$SEEDER_PID"

# The downloader, at a crawl, so that it still takes pieces at every stop. Only the
# program seeds it once the first seeder is gone.
start_leecher "$E2E_DIR/shared.torrent" "$E2E_DIR/leech" 64K
# The last round's torrent, whose tracker holds the "stopped" announce; the engine
# would wait a minute for it.
start_announce_recorder "$E2E_DIR/held-events.txt" event --hold-stopped
make_random_file "$E2E_DIR/held.bin" $((1 << 20))
"$E2E_BUILD/tests/make_torrent" "$E2E_DIR/held.bin" "$E2E_DIR/held.torrent" "$ANNOUNCE_URL" \
  "$piece" >/dev/null

for ((round = 1; round <= rounds; round++)); do
  ((round % 2 == 1)) && signal=TERM || signal=INT
  if ((round == rounds)); then
    upload_torrent "$E2E_DIR/held.torrent"
    wait_until 30 "the announce to the holding tracker" grep -q '^started$' "$E2E_DIR/held-events.txt"
  fi
  before=$(field_of "$hash" 6)
  wait_until 120 "round $round: the program seeding to the downloader" uploaded_more_than "${before:-0}"
  kill -0 "$LEECHER_PID" || fail "the downloader ended"
  e2e_log "round $round: SIG$signal while seeding"
  stop_pelmo "$signal"
  ! grep -q 'ERROR: AddressSanitizer\|WARNING: ThreadSanitizer\|runtime error:' "$E2E_DIR/pelmo.out" ||
    fail "round $round: a sanitizer report at the stop: $(grep -m1 -A20 'Sanitizer\|runtime error' "$E2E_DIR/pelmo.out")"
  (($(grep -c "exiting application with code 0" "$LOG") == round)) ||
    fail "round $round: no orderly end in the log"
  ((round == rounds)) && break
  if ((round == rounds - 1)); then
    write_settings gui.show_add_torrent_dialog=0 settings.stop_tracker_timeout=60
  fi
  start_pelmo
done
grep -q '^stopped$' "$E2E_DIR/held-events.txt" || fail "no stopped announce reached the holding tracker"
grep -q "\[warning\] the engine's stop was cut short after " "$LOG" ||
  fail "the stop cut short at its deadline was not logged"
echo "PASS"
