#!/usr/bin/env bash
# Power cuts, emulated: the data folder and the downloads folder lie on an ext4 file
# system in an image file; the program is killed with SIGKILL and the image copied
# at once, as the disk holds it then (what only the page cache held is lost), and
# the program starts again on the copy. What was answered before the cut holds:
# - a download whose progress was stored, then made durable by an add's commit,
#   completes into the torrent's exact bytes (no piece is claimed that the disk
#   does not hold);
# - a stop, a "/store/" value, a recheck that found a damaged piece, a finished
#   move to another disk (its old copy stays gone), a removal with the files (they stay gone)
#   and a created torrent file, each cut right after it;
# - torrents added in a burst survive their log being deleted while the program is
#   stopped, and the start says that the log is missing;
# - a lost log is told by a notice also when the first start after it is cut at
#   its check of the log, and only once; so is a log whose frames are overwritten.
# Needs root and loop devices; elsewhere it says so and passes.
#   power_cut.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"

image="$E2E_DIR/disk.img"
disk="$E2E_DIR/disk"
# A second disk, for a move from one file system to another: a copy, then deletes.
image2="$E2E_DIR/disk2.img"
disk2="$E2E_DIR/disk2"
mkdir -p "$disk" "$disk2"
truncate -s 256M "$image"
truncate -s 128M "$image2"
if ! command -v mkfs.ext4 >/dev/null 2>&1 || ! mkfs.ext4 -q -F "$image" >/dev/null 2>&1 ||
  ! mkfs.ext4 -q -F "$image2" >/dev/null 2>&1 || ! mount -o loop "$image" "$disk" 2>/dev/null; then
  echo "SKIP: an ext4 image cannot be loop-mounted here (needs root, loop devices and" \
    "mkfs.ext4); the power cut is not emulated"
  exit 0
fi
E2E_MOUNTS+=("$disk")
mount -o loop "$image2" "$disk2" || fail "the second image does not mount"
E2E_MOUNTS+=("$disk2")
export HOME="$disk/home" APPDATA="$disk/appdata"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Downloads" "$APPDATA"
pelmo_init
write_settings gui.show_add_torrent_dialog=0
sync -f "$disk"

# power_cut: SIGKILL, and both file systems go back to what their disks hold.
cuts=0
power_cut() {
  kill_pelmo
  cp --sparse=always "$image" "$image.cut"
  cp --sparse=always "$image2" "$image2.cut"
  # What the program logged up to the cut, which the cut takes from its log.
  cuts=$((cuts + 1))
  cp "$LOG" "$E2E_DIR/pelmo-before-cut-$cuts.log"
  umount -l "$disk" "$disk2"
  mv -f "$image.cut" "$image"
  mv -f "$image2.cut" "$image2"
  mount -o loop "$image" "$disk" || fail "the image after the cut does not mount"
  mount -o loop "$image2" "$disk2" || fail "the second image after the cut does not mount"
  e2e_log "power cut"
}

resume_db="$(data_dir)/resume.dat"
store_url() { echo "$BASE/store/e2e/$1?token=$TOKEN&localauth=$LOCALAUTH"; }
# stored_ppm <info-hash>: the progress its row claims, in parts per million.
stored_ppm() {
  sqlite3 "$resume_db" "SELECT hex(RESUME) FROM TORRENTS WHERE INFOHASH = '$1'" |
    py "$E2E_LIB_DIR/bencode.py" have-ppm
}
row_reached() { (($(stored_ppm "$1") >= $2)); }
# add_small <name>: a small complete torrent of two pieces, <name>.bin in the
# downloads folder; prints its hash. The file is on the disk before the add, as a
# user's own file is: a cut must take only what the program had not yet written
# (an unsynced copy lost by the cut comes back as a torrent stopped for missing
# files, rightly).
add_small() {
  local name=$1 hash
  make_random_file "$E2E_DIR/$name.bin" 32768
  cp "$E2E_DIR/$name.bin" "$(downloads_dir)/$name.bin"
  sync "$(downloads_dir)/$name.bin"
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
other=$(add_small other)
claimed=$(stored_ppm "$hash")
power_cut
start_pelmo
wait_until 60 "the torrent to be listed after the cut" listed "$hash"
listed "$other" || fail "the add answered before the cut is not listed"
e2e_log "its row claimed $claimed ppm before the cut, $(stored_ppm "$hash") after"
wait_until 120 "the download to complete after the cut" complete_in_list "$hash"
cmp "$E2E_DIR/seed/payload.bin" "$payload" ||
  fail "the completed download differs from the torrent: pieces were claimed that the disk did not hold"

e2e_log "a stop and a /store/ value, then the cut"
api "action=stop&hash=$hash" >/dev/null
curl -fsS -b "$COOKIES" -X PUT --data-binary "teal" "$(store_url color)" >/dev/null
power_cut
start_pelmo
WANTS[$hash]=stopped
WANTS[$other]=started
check_wants
[ "$(curl -fsS -b "$COOKIES" "$(store_url color)")" = teal ] ||
  fail "the /store/ value put before the cut is gone"

e2e_log "a recheck that finds a damaged piece, then the cut"
rechecked=$(add_small rechecked)
WANTS[$rechecked]=started
wait_until 30 "the row to claim the whole torrent" row_reached "$rechecked" 1000000
# Its second piece of two.
head -c 16384 /dev/urandom |
  dd of="$(downloads_dir)/rechecked.bin" bs=16384 seek=1 conv=notrunc,fsync status=none
api "action=recheck&hash=$rechecked" >/dev/null
half_listed() { [ "$(field_of "$rechecked" 4)" = 500 ]; }
wait_until 60 "the recheck to find the damaged piece" half_listed
power_cut
start_pelmo
check_wants
(($(stored_ppm "$rechecked") < 1000000)) ||
  fail "the rechecked torrent came back claiming the piece its recheck found damaged"
[ "$(field_of "$rechecked" 4)" != 1000 ] || fail "the rechecked torrent came back complete"

e2e_log "a finished move to another disk, then the cut"
moved="$disk2/moved"
mkdir -p "$moved"
sync -f "$disk2"
api "action=commit-torrent&hash=$hash&save_path=$(urlencode "$moved")&start=yes" >/dev/null
WANTS[$hash]=started
# Finished once the row names the new folder alone.
move_stored() {
  [ -f "$moved/payload.bin" ] && [ ! -e "$payload" ] &&
    [ "$(sqlite3 "$resume_db" "SELECT MOVE_PATH IS NULL FROM TORRENTS WHERE INFOHASH = '$hash'")" = 1 ]
}
wait_until 60 "the move to finish" move_stored
power_cut
start_pelmo
check_wants
where=$(field_of "$hash" 26)
[ "${where%/}" = "$moved" ] || fail "the moved torrent is listed at $where, not at $moved"
wait_until 60 "the moved torrent to be complete" complete_in_list "$hash"
cmp "$E2E_DIR/seed/payload.bin" "$moved/payload.bin" || fail "the moved file differs from the torrent"
# The cut may take back the deletes in the old folder; the start deletes that copy.
[ ! -e "$payload" ] || fail "a whole copy of the moved torrent is back in the old folder after the cut"

e2e_log "a removal with the files, then the cut"
api "action=removedata&hash=$hash" >/dev/null
unset "WANTS[$hash]"
wait_until 60 "the files to be deleted" test ! -e "$moved/payload.bin"
power_cut
start_pelmo
check_wants
! listed "$hash" || fail "the torrent removed with its files is listed again"
[ ! -e "$moved/payload.bin" ] ||
  fail "the files of the torrent removed with them are back after the cut, the torrent gone"

e2e_log "a torrent created and answered complete, then the cut"
shared="$HOME/shared"
mkdir -p "$shared"
make_random_file "$shared/created.bin" 65536
# The user's own file and folder are on the disk before the program is asked.
sync -f "$disk"
created="$HOME/created.torrent"
answer=$(api "action=create-torrent&torrent=$(urlencode "$created")&files=$(urlencode "$shared/created.bin")&start=1")
[[ "$answer" == *'"completed":true'* ]] || fail "create-torrent did not complete: $answer"
power_cut
start_pelmo
[ -s "$created" ] || fail "the torrent file answered complete before the cut is empty after it"
bencoded_dict_ok "$created" || fail "the torrent file answered complete before the cut is damaged"
created_hash=$(torrent_hash "$created")
WANTS[$created_hash]=started
check_wants
wait_until 60 "the created torrent to seed after the cut" complete_in_list "$created_hash"

e2e_log "a burst of adds, its log deleted while the program is stopped"
burst=()
for ((i = 0; i < 5; i++)); do burst+=("$(add_small "burst$i")"); done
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

notices() { grep -c 'Torrents May Be Lost' "$LOG" || true; }
# told_then_forgotten <count before>: the running start raises the notice, then
# the kept loss is forgotten and a later start says nothing.
told_then_forgotten() {
  local before=$1
  notice_logged() { (($(notices) > before)); }
  wait_until 60 "the notice that torrents may be lost" notice_logged
  wait_until 30 "the kept loss to be forgotten once told" test ! -e "$resume_db-lost"
  stop_pelmo
  before=$(notices)
  start_pelmo
  stop_pelmo
  [ "$(notices)" = "$before" ] || fail "a start after the notice told the loss again"
}

e2e_log "a lost log, and the first start after it cut at its check"
kill_pelmo
rm -f "$resume_db-wal" "$resume_db-shm"
before=$(notices)
missing_lines() { grep -c "write-ahead log of resume file \[$resume_db\] is missing after an unclean stop" "$LOG" || true; }
checked_before=$(missing_lines)
setpriv --pdeathsig KILL -- "$PELMO" /LOGLEVEL debug >>"$E2E_DIR/pelmo.out" 2>&1 &
PELMO_PID=$!
E2E_PIDS+=("$PELMO_PID")
# The cut comes as soon as the check is logged, before the start's notice.
deadline=$((SECONDS + 60))
until (($(missing_lines) > checked_before)); do
  ((SECONDS < deadline)) || fail "the start did not check the resume log"
done
power_cut
# The cut takes what only the page cache held of the log too: counts start anew.
before=$(notices)
if [ -e "$resume_db-lost" ]; then
  start_pelmo
  told_then_forgotten "$before"
else
  # Told before the cut came after all: the notice follows the start's check.
  awk '/is missing after an unclean stop/ { told = 0 } /Torrents May Be Lost/ { told = 1 }
    END { exit !told }' "$LOG" || fail "the cut start neither told the loss nor kept it"
  start_pelmo
  stop_pelmo
  [ "$(notices)" = "$before" ] || fail "a start after the notice told the loss again"
fi

e2e_log "adds, then their log's first frame overwritten"
start_pelmo
for ((i = 0; i < 4; i++)); do add_small "frame$i" >/dev/null; done
kill_pelmo
py - "$resume_db-wal" <<'PY'
import sys
with open(sys.argv[1], "r+b") as log:
    log.seek(32 + 24 + 100)  # inside the page of the first frame
    log.write(b"overwritten")
PY
before=$(notices)
start_pelmo
grep -Eq "write-ahead log of resume file \[$resume_db\] is damaged \(frame 1 of [0-9]+ fails its checksum and committed frames follow it\)" "$LOG" ||
  fail "the start did not say that the resume log's frames were damaged"
told_then_forgotten "$before"
echo "PASS"
