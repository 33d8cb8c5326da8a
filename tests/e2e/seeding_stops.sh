#!/usr/bin/env bash
# A stop while the program seeds to peers ends it clean, every time: the program
# downloads a file from aria2c, then seeds it to a slow aria2c downloader, and is
# stopped (SIGTERM, then SIGINT, in turn) while that peer still takes pieces from
# it, in several rounds. Each stop must exit with status 0 (an abort, a sanitizer's
# report or a crash after the program's last line fails the round), and the next
# start takes up the seeding again.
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

# The downloader: aria2c at a crawl, so that it still takes pieces at every stop.
# Only the program seeds it once the first seeder is gone.
LEECHER_PID=""
leecher_start() {
  rm -f "$E2E_DIR/leecher-detail.log"
  setpriv --pdeathsig KILL -- aria2c --no-conf \
    --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --disable-ipv6=true --seed-ratio=0.0 --file-allocation=none --allow-overwrite=true \
    --max-download-limit=64K --bt-tracker-interval=5 \
    --dir="$E2E_DIR/leech" --listen-port="${PORTS[0]}" --bt-external-ip=127.0.0.1 \
    --summary-interval=0 --show-console-readout=false --console-log-level=warn \
    --log="$E2E_DIR/leecher-detail.log" --log-level=info \
    "$E2E_DIR/shared.torrent" >"$E2E_DIR/leecher.log" 2>&1 &
  STARTED_PID=$!
}
leecher_listening() {
  grep -qs "IPv4 BitTorrent: listening on TCP port ${PORTS[0]}\$" "$E2E_DIR/leecher-detail.log"
}
leecher_refused() {
  grep -qs "IPv4 BitTorrent: failed to bind TCP port ${PORTS[0]}\$" "$E2E_DIR/leecher-detail.log"
}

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

start_on_free_ports "the downloader" 5 leecher_start leecher_listening leecher_refused
LEECHER_PID=$STARTED_PID
for ((round = 1; round <= rounds; round++)); do
  ((round % 2 == 1)) && signal=TERM || signal=INT
  before=$(field_of "$hash" 6)
  wait_until 120 "round $round: the program seeding to the downloader" uploaded_more_than "${before:-0}"
  kill -0 "$LEECHER_PID" || fail "the downloader ended"
  e2e_log "round $round: SIG$signal while seeding"
  stop_pelmo "$signal"
  ! grep -q 'ERROR: AddressSanitizer\|WARNING: ThreadSanitizer\|runtime error:' "$E2E_DIR/pelmo.out" ||
    fail "round $round: a sanitizer report at the stop: $(grep -m1 -A20 'Sanitizer\|runtime error' "$E2E_DIR/pelmo.out")"
  (($(grep -c "exiting application with code 0" "$LOG") == round)) ||
    fail "round $round: no orderly end in the log"
  ((round == rounds)) || start_pelmo
done
echo "PASS"
