#!/usr/bin/env bash
# What the program keeps across its restarts, clean (SIGTERM) and killed (SIGKILL):
# the auto-load folder and its switch set through the web API, with nothing taken
# from the default folder while the switch is off; a torrent discarded from the add
# dialog right before a kill stays gone; an add by URL answered but still being
# fetched at the kill is fetched again and added at the next start.
#   settings_restart.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
write_settings

seed_dir="$E2E_DIR/seed"
mkdir -p "$seed_dir"
for name in auto keep gone late; do
  make_random_file "$seed_dir/$name.bin" $((64 << 10))
  "$E2E_BUILD/tests/make_torrent" "$seed_dir/$name.bin" "$E2E_DIR/$name.torrent" "" 16384 \
    >"$E2E_DIR/$name.hash"
done
hash_of() { cat "$E2E_DIR/$1.hash"; }

# Serves "late.torrent" once the file "answer" exists; until then every request
# waits for it.
served="$E2E_DIR/served"
setpriv --pdeathsig KILL -- python3 - "$E2E_DIR" >"$E2E_DIR/server.log" 2>&1 <<'PY' &
import http.server, os, socketserver, sys, time
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(folder, "requests"), "a") as log:
            log.write(self.path + "\n")
        while not os.path.exists(os.path.join(folder, "answer")):
            time.sleep(0.1)
        body = open(os.path.join(folder, "late.torrent"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "served.tmp"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "served.tmp"), os.path.join(folder, "served"))
server.serve_forever()
PY
E2E_PIDS+=($!)
wait_until 60 "the torrent file server to listen" test -s "$served"
late_url="http://127.0.0.1:$(cat "$served")/late.torrent"

# setting <name>: what getsettings answers for it.
setting() {
  api "action=getsettings" | py -c 'import json,sys
for e in json.load(sys.stdin)["settings"]:
    if e[0] == sys.argv[1]: print(e[2])' "$1"
}
watched="$E2E_DIR/watched"
mkdir -p "$watched"
check_autoload_settings() {
  [ "$(setting dir_autoload)" = "$watched" ] ||
    fail "dir_autoload is '$(setting dir_autoload)' after a restart, not $watched"
  [ "$(setting dir_autoload_flag)" = false ] ||
    fail "dir_autoload_flag is '$(setting dir_autoload_flag)' after a restart, not false"
}

e2e_log "first run: the auto-load folder switched off and moved, two torrents in the add dialog"
start_pelmo
api "action=setsetting&s=dir_autoload_flag&v=0" >/dev/null
api "action=setsetting&s=dir_autoload&v=$watched" >/dev/null
check_autoload_settings
upload_torrent "$E2E_DIR/keep.torrent"
upload_torrent "$E2E_DIR/gone.torrent"
wait_until 30 "both uploads in the add dialog" listed "$(hash_of gone)"
wait_until 30 "both uploads in the add dialog" listed "$(hash_of keep)"
stop_pelmo

# Dropped while the program is stopped: into the default folder below the working
# folder (the data folder) and into the chosen one.
mkdir -p "$(data_dir)/autoload"
cp "$E2E_DIR/auto.torrent" "$(data_dir)/autoload/auto.torrent"
cp "$E2E_DIR/auto.torrent" "$watched/auto.torrent"

e2e_log "second run after a clean stop: the settings hold; an add by URL and a discard, then a kill"
start_pelmo
check_autoload_settings
wait_until 60 "the add dialog's torrents to be restored" listed "$(hash_of gone)"
api "action=add-url&s=$late_url" >/dev/null
wait_until 30 "the add by URL to reach the server" test -s "$E2E_DIR/requests"
api "action=discard-torrent&hash=$(hash_of gone)" >/dev/null
kill_pelmo

touch "$E2E_DIR/answer"
e2e_log "third run after the kill"
start_pelmo
check_autoload_settings
wait_until 60 "the torrent added by URL before the kill" listed "$(hash_of late)"
listed "$(hash_of keep)" || fail "the torrent kept in the add dialog is gone"
! listed "$(hash_of gone)" || fail "the torrent discarded before the kill came back"
# Well past the moment a watcher with its defaults would have scanned.
sleep 3
! listed "$(hash_of auto)" || fail "a torrent was auto-loaded while auto-loading is off"
[ -f "$(data_dir)/autoload/auto.torrent" ] || fail "the default folder's torrent file was taken"
[ -f "$watched/auto.torrent" ] || fail "the chosen folder's torrent file was taken"

e2e_log "switched on again: the chosen folder is scanned"
api "action=setsetting&s=dir_autoload_flag&v=1" >/dev/null
api "action=setsetting&s=dir_autoload&v=$watched" >/dev/null
wait_until 60 "the chosen folder's torrent to be auto-loaded" listed "$(hash_of auto)"
stop_pelmo
echo "PASS"
