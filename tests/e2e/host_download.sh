#!/usr/bin/env bash
# The host downloads a 64 MiB file from a seeder that is not libtorrent (aria2c),
# found through opentracker on loopback, after picking the .torrent up from its
# auto-load folder. After a restart the torrent is back, complete, and nothing is
# fetched again. After its file was truncated behind the host's back, a restart
# stops the torrent with an error instead of downloading it again.
#   host_download.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"

size=$((64 << 20))
piece=$((256 << 10))
seed_dir="$E2E_DIR/seed"
mkdir -p "$seed_dir"
make_random_file "$seed_dir/payload.bin" "$size"

# The info-hash does not cover the tracker URL: whitelist it, then name the tracker.
hash=$("$E2E_BUILD/tests/make_torrent" "$seed_dir/payload.bin" "$E2E_DIR/payload.torrent" "" "$piece")
start_tracker "$hash"
"$E2E_BUILD/tests/make_torrent" "$seed_dir/payload.bin" "$E2E_DIR/payload.torrent" "$TRACKER_URL" \
  "$piece" >/dev/null
start_seeder "$E2E_DIR/payload.torrent" "$seed_dir"

listed() { read_status "$hash"; }
complete() { read_status "$hash" && [ "$ST_PROGRESS" = 1000000 ] && [[ $ST_STATE == [45] ]]; }
downloaded="$(downloads_dir)/payload.bin"

e2e_log "first run: the torrent arrives through the auto-load folder"
start_driver run1 PELMO_TEST_AUTOLOAD_INTERVAL=1
autoload="$(data_dir)/autoload"
mkdir -p "$autoload"
# Written under another name and renamed, so a scan never sees half a file.
cp "$E2E_DIR/payload.torrent" "$autoload/payload.torrent.part"
mv "$autoload/payload.torrent.part" "$autoload/payload.torrent"
wait_until 30 "the driver to list $hash" listed
wait_until 180 "the download to complete" complete
[ ! -e "$autoload/payload.torrent" ] || fail "the auto-load folder still holds payload.torrent"
cmp "$seed_dir/payload.bin" "$downloaded" || fail "the downloaded file differs from the seeder's"
[ "$ST_DONE" = "$size" ] || fail "done=$ST_DONE after completion, expected $size"
stop_driver

e2e_log "second run: restored from resume.dat, complete, nothing downloaded again"
start_driver run2
wait_until 60 "the restored torrent to be listed" listed
wait_until 60 "the restored torrent to be complete" complete
wait_ticks 3
# From its first line on, the restored torrent is checked from its resume data or
# complete; it never downloads nor checks its files piece by piece.
while read -r line; do
  parse_status "$line" || fail "unreadable status line: $line"
  [[ $ST_STATE == [457] ]] || fail "restored torrent in state $ST_STATE: $line"
  [ "$ST_ERROR" = "-" ] || fail "restored torrent has an error: $line"
done < <(all_status_of "$hash")
cmp "$seed_dir/payload.bin" "$downloaded" || fail "the file changed across the restart"
stop_driver

e2e_log "third run: the file was truncated while the host was down"
truncate -s $((size / 2)) "$downloaded"
start_driver run3
wait_until 60 "the truncated torrent to be listed" listed
stopped() { read_status "$hash" && { [ "$ST_PAUSED" = 1 ] || [ "$ST_ERROR" != "-" ]; }; }
wait_until 60 "the truncated torrent to be stopped with an error" stopped
stopped_at=$(tick_count)
stopped_done=$ST_DONE
# The seeder is still up: give a download the time to start.
wait_ticks 5
kill -0 "$SEEDER_PID" || fail "the seeder is gone"
# Checking may count the intact first half; nothing beyond it may arrive, and
# nothing at all once the torrent has been stopped.
while read -r line; do
  parse_status "$line" || fail "unreadable status line: $line"
  ((ST_DONE <= size / 2)) || fail "the truncated torrent downloads again: $line"
  [ "$ST_STATE" != 3 ] || [ "$ST_PAUSED" = 1 ] || fail "the truncated torrent downloads again: $line"
done < <(all_status_of "$hash")
while read -r line; do
  parse_status "$line"
  ((ST_DONE <= stopped_done)) || fail "done grew from $stopped_done after the stop: $line"
done < <(all_status_of "$hash" "$stopped_at")
read_status "$hash"
[ "$ST_PAUSED" = 1 ] || fail "the truncated torrent is not paused: $(status_of "$hash")"
[[ $ST_ERROR == *"mismatching file size"* ]] ||
  fail "the truncated torrent does not show the size mismatch: $(status_of "$hash")"
actual=$(stat -c %s "$downloaded")
((actual <= size / 2)) || fail "the truncated file grew to $actual bytes"
stop_driver
echo "PASS"
