#!/usr/bin/env bash
# Power cuts, emulated: the data folder and the downloads folder lie on an ext4 file
# system in an image file; the program is killed with SIGKILL and the image copied
# at once, as the disk holds it then (what only the page cache held is lost), and
# the program starts again on the copy. What was answered before the cut holds:
# - a download whose progress was stored, then made durable by an add's commit,
#   completes into the torrent's exact bytes (no piece is claimed that the disk
#   does not hold);
# - torrents added in a burst survive their log being deleted while the program is
#   stopped, and the start says that the log is missing.
# Needs root and loop devices; elsewhere it says so and passes.
#   power_cut.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"

image="$E2E_DIR/disk.img"
disk="$E2E_DIR/disk"
mkdir -p "$disk"
truncate -s 256M "$image"
if ! command -v mkfs.ext4 >/dev/null 2>&1 || ! mkfs.ext4 -q -F "$image" >/dev/null 2>&1 ||
  ! mount -o loop "$image" "$disk" 2>/dev/null; then
  echo "SKIP: an ext4 image cannot be loop-mounted here (needs root, loop devices and" \
    "mkfs.ext4); the power cut is not emulated"
  exit 0
fi
E2E_MOUNTS+=("$disk")
export HOME="$disk/home" APPDATA="$disk/appdata"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Downloads" "$APPDATA"
pelmo_init
write_settings gui.show_add_torrent_dialog=0
sync -f "$disk"

# power_cut: SIGKILL, and the file system goes back to what the disk holds.
cuts=0
power_cut() {
  kill_pelmo
  cp --sparse=always "$image" "$image.cut"
  # What the program logged up to the cut, which the cut takes from its log.
  cuts=$((cuts + 1))
  cp "$LOG" "$E2E_DIR/pelmo-before-cut-$cuts.log"
  umount -l "$disk"
  mv -f "$image.cut" "$image"
  mount -o loop "$image" "$disk" || fail "the image after the cut does not mount"
  e2e_log "power cut"
}

resume_db="$(data_dir)/resume.dat"
# stored_ppm <info-hash>: the progress its row claims, in parts per million.
stored_ppm() {
  sqlite3 "$resume_db" "SELECT hex(RESUME) FROM TORRENTS WHERE INFOHASH = '$1'" |
    py "$E2E_LIB_DIR/bencode.py" have-ppm
}
row_reached() { (($(stored_ppm "$1") >= $2)); }
small=0
# add_small: a small complete torrent of its own in the downloads folder; prints its hash.
add_small() {
  local name="small$small" hash
  small=$((small + 1))
  make_random_file "$E2E_DIR/$name.bin" 32768
  cp "$E2E_DIR/$name.bin" "$(downloads_dir)/$name.bin"
  hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/$name.bin" "$E2E_DIR/$name.torrent" "" 16384)
  upload_torrent "$E2E_DIR/$name.torrent"
  echo "$hash"
}

# A download from a rate-limited seeder: about twenty seconds for the file, so the
# cut comes while its bytes are still young enough to be only in the page cache.
mkdir -p "$E2E_DIR/seed"
make_random_file "$E2E_DIR/seed/payload.bin" $((40 << 20))
hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/payload.bin" "$E2E_DIR/payload.torrent" "" 262144)
start_tracker "$hash"
"$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/payload.bin" "$E2E_DIR/payload.torrent" \
  "$TRACKER_URL" 262144 >/dev/null
start_seeder "$E2E_DIR/payload.torrent" "$E2E_DIR/seed" --max-upload-limit=2M
payload="$(downloads_dir)/payload.bin"

e2e_log "a download, its progress stored and an add committed, then the cut"
start_pelmo
upload_torrent "$E2E_DIR/payload.torrent"
wait_until 60 "the torrent's row to claim a fifth of its pieces" row_reached "$hash" 200000
other=$(add_small)
claimed=$(stored_ppm "$hash")
power_cut
start_pelmo
wait_until 60 "the torrent to be listed after the cut" listed "$hash"
listed "$other" || fail "the add answered before the cut is not listed"
e2e_log "its row claimed $claimed ppm before the cut, $(stored_ppm "$hash") after"
wait_until 120 "the download to complete after the cut" complete_in_list "$hash"
cmp "$E2E_DIR/seed/payload.bin" "$payload" ||
  fail "the completed download differs from the torrent: pieces were claimed that the disk did not hold"

e2e_log "a burst of adds, its log deleted while the program is stopped"
burst=()
for ((i = 0; i < 5; i++)); do burst+=("$(add_small)"); done
# Once the burst ends the rows go into the database file itself.
in_database_file() {
  cp "$resume_db" "$E2E_DIR/main-only.dat"
  [ "$(sqlite3 "$E2E_DIR/main-only.dat" "SELECT count(*) FROM TORRENTS")" -ge $((${#WANTS[@]} + 5)) ]
}
wait_until 30 "the burst's rows to reach the database file" in_database_file
kill_pelmo
rm -f "$resume_db-wal" "$resume_db-shm"
start_pelmo
for h in "${burst[@]}"; do WANTS[$h]=started; done
check_wants
grep -q "write-ahead log of resume file \[$resume_db\] is missing after an unclean stop" "$LOG" ||
  fail "the start did not say that the resume log was missing"
stop_pelmo
echo "PASS"
