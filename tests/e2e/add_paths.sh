#!/usr/bin/env bash
# Every way a torrent enters the program leaves it restorable from the moment the
# adder has answered. Each add path (upload started, stopped and queued, a .torrent
# by URL from a local web server, a magnet link, the auto-load folder, a created
# torrent without "start") is followed by a kill -9 right after its answer, and the
# restart must list it again in the state it was added in. Then all of them once
# more in a fresh data folder, ended by SIGTERM.
#   add_paths.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init

urlencode() { py -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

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
wait_until 20 "the web server" grep -q 'port [0-9]' "$E2E_DIR/web.log"
WEB_PORT=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$E2E_DIR/web.log" | head -n 1)

set_setting() { api "action=setsetting&s=$1&v=$(urlencode "$2")" >/dev/null; }

# add_file <name>: uploads files/<name>.torrent as the web UI does.
add_file() {
  curl -fsS -b "$COOKIES" -o /dev/null -F "torrent_file=@$E2E_DIR/files/$1.torrent;type=application/x-bittorrent" \
    "$BASE/gui/?action=add-file&token=$TOKEN&localauth=$LOCALAUTH" || fail "add-file of $1 failed"
}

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
echo "PASS"
