#!/usr/bin/env bash
# A seeder that comes after the add reaches the program. A torrent is uploaded
# (add dialog off) while no seeder runs; the program's announce finds only itself
# at opentracker. aria2c, started afterwards, learns the program's address from the
# tracker and connects: the program must take it, and the whole file arrives long
# before the program's next announce (the tracker's interval is half an hour). The
# same for a torrent added before a restart, whose seeder comes after the restart.
# The program runs with its own engine settings, listening on 127.0.0.1.
#   late_seeder.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init

size=$((2 << 20))
piece=$((64 << 10))
mkdir -p "$E2E_DIR/seed"
# new_torrent <name>: a random file in seed/ and its .torrent naming no tracker;
# prints the info-hash.
new_torrent() {
  make_random_file "$E2E_DIR/seed/$1.bin" "$size"
  "$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/$1.bin" "$E2E_DIR/$1.torrent" "" "$piece"
}
first=$(new_torrent first)
second=$(new_torrent second)
# The info-hash does not cover the tracker URL: whitelist them, then name the tracker.
start_tracker "$first" "$second"
for name in first second; do
  "$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/$name.bin" "$E2E_DIR/$name.torrent" \
    "$TRACKER_URL" "$piece" >/dev/null
done
complete() { complete_in_list "$1"; }
same_file() { cmp "$E2E_DIR/seed/$1.bin" "$(downloads_dir)/$1.bin" || fail "$1.bin differs from the seeder's"; }

write_settings gui.show_add_torrent_dialog=0
start_pelmo

e2e_log "an upload with no seeder, then the seeder"
upload_torrent "$E2E_DIR/first.torrent"
wait_until 30 "the upload to be listed" listed "$first"
# The tracker has the program as the torrent's only peer, and named it to itself.
wait_until 60 "the program's announce of the upload" tracker_leechers "$first"
start_seeder "$E2E_DIR/first.torrent" "$E2E_DIR/seed"
wait_until 120 "the upload to download from the later seeder" complete "$first"
same_file first

e2e_log "an upload, a restart, then the seeder"
upload_torrent "$E2E_DIR/second.torrent"
wait_until 30 "the second upload to be listed" listed "$second"
wait_until 60 "the program's announce of the second upload" tracker_leechers "$second"
stop_pelmo
start_pelmo
wait_until 60 "the second upload to be restored" listed "$second"
# Its tracker names the program to itself again at the restart's announce; the
# stop's announce took it off the tracker's list.
wait_until 60 "the restored upload's announce" tracker_leechers "$second"
start_seeder "$E2E_DIR/second.torrent" "$E2E_DIR/seed"
wait_until 120 "the restored upload to download from the later seeder" complete "$second"
same_file second
stop_pelmo
echo "PASS"
