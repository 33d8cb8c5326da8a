#!/usr/bin/env bash
# Helpers shared by the end-to-end scripts. A script sources this file and calls
# `e2e_init "$1"` with the build folder; everything it starts through these helpers
# is stopped, and its temporary folder removed, when the script exits for any reason.
#
# Run directly (ctest does, as e2e_lib), it checks that the tools the scripts drive
# are installed and that the helpers themselves work.
#
# Environment: PELMO_E2E_KEEP=1 keeps the temporary folder and its logs.

E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_DIR=""
E2E_BUILD=""
E2E_PIDS=()
DRIVER_PID=""
DRIVER_LOG=""
TRACKER_URL=""
SEEDER_PID=""
E2E_MOUNTS=()

# Debian's interpreter when present: wrappers such as pyenv shims cost a second
# per call, and the waits below call it in a loop.
py() {
  if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else python3 "$@"; fi
}

e2e_log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      fail "missing tool: $tool (scripts/install-deps.sh installs it)"
  done
}

# e2e_init <build folder>
e2e_init() {
  [ -n "${1:-}" ] || fail "usage: $0 <build folder>"
  E2E_BUILD=$(cd "$1" && pwd) || fail "no build folder $1"
  [ -x "$E2E_BUILD/tests/host_driver" ] || fail "$E2E_BUILD/tests/host_driver is not built"
  [ -x "$E2E_BUILD/tests/make_torrent" ] || fail "$E2E_BUILD/tests/make_torrent is not built"
  need_tools opentracker aria2c python3 sqlite3 cmp truncate setpriv timeout
  e2e_folder pelmo-e2e
}

# e2e_folder <name>: the run's temporary folder (E2E_DIR, named after <name>), its
# clean-up at exit, and the environment that keeps the program and its helpers in it.
e2e_folder() {
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || fail "mktemp"
  # The tracker runs as "nobody" inside a sub-folder; it must be able to reach it.
  chmod 755 "$E2E_DIR"
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
  # The driver's data folder, downloads folder (~/Downloads) and the seeder stay
  # inside the temporary folder.
  export HOME="$E2E_DIR/home"
  export XDG_CONFIG_HOME="$HOME/.config"
  unset XDG_DATA_HOME XDG_DOWNLOAD_DIR
  export APPDATA="$E2E_DIR/appdata"
  mkdir -p "$HOME" "$APPDATA"
  export PELMO_ENDPOINTS="$E2E_DIR/endpoints.json"
  write_endpoints
}

# write_endpoints [name=value...]: the outside-endpoints table with every outside
# address empty, then the entries given. Nothing is looked up or reached outside
# 127.0.0.1: a slow name lookup would hold up the program's other connections.
write_endpoints() {
  py - "$PELMO_ENDPOINTS" "$@" <<'PY'
import json, sys
table = dict.fromkeys(["dht_router_maker", "dht_router_sibling", "profile_service",
                       "webui_remote_site", "webui_product_site", "nubel_collector",
                       "analytics_collector", "legacy_check"], "")
table.update(arg.split("=", 1) for arg in sys.argv[2:])
with open(sys.argv[1], "w") as out:
    json.dump(table, out)
PY
}

# The driver's data folder (its working folder).
data_dir() { echo "$APPDATA/Pelmora"; }
# Where torrents are saved by default: the program makes ~/Downloads at start.
downloads_dir() { echo "$HOME/Downloads"; }

e2e_forget_pid() {
  local pid=$1 kept=() p
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  E2E_PIDS=("${kept[@]}")
}

# Stops one process we started: TERM, then KILL after `grace` seconds.
e2e_stop_pid() {
  local pid=$1 grace=${2:-5} i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_dump_logs() {
  local f
  [ -n "$E2E_DIR" ] && [ -d "$E2E_DIR" ] || return 0
  for f in "$E2E_DIR"/*.log "$APPDATA/Pelmora/pelmo.log"; do
    [ -f "$f" ] || continue
    echo "----- last lines of $f -----" >&2
    grep -v "operation status:" "$f" | tail -n 40 >&2
  done
}

e2e_cleanup() {
  local rc=$? i
  trap - EXIT
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do e2e_stop_pid "${E2E_PIDS[i]}" 5; done
  E2E_PIDS=()
  for i in "${E2E_MOUNTS[@]}"; do umount -l "$i" 2>/dev/null || true; done
  E2E_MOUNTS=()
  if [ "$rc" -ne 0 ]; then e2e_dump_logs; fi
  if [ -n "$E2E_DIR" ] && [ -d "$E2E_DIR" ]; then
    if [ -n "${PELMO_E2E_KEEP:-}" ]; then
      echo "kept $E2E_DIR" >&2
    else
      rm -rf "$E2E_DIR"
    fi
  fi
  exit "$rc"
}

# Fails the script when a process we started has died on its own.
e2e_check_alive() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      local what="process $pid"
      [ "$pid" = "$DRIVER_PID" ] && what="the driver"
      [ "$pid" = "$SEEDER_PID" ] && what="the seeder"
      fail "$what (pid $pid) exited unexpectedly"
    fi
  done
}

# free_port [tcp|udp]: a port the kernel just handed out on 127.0.0.1. It is free
# only for the moment: outside programs that cannot bind port 0 themselves are
# started through start_on_free_ports, which tries again when another process took
# the port first.
free_port() {
  py -c '
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "${1:-tcp}"
}

# wait_until <seconds> <description> <command...>: polls the command until it
# succeeds; fails the script at the deadline or when a started process dies.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while ! "$@"; do
    e2e_check_alive
    ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for: $what"
    sleep 0.2
  done
}

# start_on_free_ports <what> <tries> <start> <listening> <refused>: runs `start`
# (a function that reads PORTS, starts one listener in the background and sets
# STARTED_PID) on fresh free ports until `listening` holds; `refused` holds (or the
# process ends) when a port went to another process in the meantime, and then the
# listener is stopped and the next ports are tried. The started process joins the
# processes stopped at exit.
PORTS=()
STARTED_PID=""
start_on_free_ports() {
  local what=$1 tries=$2 start=$3 listening=$4 refused=$5 try deadline
  for ((try = 1; try <= tries; try++)); do
    PORTS=("$(free_port tcp)" "$(free_port udp)")
    "$start"
    deadline=$((SECONDS + 90))
    until "$listening"; do
      if ! kill -0 "$STARTED_PID" 2>/dev/null || "$refused"; then
        e2e_log "$what: ports ${PORTS[*]} taken meanwhile, trying others"
        e2e_stop_pid "$STARTED_PID" 5
        continue 2
      fi
      e2e_check_alive
      ((SECONDS < deadline)) || fail "timed out waiting for $what to listen"
      sleep 0.2
    done
    E2E_PIDS+=("$STARTED_PID")
    return 0
  done
  fail "$what found no free port in $tries tries"
}

# start_tracker <info-hash>...: opentracker on 127.0.0.1 serving only these
# info-hashes; sets TRACKER_URL.
start_tracker() {
  local dir="$E2E_DIR/tracker"
  mkdir -p "$dir"
  printf '%s\n' "$@" >"$dir/whitelist"
  chmod 755 "$dir"
  chmod 644 "$dir/whitelist"
  start_on_free_ports "the tracker" 5 tracker_start tracker_listening false
  TRACKER_URL="http://127.0.0.1:${PORTS[0]}/announce"
}

# Root chroots into the folder, so the whitelist is named relative to it. The
# tracker changes its user, which clears the parent-death signal: `timeout` stays
# between and passes the signal on. It exits when it cannot bind its ports.
tracker_start() {
  local dir="$E2E_DIR/tracker"
  (cd "$dir" && exec setpriv --pdeathsig TERM -- timeout 900 \
    opentracker -i 127.0.0.1 -p "${PORTS[0]}" -P "${PORTS[1]}" -d "$dir" -w whitelist) \
    >>"$E2E_DIR/tracker.log" 2>&1 &
  STARTED_PID=$!
}

# Our tracker answers a full scrape with a bencoded dictionary, which whatever
# else might have taken the port would not.
tracker_listening() {
  py - "http://127.0.0.1:${PORTS[0]}/scrape" <<'PY'
import sys, urllib.request
try:
    body = urllib.request.urlopen(sys.argv[1], timeout=5).read()
except OSError:
    sys.exit(1)
sys.exit(0 if body.startswith(b"d5:files") else 1)
PY
}

# start_seeder <torrent> <folder holding the content> [aria2c options...]: aria2c
# checks the content and seeds it for ever; sets SEEDER_PID.
start_seeder() {
  SEEDER_ARGS=("$@")
  start_on_free_ports "the seeder" 5 seeder_start seeder_listening seeder_refused
  SEEDER_PID=$STARTED_PID
  wait_until 60 "the seeder to check its content" grep -qs 'Verification finished successfully' \
    "$E2E_DIR/seeder-detail.log"
  # The driver's first announce must already find the seeder: the next one
  # would come only after the tracker's interval.
  wait_until 30 "the seeder's announce to reach the tracker" tracker_seeds "$(torrent_hash "$1")"
}

# The parent-death signal ends it with the script, even a killed one (a test
# time-out). Started in this shell, not in a subshell, so that $! is the seeder.
# -V checks the existing file and, with a seed ratio of 0, it seeds for ever.
seeder_start() {
  local torrent=${SEEDER_ARGS[0]} dir=${SEEDER_ARGS[1]}
  rm -f "$E2E_DIR/seeder-detail.log"
  setpriv --pdeathsig KILL -- aria2c --no-conf \
    --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --disable-ipv6=true --seed-ratio=0.0 -V --bt-hash-check-seed=true \
    --file-allocation=none --allow-overwrite=false \
    --dir="$dir" --listen-port="${PORTS[0]}" --bt-external-ip=127.0.0.1 \
    --summary-interval=0 --show-console-readout=false --console-log-level=warn \
    --log="$E2E_DIR/seeder-detail.log" --log-level=info \
    "${SEEDER_ARGS[@]:2}" "$torrent" >"$E2E_DIR/seeder.log" 2>&1 &
  STARTED_PID=$!
}

# aria2c goes on without listening when its port is taken; its log tells.
seeder_listening() {
  grep -qs "IPv4 BitTorrent: listening on TCP port ${PORTS[0]}\$" "$E2E_DIR/seeder-detail.log"
}
seeder_refused() {
  grep -qs "IPv4 BitTorrent: failed to bind TCP port ${PORTS[0]}\$" "$E2E_DIR/seeder-detail.log"
}

# start_leecher <torrent> <folder> <download limit>: aria2c downloads the torrent
# into the folder at that rate (aria2c's units: 64K), so slowly that a seeder is
# still uploading to it long after; sets LEECHER_PID. Started as the seeder is.
LEECHER_ARGS=()
LEECHER_PID=""
start_leecher() {
  LEECHER_ARGS=("$@")
  start_on_free_ports "the downloader" 5 leecher_start leecher_listening leecher_refused
  LEECHER_PID=$STARTED_PID
}
leecher_start() {
  rm -f "$E2E_DIR/leecher-detail.log"
  setpriv --pdeathsig KILL -- aria2c --no-conf \
    --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --disable-ipv6=true --seed-ratio=0.0 --file-allocation=none --allow-overwrite=true \
    --max-download-limit="${LEECHER_ARGS[2]}" --bt-tracker-interval=5 \
    --dir="${LEECHER_ARGS[1]}" --listen-port="${PORTS[0]}" --bt-external-ip=127.0.0.1 \
    --summary-interval=0 --show-console-readout=false --console-log-level=warn \
    --log="$E2E_DIR/leecher-detail.log" --log-level=info \
    "${LEECHER_ARGS[0]}" >"$E2E_DIR/leecher.log" 2>&1 &
  STARTED_PID=$!
}
leecher_listening() {
  grep -qs "IPv4 BitTorrent: listening on TCP port ${PORTS[0]}\$" "$E2E_DIR/leecher-detail.log"
}
leecher_refused() {
  grep -qs "IPv4 BitTorrent: failed to bind TCP port ${PORTS[0]}\$" "$E2E_DIR/leecher-detail.log"
}

# start_announce_recorder <file> event|agent [--hold-stopped]: a tracker on
# 127.0.0.1 that writes each announce's event or user agent to the file (see
# announce_recorder.py); sets ANNOUNCE_URL, its announce URL.
ANNOUNCE_URL=""
start_announce_recorder() {
  local out="$1.out"
  setpriv --pdeathsig KILL -- python3 -u "$E2E_LIB_DIR/announce_recorder.py" "$@" >"$out" 2>&1 &
  E2E_PIDS+=("$!")
  wait_until 60 "the announce recorder" grep -q '^port ' "$out"
  ANNOUNCE_URL="http://127.0.0.1:$(sed -n 's/^port //p' "$out")/announce"
}

# torrent_hash <torrent>: its v1 info-hash in hex.
torrent_hash() { py "$E2E_LIB_DIR/bencode.py" info-hash "$1"; }

# tracker_seeds <info-hash>: true when the tracker counts at least one seed.
tracker_seeds() { tracker_counts "$1" complete; }
# tracker_leechers <info-hash>: true when the tracker counts at least one peer
# that is not a seed.
tracker_leechers() { tracker_counts "$1" incomplete; }
tracker_counts() {
  py - "${TRACKER_URL%/announce}/scrape" "$1" "$2" <<'PY'
import re, sys, urllib.parse, urllib.request
url = sys.argv[1] + "?info_hash=" + urllib.parse.quote(bytes.fromhex(sys.argv[2]))
try:
    body = urllib.request.urlopen(url, timeout=5).read()
except OSError:
    sys.exit(1)
key = sys.argv[3].encode()
m = re.search(b"%d:%si(\\d+)e" % (len(key), key), body)
sys.exit(0 if m and int(m.group(1)) > 0 else 1)
PY
}

# start_driver <name> [VAR=value...]: runs the host driver on the data folder
# $APPDATA/Pelmora with its status lines in $E2E_DIR/<name>.log; waits for its
# first tick. Its web server takes ports the kernel hands out ("http_port <n>" in
# the log): the fixed base port may be held by another program.
start_driver() {
  local name=$1
  shift
  DRIVER_LOG="$E2E_DIR/$name.log"
  setpriv --pdeathsig KILL -- env PELMO_TEST_HTTP_PORT=0 "$@" "$E2E_BUILD/tests/host_driver" \
    >"$DRIVER_LOG" 2>&1 &
  DRIVER_PID=$!
  E2E_PIDS+=("$DRIVER_PID")
  # Start-up under the sanitizers on a small machine takes a few seconds.
  wait_until 60 "the driver's first tick" grep -q '^tick$' "$DRIVER_LOG"
}

# terminate_and_wait <pid> <name> <seconds> [signal]: SIGTERM (or the signal
# given), then the process must exit with status 0 within the time.
terminate_and_wait() {
  local pid=$1 name=$2 signal=${4:-TERM} rc=0
  kill -"$signal" "$pid"
  local deadline=$((SECONDS + $3))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "$name did not exit within $3s of SIG$signal"
    sleep 0.2
  done
  wait "$pid" || rc=$?
  e2e_forget_pid "$pid"
  [ "$rc" -eq 0 ] || fail "$name exited with status $rc after SIG$signal"
}

# stop_driver: SIGTERM, then the driver must shut down in order and exit 0.
stop_driver() {
  terminate_and_wait "$DRIVER_PID" "the driver" 90
  DRIVER_PID=""
  grep -q '^exit 0$' "$DRIVER_LOG" || fail "the driver did not print 'exit 0'"
}

# kill_driver: SIGKILL, as a crash or a power cut would.
kill_driver() {
  local pid=$DRIVER_PID
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  e2e_forget_pid "$pid"
  DRIVER_PID=""
}

# status_of <info-hash>: the torrent's line from the driver's last complete tick
# (empty when that tick did not list it).
status_of() {
  awk -v h="$1" '$1 == "torrent" && $2 == h { cur = $0 } $1 == "tick" { last = cur; cur = "" }
    END { print last }' "$DRIVER_LOG"
}

# all_status_of <info-hash> [tick]: the torrent's lines from the complete ticks of
# the current driver log, or only from those after the given tick count.
all_status_of() {
  awk -v h="$1" -v from="${2:-0}" '$1 == "torrent" && $2 == h { cur = $0 }
    $1 == "tick" { if (++t > from && cur != "") print cur; cur = "" }' "$DRIVER_LOG"
}

# parse_status <line>: sets ST_STATE, ST_PROGRESS, ST_PAUSED, ST_DONE, ST_ERROR.
parse_status() {
  local line=$1
  [ -n "$line" ] || return 1
  ST_STATE=$(sed -n 's/.* state=\([0-9-]*\) .*/\1/p' <<<"$line")
  ST_PROGRESS=$(sed -n 's/.* progress=\([0-9-]*\) .*/\1/p' <<<"$line")
  ST_PAUSED=$(sed -n 's/.* paused=\([01]\) .*/\1/p' <<<"$line")
  ST_DONE=$(sed -n 's/.* done=\([0-9-]*\) .*/\1/p' <<<"$line")
  ST_ERROR=${line#* error=}
  [ -n "$ST_STATE" ] && [ -n "$ST_PROGRESS" ] && [ -n "$ST_PAUSED" ] && [ -n "$ST_DONE" ]
}

# read_status <info-hash>: parse_status of the last complete tick; false when the
# torrent is not listed there.
read_status() { parse_status "$(status_of "$1")"; }

# Current tick count of the driver log.
tick_count() { grep -c '^tick$' "$DRIVER_LOG" || true; }

# wait_ticks <n>: lets the driver print n more ticks.
wait_ticks() {
  local target=$(($(tick_count) + $1))
  ticks_reached() { (($(tick_count) >= target)); }
  wait_until $(($1 * 5 + 30)) "$1 more ticks" ticks_reached
}

# mount_tmpfs <folder> <bytes>: a small file system of its own at the folder (made
# when missing), unmounted when the script exits; false when mounting is refused
# (not root, or no right to mount).
mount_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=755" tmpfs "$1" 2>/dev/null || return 1
  E2E_MOUNTS+=("$1")
}

# make_random_file <path> <bytes>
make_random_file() { head -c "$2" /dev/urandom >"$1"; }

# bencoded_dict_ok <file>: the whole file is one valid bencoded dictionary.
bencoded_dict_ok() { py "$E2E_LIB_DIR/bencode.py" check "$1"; }

# --- the real program ------------------------------------------------------------

PELMO=""
PELMO_PID=""
LOG=""
OPENED=""

# pelmo_init: the program in the temporary data folder. Everything stays inside the
# temporary folder: the single-instance socket, the outside addresses (see
# write_endpoints) and the browser, which only records the URL it is asked to open.
pelmo_init() {
  need_tools curl
  PELMO="$E2E_BUILD/app/pelmo"
  [ -x "$PELMO" ] || fail "$PELMO is not built"
  export XDG_RUNTIME_DIR="$E2E_DIR/run"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  OPENED="$E2E_DIR/opened.txt"
  # The web UI's address (with its launch code) comes as a private page, never
  # on the opener's command line; the stand-in records where the page leads.
  cat >"$E2E_DIR/opener.sh" <<OPENER
#!/bin/sh
case "\$1" in
*localauth*) printf '%s\n' "\$1" >>"$OPENED.leaked" ;;
esac
case "\$1" in
file://*) sed -n 's/.*<a href="\([^"]*\)".*/\1/p' "\${1#file://}" | sed 's/&amp;/\&/g' ;;
*) printf '%s\n' "\$1" ;;
esac >>"$OPENED"
OPENER
  chmod +x "$E2E_DIR/opener.sh"
  export PELMO_OPENER="$E2E_DIR/opener.sh"
  export PELMO_HTTP_BASE_PORT=0
  LOG="$(data_dir)/pelmo.log"
  mkdir -p "$(data_dir)"
}

# write_settings [key=value...]: a fresh "settings.dat" with the engine on loopback;
# "settings.<name>" values go to the engine's part, the others to the store (numbers
# as integers, the rest as texts).
write_settings() {
  rm -f "$(data_dir)/settings.dat" "$(data_dir)/settings.dat.bak"
  py - "$(data_dir)/settings.dat" "$@" <<'PY'
import sys
store, engine = {}, {"listen_interfaces": "127.0.0.1:0"}
for arg in sys.argv[2:]:
    key, value = arg.split("=", 1)
    value = int(value) if value.lstrip("-").isdigit() else value
    if key.startswith("settings."):
        engine[key[len("settings."):]] = value
    else:
        store[key] = value
store["settings"] = engine
def enc(x):
    if isinstance(x, int): return b"i%de" % x
    if isinstance(x, str):
        b = x.encode()
        return b"%d:%s" % (len(b), b)
    return b"d" + b"".join(enc(k) + enc(x[k]) for k in sorted(x)) + b"e"
open(sys.argv[1], "wb").write(enc(store))
PY
}

opened_count() { if [ -f "$OPENED" ]; then wc -l <"$OPENED"; else echo 0; fi; }
opened_more_than() { (($(opened_count) > $1)); }

# run_pelmo <expected exit code> <args...>: a start that must end by itself.
run_pelmo() {
  local want=$1 rc=0
  shift
  timeout 60 "$PELMO" "$@" >"$E2E_DIR/run.out" 2>"$E2E_DIR/run.err" || rc=$?
  [ "$rc" = "$want" ] || fail "pelmo $* exited with $rc, expected $want: $(cat "$E2E_DIR/run.err")"
}

# start_pelmo [args...]: the running instance; waits until it has opened the web UI,
# sets BASE, LOCALAUTH and TOKEN from the URL it opened and redeems its launch code
# at the token page as the browser would (the session cookie goes to COOKIES).
start_pelmo() {
  local before
  before=$(opened_count)
  setpriv --pdeathsig KILL -- "$PELMO" /LOGLEVEL debug "$@" >>"$E2E_DIR/pelmo.out" 2>&1 &
  PELMO_PID=$!
  E2E_PIDS+=("$PELMO_PID")
  wait_until 60 "the web UI to be opened" opened_more_than "$before"
  local url
  url=$(tail -n 1 "$OPENED")
  [ ! -e "$OPENED.leaked" ] || fail "the launch code was on the opener's command line: $(cat "$OPENED.leaked")"
  local version
  version=$(sed -n 's/^#define PELMO_VERSION "\(.*\)"$/\1/p' "$E2E_BUILD/generated/session/version.hpp")
  [ -n "$version" ] || fail "no program version in $E2E_BUILD/generated/session/version.hpp"
  [[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/gui/index\.html\?v="$version"\&localauth=([A-Za-z0-9%._~-]+)$ ]] ||
    fail "unexpected web UI URL: $url"
  BASE="http://127.0.0.1:${BASH_REMATCH[1]}"
  LOCALAUTH=${BASH_REMATCH[2]}
  COOKIES="$E2E_DIR/cookies.$PELMO_PID"
  TOKEN=$(curl -fsS -c "$COOKIES" "$BASE/gui/token.html?localauth=$LOCALAUTH" |
    sed -n "s/.*<div id='token'[^>]*>\([^<]*\)<.*/\1/p")
  [ -n "$TOKEN" ] || fail "no token with the local credentials"
  # The code is spent: without the session cookie it opens nothing.
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/gui/token.html?localauth=$LOCALAUTH")
  [ "$code" = 403 ] || fail "a spent launch code opened the token page ($code)"
}

# stop_pelmo [signal]: SIGTERM (or the signal given); the program must exit 0.
stop_pelmo() { terminate_and_wait "$PELMO_PID" pelmo 60 "${1:-TERM}"; }

# kill_pelmo: SIGKILL, as a crash or a power cut would.
kill_pelmo() {
  kill -KILL "$PELMO_PID"
  wait "$PELMO_PID" 2>/dev/null || true
  e2e_forget_pid "$PELMO_PID"
}

# urlencode <text>: the text as one query value.
urlencode() { py -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
# api <query>: one web API request with the local credentials; prints the answer.
api() { curl -fsS -b "$COOKIES" "$BASE/gui/?$1&token=$TOKEN&localauth=$LOCALAUTH"; }

# list_rows: "<hash> <status bits>" per listed torrent (the add dialog's ones too).
list_rows() {
  api "list=1" | py -c 'import json,sys
r = json.load(sys.stdin)
for t in r.get("torrents", []) + r.get("torrentpd", []): print(t[0], t[1])'
}
list_hashes() { list_rows | awk '{ printf "%s ", $1 }'; }
# field_of <info-hash> <index>: that field of the torrent's list row; empty when it
# is not listed (4: progress in per mille, 15: seeds in swarm, 26: save path).
field_of() {
  api "list=1" | py -c 'import json,sys
r = json.load(sys.stdin)
for t in r.get("torrents", []) + r.get("torrentpd", []):
    if t[0] == sys.argv[1]: print(t[int(sys.argv[2])])' "$1" "$2"
}
complete_in_list() { [ "$(field_of "$1" 4)" = 1000 ]; }
# upload_torrent <file.torrent>: an add-file as the web UI sends it.
upload_torrent() {
  curl -fsS -b "$COOKIES" -o /dev/null -F "torrent_file=@$1;type=application/x-bittorrent" \
    "$BASE/gui/?action=add-file&token=$TOKEN&localauth=$LOCALAUTH" || fail "add-file of $1 failed"
}
listed() { [[ " $(list_hashes) " == *" $1 "* ]]; }
# bits_of <info-hash>: its status bits; empty when it is not listed.
bits_of() { list_rows | awk -v h="$1" '$1 == h { print $2 }'; }
# WANTS maps info-hashes to the state each torrent must be listed in: "stopped"
# (neither running nor queued) or "started"/"queued" (under the queue's control).
declare -A WANTS=()
WANTS_MISSING=""
wants_met() {
  local rows h b
  local -A bits=()
  rows=$(list_rows) || return 1
  while read -r h b; do [ -n "$h" ] && bits[$h]=$b; done <<<"$rows"
  WANTS_MISSING=""
  for h in "${!WANTS[@]}"; do
    b=${bits[$h]:-}
    if [ -z "$b" ]; then
      WANTS_MISSING+=" $h (not listed)"
    elif [ "${WANTS[$h]}" = stopped ]; then
      (((b & 65) == 0)) || WANTS_MISSING+=" $h (bits $b, want stopped)"
    else
      ((b & 64)) || WANTS_MISSING+=" $h (bits $b, want ${WANTS[$h]})"
    fi
  done
  [ -z "$WANTS_MISSING" ]
}
# check_wants: waits until every torrent of WANTS is listed in its state.
check_wants() {
  local deadline=$((SECONDS + 30))
  until wants_met; do
    e2e_check_alive
    ((SECONDS < deadline)) || fail "torrents not listed as they should be:$WANTS_MISSING"
    sleep 0.2
  done
}
# running <info-hash>: the list shows the torrent started (status bit 1).
running() {
  local bits
  bits=$(bits_of "$1")
  [ -n "$bits" ] && ((bits & 1))
}

# holds_stop_signals <pid>: the process is the program and has SIGINT (bit 1) and
# SIGTERM (bit 14) blocked, as it does from its load on (before that the loader runs,
# where no program can take a signal).
holds_stop_signals() {
  local key value
  [ "/proc/$1/exe" -ef "$PELMO" ] && [ -r "/proc/$1/status" ] || return 1
  while read -r key value; do
    [ "$key" = SigBlk: ] || continue
    (((16#$value >> 1) & (16#$value >> 14) & 1))
    return
  done <"/proc/$1/status"
  return 1
}

# Run directly: check the tools and the helpers.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  e2e_init "${1:-}"
  port=$(free_port tcp)
  [[ $port =~ ^[0-9]+$ ]] || fail "free_port gave '$port'"
  mkdir -p "$E2E_DIR/seed"
  make_random_file "$E2E_DIR/seed/small.bin" $((1 << 20))
  hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/small.bin" "$E2E_DIR/small.torrent" "" 16384)
  [ "$(torrent_hash "$E2E_DIR/small.torrent")" = "$hash" ] || fail "torrent_hash disagrees"
  start_tracker "$hash"
  "$E2E_BUILD/tests/make_torrent" "$E2E_DIR/seed/small.bin" "$E2E_DIR/small.torrent" \
    "$TRACKER_URL" 16384 >/dev/null
  start_seeder "$E2E_DIR/small.torrent" "$E2E_DIR/seed"
  printf 'd3:fooi1e3:barl1:aee' >"$E2E_DIR/ok.dat"
  bencoded_dict_ok "$E2E_DIR/ok.dat" || fail "a valid dictionary was refused"
  printf 'd3:fooi1e3:bar' >"$E2E_DIR/cut.dat"
  ! bencoded_dict_ok "$E2E_DIR/cut.dat" 2>/dev/null || fail "a cut dictionary was accepted"
  parse_status "torrent ab state=3 progress=120 paused=0 done=77 error=mismatching file size" &&
    [ "$ST_STATE/$ST_PROGRESS/$ST_PAUSED/$ST_DONE/$ST_ERROR" = "3/120/0/77/mismatching file size" ] ||
    fail "parse_status"
  echo "PASS"
fi

