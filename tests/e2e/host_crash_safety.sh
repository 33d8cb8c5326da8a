#!/usr/bin/env bash
# The host is killed with SIGKILL late in a download (a crash or a power cut). Its
# files stay sound: "resume.dat" passes SQLite's integrity check and still holds the
# torrent, "settings.dat" is still one bencoded dictionary. The crash costs no more
# than the interval of the requests to modified torrents (shortened here): the kill
# comes once the row holds the progress seen at 85 %, and the restarted host, with
# the seeder gone, has at least that much. With the seeder back it completes.
#   host_crash_safety.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"

size=$((32 << 20))
piece=$((256 << 10))
seed_dir="$E2E_DIR/seed"
mkdir -p "$seed_dir"
make_random_file "$seed_dir/payload.bin" "$size"

hash=$("$E2E_BUILD/tests/make_torrent" "$seed_dir/payload.bin" "$E2E_DIR/payload.torrent" "" "$piece")
start_tracker "$hash"
"$E2E_BUILD/tests/make_torrent" "$seed_dir/payload.bin" "$E2E_DIR/payload.torrent" "$TRACKER_URL" \
  "$piece" >/dev/null
# About twenty seconds for the whole file, so the kill lands well inside the download.
start_seeder "$E2E_DIR/payload.torrent" "$seed_dir" --max-upload-limit=1600K

listed() { read_status "$hash"; }
complete() { read_status "$hash" && [ "$ST_PROGRESS" = 1000000 ] && [[ $ST_STATE == [45] ]]; }
late() { read_status "$hash" && ((ST_PROGRESS >= 850000)); }
# loaded: listed and past checking its resume data.
loaded() { read_status "$hash" && [[ $ST_STATE != [127] ]]; }
resume_db="$(data_dir)/resume.dat"
settings_file="$(data_dir)/settings.dat"

# stored_ppm: the progress the torrent's row holds, in parts per million of its pieces.
stored_ppm() {
  sqlite3 "$resume_db" "SELECT hex(RESUME) FROM TORRENTS WHERE INFOHASH = '$hash'" |
    py "$E2E_LIB_DIR/bencode.py" have-ppm
}
row_reached() { (($(stored_ppm) >= $1)); }

check_files_sound() {
  local integrity rows
  integrity=$(sqlite3 "$resume_db" "PRAGMA integrity_check") ||
    fail "sqlite3 cannot read resume.dat"
  [ "$integrity" = ok ] || fail "resume.dat fails the integrity check: $integrity"
  rows=$(sqlite3 "$resume_db" "SELECT count(*) FROM TORRENTS WHERE INFOHASH = '$hash'")
  [ "$rows" = 1 ] || fail "resume.dat holds $rows rows for $hash"
  [ -f "$settings_file" ] || fail "settings.dat is missing"
  bencoded_dict_ok "$settings_file" || fail "settings.dat is not a bencoded dictionary"
}

e2e_log "first run: killed late in the download"
start_driver run1 PELMO_TEST_AUTOLOAD_INTERVAL=1 PELMO_TEST_RESUME_INTERVAL=1
autoload="$(data_dir)/autoload"
mkdir -p "$autoload"
cp "$E2E_DIR/payload.torrent" "$autoload/payload.torrent.part"
mv "$autoload/payload.torrent.part" "$autoload/payload.torrent"
wait_until 30 "the driver to list $hash" listed
wait_until 120 "the download to pass 85 %" late
read_status "$hash"
seen=$ST_PROGRESS
# Progress is saved in whole pieces; the tick may count a piece not yet checked.
wait_until 30 "the row to hold the progress seen at $seen ppm" row_reached $((seen - 20000))
stored=$(stored_ppm)
kill_driver
e2e_log "killed with $stored ppm stored, $seen ppm seen before"
check_files_sound

e2e_log "second run without the seeder: the stored progress is there"
e2e_stop_pid "$SEEDER_PID" 5
e2e_forget_pid "$SEEDER_PID"
start_driver run2
wait_until 60 "the torrent to be loaded after the crash" loaded
read_status "$hash"
((ST_PROGRESS >= stored)) || fail "restored at $ST_PROGRESS ppm, but $stored ppm were stored"
stop_driver

e2e_log "third run with the seeder: the download completes"
start_seeder "$E2E_DIR/payload.torrent" "$seed_dir"
start_driver run3
wait_until 60 "the torrent to be listed after the crash" listed
wait_until 120 "the download to complete after the crash" complete
cmp "$seed_dir/payload.bin" "$(downloads_dir)/payload.bin" || fail "the downloaded file differs from the seeder's"
stop_driver
check_files_sound
echo "PASS"
