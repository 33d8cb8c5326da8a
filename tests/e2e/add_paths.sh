#!/usr/bin/env bash
# Every way a torrent enters the program leaves it restorable from the moment the
# adder has answered. Each add path (upload started, stopped and queued, a .torrent
# by URL from a local web server, a magnet link, the auto-load folder, a created
# torrent without "start") is followed by a kill -9 right after its answer, and the
# restart must list it again in the state it was added in. Then all of them once
# more in a fresh data folder, ended by SIGTERM. Last, an upload and an auto-load
# of torrents with a tracker, each killed right after its add, download from an
# aria2c seeder after the restart, as does an upload confirmed in the add dialog
# (killed while it waits there, and again right after its confirmation).
# Then 70 adds by URL from a server that never answers, and SIGTERM.
#   add_paths.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init

# new_torrent <name>: a small random file in files/ and its .torrent beside it;
# prints the info-hash.
mkdir -p "$E2E_DIR/files" "$E2E_DIR/web" "$E2E_DIR/autoload"
new_torrent() {
  make_random_file "$E2E_DIR/files/$1.bin" 65536
  "$E2E_BUILD/tests/make_torrent" "$E2E_DIR/files/$1.bin" "$E2E_DIR/files/$1.torrent" "" 16384
}

# A local web server for the add by URL; it prints its port once it listens.
setpriv --pdeathsig KILL -- python3 -u -m http.server --bind 127.0.0.1 --directory "$E2E_DIR/web" 0 \
  >"$E2E_DIR/web.log" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the web server" grep -q 'port [0-9]' "$E2E_DIR/web.log"
WEB_PORT=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$E2E_DIR/web.log" | head -n 1)

set_setting() { api "action=setsetting&s=$1&v=$(urlencode "$2")" >/dev/null; }

# add_file <name>: uploads files/<name>.torrent as the web UI does.
add_file() { upload_torrent "$E2E_DIR/files/$1.torrent"; }

# Each add_<case> <round> adds one torrent and returns once the adder has answered;
# it sets HASH and WANT (started, stopped or queued).
add_file_started() {
  HASH=$(new_torrent "started$1")
  add_file "started$1"
  WANT=started
}
add_file_stopped() {
  HASH=$(new_torrent "stopped$1")
  set_setting torrents_start_stopped 1
  add_file "stopped$1"
  set_setting torrents_start_stopped 0
  WANT=stopped
}
add_file_queued() {
  HASH=$(new_torrent "queued$1")
  set_setting max_active_downloads 0
  add_file "queued$1"
  WANT=queued
}
add_url_torrent() {
  HASH=$(new_torrent "web$1")
  cp "$E2E_DIR/files/web$1.torrent" "$E2E_DIR/web/web$1.torrent"
  api "action=add-url&s=$(urlencode "http://127.0.0.1:$WEB_PORT/web$1.torrent")" >/dev/null
  # The file is fetched after the answer: the add is done once it is listed.
  wait_until 30 "web$1.torrent to be fetched and listed" listed "$HASH"
  WANT=started
}
add_magnet() {
  HASH=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
  api "action=add-url&s=$(urlencode "magnet:?xt=urn:btih:$HASH&dn=link$1")" >/dev/null
  WANT=started
}
add_autoload() {
  HASH=$(new_torrent "auto$1")
  cp "$E2E_DIR/files/auto$1.torrent" "$E2E_DIR/autoload/auto$1.torrent.part"
  mv "$E2E_DIR/autoload/auto$1.torrent.part" "$E2E_DIR/autoload/auto$1.torrent"
  # Setting the folder scans it at once; the watcher deletes the file once the
  # torrent is added: that is its answer.
  set_setting dir_autoload "$E2E_DIR/autoload"
  wait_until 30 "the auto-load folder to take auto$1.torrent" \
    test ! -e "$E2E_DIR/autoload/auto$1.torrent"
  WANT=started
}
add_created() {
  mkdir -p "$E2E_DIR/created$1"
  make_random_file "$E2E_DIR/created$1/made.bin" 65536
  local answer
  answer=$(api "action=create-torrent&files=$(urlencode "$E2E_DIR/created$1/made.bin")&torrent=$(urlencode "$E2E_DIR/created$1/made.torrent")")
  [[ $answer == *'"completed":true'* ]] || fail "create-torrent answered $answer"
  HASH=$(torrent_hash "$E2E_DIR/created$1/made.torrent")
  WANT=stopped
}
CASES=(add_file_started add_file_stopped add_file_queued add_url_torrent add_magnet add_autoload
  add_created)

# in_state <info-hash> <started|stopped|queued>: listed, and stopped means neither
# running nor queued; started and queued torrents stay under the queue's control.
write_settings gui.show_add_torrent_dialog=0
e2e_log "each add path, killed with -9 right after its answer"
start_pelmo
for add in "${CASES[@]}"; do
  "$add" 1
  kill_pelmo
  WANTS[$HASH]=$WANT
  e2e_log "$add: killed after the answer"
  start_pelmo
  check_wants
done
stop_pelmo

e2e_log "each add path once more in a fresh data folder, ended by SIGTERM"
rm -rf "$(data_dir)"
mkdir -p "$(data_dir)"
write_settings gui.show_add_torrent_dialog=0
WANTS=()
start_pelmo
for add in "${CASES[@]}"; do
  "$add" 2
  WANTS[$HASH]=$WANT
done
stop_pelmo
start_pelmo
check_wants
((${#WANTS[@]} == ${#CASES[@]})) || fail "expected ${#CASES[@]} torrents, have ${#WANTS[@]}"
stop_pelmo

# The same kind of torrent by upload and by the auto-load folder, each killed right
# after its add: after the restart both still know their tracker and download from
# a seeder that is not libtorrent (aria2c).
e2e_log "an upload and an auto-load, killed after the add, download from aria2c"
mkdir -p "$E2E_DIR/seed"
for name in uploaded autoloaded committed; do
  make_random_file "$E2E_DIR/seed/$name.bin" $((4 << 20))
done
seed_torrent() {
  "$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/$1.bin" "$E2E_DIR/seed/$1.torrent" "${TRACKER_URL:-}" 65536
}
UP_HASH=$(seed_torrent uploaded)
AUTO_HASH=$(seed_torrent autoloaded)
COMMIT_HASH=$(seed_torrent committed)
# The info-hash does not cover the tracker URL: whitelist first, then name the tracker.
start_tracker "$UP_HASH" "$AUTO_HASH" "$COMMIT_HASH"
for name in uploaded autoloaded committed; do seed_torrent "$name" >/dev/null; done
start_seeder "$E2E_DIR/seed/uploaded.torrent" "$E2E_DIR/seed" "$E2E_DIR/seed/autoloaded.torrent" \
  "$E2E_DIR/seed/committed.torrent"
wait_until 30 "the seeder's other announces" tracker_seeds "$AUTO_HASH"
wait_until 30 "the seeder's other announces" tracker_seeds "$COMMIT_HASH"

# A fresh data folder: the rounds above left the queue without room.
rm -rf "$(data_dir)"
mkdir -p "$(data_dir)"
write_settings gui.show_add_torrent_dialog=0
start_pelmo
upload_torrent "$E2E_DIR/seed/uploaded.torrent"
kill_pelmo
start_pelmo
wait_until 120 "the uploaded torrent to download" complete_in_list "$UP_HASH"
cp "$E2E_DIR/seed/autoloaded.torrent" "$E2E_DIR/autoload/autoloaded.torrent.part"
mv "$E2E_DIR/autoload/autoloaded.torrent.part" "$E2E_DIR/autoload/autoloaded.torrent"
set_setting dir_autoload "$E2E_DIR/autoload"
wait_until 30 "the auto-load folder to take autoloaded.torrent" \
  test ! -e "$E2E_DIR/autoload/autoloaded.torrent"
kill_pelmo
start_pelmo
wait_until 120 "the auto-loaded torrent to download" complete_in_list "$AUTO_HASH"
# As a new user adds: the upload waits in the add dialog (upload mode, where the
# tracker's seed is of no use), and the dialog's confirmation starts it. Killed
# while it waits, it waits there again; killed right after the confirmation, it
# comes back confirmed and downloads into the chosen folder.
in_dialog() {
  api "list=1" | py -c 'import json,sys
sys.exit(0 if any(t[0] == sys.argv[1] for t in json.load(sys.stdin).get("torrentpd", [])) else 1)' "$1"
}
set_setting gui.show_add_torrent_dialog 1
upload_torrent "$E2E_DIR/seed/committed.torrent"
kill_pelmo
start_pelmo
wait_until 30 "the upload to wait in the add dialog after the crash" in_dialog "$COMMIT_HASH"
mkdir -p "$E2E_DIR/chosen"
answer=$(api "action=commit-torrent&hash=$COMMIT_HASH&save_path=$(urlencode "$E2E_DIR/chosen")&start=yes")
[[ $answer != *'"messages"'*'"code"'* ]] || fail "commit-torrent answered $answer"
kill_pelmo
start_pelmo
wait_until 120 "the committed torrent to download" complete_in_list "$COMMIT_HASH"
! in_dialog "$COMMIT_HASH" || fail "the committed torrent waits in the add dialog again"
cmp "$E2E_DIR/seed/committed.bin" "$E2E_DIR/chosen/committed.bin" ||
  fail "committed.bin in the chosen folder differs from the seeder's"
for name in uploaded autoloaded; do
  cmp "$E2E_DIR/seed/$name.bin" "$(downloads_dir)/$name.bin" || fail "$name.bin differs from the seeder's"
done

# Adds by URL are fetched in the background: 70 of them from a server that takes
# the connections and never answers hold no request, and SIGTERM ends the fetches.
e2e_log "70 adds by URL from a server that never answers"
setpriv --pdeathsig KILL -- /usr/bin/python3 -u -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(256)
print(s.getsockname()[1])
held = []
while True:
    held.append(s.accept()[0])' >"$E2E_DIR/silent.port" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the silent server" test -s "$E2E_DIR/silent.port"
SILENT="http://127.0.0.1:$(head -n 1 "$E2E_DIR/silent.port")"
adders=()
for ((i = 0; i < 70; i++)); do
  curl -fsS -m 30 -b "$COOKIES" -o /dev/null \
    "$BASE/gui/?action=add-url&s=$(urlencode "$SILENT/t$i.torrent")&token=$TOKEN&localauth=$LOCALAUTH" &
  adders+=("$!")
done
for pid in "${adders[@]}"; do wait "$pid" || fail "an add-url was not answered"; done
curl -fsS -m 30 -b "$COOKIES" -o /dev/null "$BASE/gui/?list=1&token=$TOKEN&localauth=$LOCALAUTH" ||
  fail "the list was not answered while the fetches ran"
terminate_and_wait "$PELMO_PID" pelmo 15
echo "PASS"
