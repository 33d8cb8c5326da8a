#!/usr/bin/env bash
# The host is killed with SIGKILL in the middle of a download (a crash or a power
# cut). Its files stay sound: "resume.dat" passes SQLite's integrity check and still
# holds the torrent, "settings.dat" is still one bencoded dictionary. The restarted
# host lists the torrent again and completes the download from the same seeder.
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
# About ten seconds for the whole file, so the kill lands well inside the download.
start_seeder "$E2E_DIR/payload.torrent" "$seed_dir" --max-upload-limit=3M

listed() { read_status "$hash"; }
complete() { read_status "$hash" && [ "$ST_PROGRESS" = 1000000 ] && [[ $ST_STATE == [45] ]]; }
under_way() { read_status "$hash" && ((ST_PROGRESS >= 200000)); }
resume_db="$(data_dir)/resume.dat"
settings_file="$(data_dir)/settings.dat"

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

e2e_log "first run: killed in the middle of the download"
start_driver run1 PELMO_TEST_AUTOLOAD_INTERVAL=1
autoload="$(data_dir)/autoload"
mkdir -p "$autoload"
cp "$E2E_DIR/payload.torrent" "$autoload/payload.torrent.part"
mv "$autoload/payload.torrent.part" "$autoload/payload.torrent"
wait_until 30 "the driver to list $hash" listed
wait_until 120 "the download to pass 20 %" under_way
read_status "$hash"
((ST_PROGRESS <= 800000)) || fail "the download ran past 80 % before the kill: $(status_of "$hash")"
kill_driver
e2e_log "killed at progress $ST_PROGRESS ppm"
check_files_sound

e2e_log "second run: the torrent is back and completes"
start_driver run2
wait_until 60 "the torrent to be listed after the crash" listed
wait_until 120 "the download to complete after the crash" complete
cmp "$seed_dir/payload.bin" "$(downloads_dir)/payload.bin" || fail "the downloaded file differs from the seeder's"
stop_driver
check_files_sound
echo "PASS"
