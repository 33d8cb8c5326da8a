#!/usr/bin/env bash
# The program as a user runs it, in a temporary data folder: command-line errors,
# "--help", "/LOCALAPI", the first start (web server, the web UI opened in the
# "browser" with the local credentials, the web API), second starts that hand over
# a magnet link (from a start without a runtime folder), a relative .torrent path, an http
# URL, an upper-case magnet link, a missing .torrent path, a "file://" URL and a
# plain "show the UI", SIGTERM with the shutdown log lines in order, a restart
# with an http URL and a missing .torrent path that lists the torrents again and
# takes "add_torrents.txt", SIGHUP (the terminal closing) as an orderly stop, and
# a start whose web server ports are all taken. The part "stops" stops the program
# with SIGINT or SIGTERM at many moments of its start.
#   program.sh <build folder> [use|stops]
# ctest parts: use stops
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
PART=${2:-all}

# stop_order_kept <first log line of the run> <opener runs before the run>: the
# run took its stop, no browser opener started after that (the two lines are
# written in the program's own order of the two), and every opener run is one of
# those lines.
stop_order_kept() {
  local starts
  starts=$(py - "$LOG" "$1" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()[int(sys.argv[2]):]
stops = [i for i, l in enumerate(lines) if "[kavri] [info] a stop signal came: stopping" in l]
starts = [i for i, l in enumerate(lines) if "[info] Starting the browser opener" in l]
if not stops:
    sys.exit("the stop was never taken")
late = [lines[i] for i in starts if i > stops[0]]
if late:
    sys.exit("the browser opener started after the stop: " + late[0])
if not any("exiting application with code 0" in l for l in lines[stops[0]:]):
    sys.exit("no orderly shutdown after the stop")
print(len(starts))
PY
) || fail "stop order: $starts"
  wait_until 30 "the opener runs the log tells" opened_more_than $(($2 + starts - 1))
  [ "$(opened_count)" -eq $(($2 + starts)) ] || fail "an opener ran that the log does not tell"
}

# stop_at_many_moments: SIGINT or SIGTERM from the moment the program holds them to
# ~1.5 s later, spread over the start, then once after the web UI opened: every run
# ends in order with status 0 and opens nothing after its stop.
stop_at_many_moments() {
  local runs=14 i delay signal pid deadline opened log_start
  for ((i = 0; i <= runs; i++)); do
    ((i % 2 == 0)) && signal=INT || signal=TERM
    opened=$(opened_count)
    log_start=$( [ -f "$LOG" ] && wc -l <"$LOG" || echo 0)
    setpriv --pdeathsig KILL -- "$PELMO" /LOGLEVEL info >>"$E2E_DIR/pelmo.out" 2>&1 &
    pid=$!
    E2E_PIDS+=("$pid")
    deadline=$((SECONDS + 60))
    until holds_stop_signals "$pid"; do
      kill -0 "$pid" 2>/dev/null || fail "the program ended before it held the stop signals"
      ((SECONDS < deadline)) || fail "the program never held the stop signals"
      sleep 0.002
    done
    if ((i < runs)); then
      delay=$((i * 1500 / (runs - 1)))
      ((delay == 0)) || sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
      e2e_log "SIG$signal ${delay} ms after the program held it"
    else
      wait_until 60 "the web UI to be opened" opened_more_than "$opened"
      e2e_log "SIG$signal after the web UI opened"
    fi
    terminate_and_wait "$pid" pelmo 60 "$signal"
    stop_order_kept "$log_start" "$opened"
  done
}

if [ "$PART" = stops ]; then
  write_settings gui.show_add_torrent_dialog=0
  stop_at_many_moments
  echo "PASS"
  exit 0
fi

e2e_log "command-line errors"
run_pelmo 1 /NOSUCH
grep -q 'NOSUCH:  no such argument' "$E2E_DIR/run.err" || fail "no error text for an unknown option"
grep -q 'pelmo:  usage:' "$E2E_DIR/run.err" || fail "no usage text"
run_pelmo 1 /LOGLEVEL INFO
grep -q "LOGLEVEL argument must have one of the following values:  'debug', 'error', 'info', 'warn'" \
  "$E2E_DIR/run.err" || fail "no level list for a bad LOGLEVEL"

e2e_log "--help and -h print the usage and start nothing"
for option in --help -h; do
  run_pelmo 0 "$option"
  grep -q '^pelmo:  usage:' "$E2E_DIR/run.out" || fail "no usage text for $option"
  grep -q 'MINIMIZED:  do not open' "$E2E_DIR/run.out" || fail "no options listed for $option"
  grep -q 'LOGLEVEL log_level (debug, info, warn, error)' "$E2E_DIR/run.out" ||
    fail "$option does not name the levels of /LOGLEVEL"
  grep -q 'LOGLEVEL:  the least level' "$E2E_DIR/run.out" || fail "$option does not list /LOGLEVEL"
  ! grep -qi 'registry\|boots\|developer tools' "$E2E_DIR/run.out" ||
    fail "$option speaks of what this system does not have"
  grep -q 'torrent:  a .torrent file' "$E2E_DIR/run.out" || fail "$option does not list torrents"
done
[ ! -e "$LOG" ] || fail "pelmo --help started the client (it wrote $LOG)"
[ "$(opened_count)" = 0 ] || fail "pelmo --help opened the web UI"

write_settings gui.show_add_torrent_dialog=0

e2e_log "/LOCALAPI"
run_pelmo 0 /LOCALAPI alice
grep -q '^alice' "$(data_dir)/users.conf" || fail "users.conf does not hold the local user"
# Without /LOGLEVEL (errors only) the crash reporter's lines are still written.
grep -q '\[sentry\] \[info\] Initializing Sentry crash reporting' "$(data_dir)/pelmo.log" ||
  fail "a start at the default level did not log the crash reporter's start"
run_pelmo 1 /LOCALAPI bob
[ "$(opened_count)" = 0 ] || fail "a /LOCALAPI start opened the web UI"

e2e_log "first start"
start_pelmo
[[ $LOCALAUTH =~ ^alice%3A[0-9a-f]{32}$ ]] || fail "the web UI was opened with localauth=$LOCALAUTH"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/gui/?list=1&token=$TOKEN&localauth=alice%3A")
[ "$code" = 403 ] || fail "the local user's name alone was let in ($code)"
[ -z "$(list_hashes)" ] || fail "a fresh data folder lists torrents"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/gui/?list=1&token=$TOKEN")
[ "$code" != 200 ] || fail "the web API answered without credentials"

e2e_log "second start with a magnet link, without a runtime folder (cron, su)"
magnet_hash=0123456789abcdef0123456789abcdef01234567
opened=$(opened_count)
(
  unset XDG_RUNTIME_DIR
  run_pelmo 0 "magnet:?xt=urn:btih:$magnet_hash&dn=e2e"
)
wait_until 30 "the magnet link in the list" listed "$magnet_hash"
[ "$(opened_count)" = "$opened" ] || fail "the web UI was opened although the add dialog is off"

e2e_log "second start with a relative .torrent path"
mkdir -p "$E2E_DIR/files"
make_random_file "$E2E_DIR/files/small.bin" 65536
file_hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/files/small.bin" "$E2E_DIR/files/small.torrent" "" 16384)
(cd "$E2E_DIR/files" && run_pelmo 0 small.torrent)
wait_until 30 "the .torrent file in the list" listed "$file_hash"

# A torrent still checking its resume data at shutdown would not be saved.
wait_until 30 "the .torrent to start" running "$file_hash"

e2e_log "second starts with an http URL and an upper-case magnet link"
# The .torrent files come from a plain local web server.
mkdir -p "$E2E_DIR/web"
setpriv --pdeathsig KILL -- python3 -u -m http.server 0 --bind 127.0.0.1 \
  --directory "$E2E_DIR/web" >"$E2E_DIR/web.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the web server" grep -q 'port [0-9]' "$E2E_DIR/web.out"
WEB="http://127.0.0.1:$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$E2E_DIR/web.out" | head -n 1)"
for name in handed at_start; do
  make_random_file "$E2E_DIR/web/$name.bin" 16384
done
handed_hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/web/handed.bin" "$E2E_DIR/web/handed.torrent" "" 16384)
start_hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/web/at_start.bin" "$E2E_DIR/web/at_start.torrent" "" 16384)
run_pelmo 0 "$WEB/handed.torrent"
wait_until 30 "the torrent of the handed-over URL in the list" listed "$handed_hash"
upper_hash=76543210fedcba9876543210fedcba9876543210
run_pelmo 0 "MAGNET:?xt=urn:btih:$upper_hash"
wait_until 30 "the upper-case magnet link in the list" listed "$upper_hash"

e2e_log "a .torrent that cannot be read is reported to the web UI"
printf 'not a torrent' >"$E2E_DIR/broken.torrent"
# failed_add_listed <path>: one list answer carries the failed add of <path>
# (such messages are handed out once).
failed_add_listed() {
  api "list=1" | py -c 'import json, sys
m = json.load(sys.stdin).get("messages") or []
sys.exit(0 if any(e.get("code") == 1 and e.get("url") == sys.argv[1] for e in m) else 1)' "$1"
}
run_pelmo 0 "$E2E_DIR/broken.torrent"
wait_until 30 "the failed add in the list's messages" failed_add_listed "$E2E_DIR/broken.torrent"

# add_failures_logged: how many failed command-line adds the log holds.
add_failures_logged() { grep -c '\[kavri\] \[error\] Failed to add torrent from command line' "$LOG" || true; }
add_failures_more_than() { (($(add_failures_logged) > $1)); }

e2e_log "second start with a missing .torrent path: reported as at the first start"
failures=$(add_failures_logged)
run_pelmo 0 "$E2E_DIR/missing.torrent"
wait_until 30 "the missing file's failed add in the list's messages" \
  failed_add_listed "$E2E_DIR/missing.torrent"
add_failures_more_than "$failures" || fail "no log line for the missing .torrent path"

e2e_log "second start with a file:// URL, as a file manager hands it over"
make_random_file "$E2E_DIR/files/by uri.bin" 16384
uri_hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/files/by uri.bin" "$E2E_DIR/files/by uri.torrent" "" 16384)
run_pelmo 0 "file://${E2E_DIR// /%20}/files/by%20uri.torrent"
wait_until 30 "the torrent of the file:// URL in the list" listed "$uri_hash"

e2e_log "second start without torrents shows the web UI"
opened=$(opened_count)
run_pelmo 0
wait_until 30 "the web UI to be opened again" opened_more_than "$opened"

# shutdown_logged: the last run's shutdown lines, in order, in "pelmo.log" (the
# crash reporter's line among them, from the same file sink).
shutdown_logged() {
  py - "$LOG" <<'PY' || fail "shutdown log lines missing or out of order"
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
last = max(i for i, line in enumerate(lines) if "[kavri] [info] created session" in line)
want = ["[kavri] [info] session terminate begin", "[kavri] [info] session terminate complete",
        "[kavri] [info] sentry shutdown begin", "[sentry] [info] Shutting down Sentry",
        "[kavri] [info] sentry shutdown complete",
        "[kavri] [info] exiting application with code 0"]
got = [w for line in lines[last:] for w in want if w in line]
sys.exit(0 if got == want else 1)
PY
}

e2e_log "SIGTERM"
stop_pelmo
shutdown_logged

e2e_log "restart with add_torrents.txt"
queued_hash=89abcdef0123456789abcdef0123456789abcdef
printf 'magnet:?xt=urn:btih:%s\r\n' "$queued_hash" >"$(data_dir)/add_torrents.txt"
start_pelmo "$WEB/at_start.torrent" "$E2E_DIR/missing at start.torrent"
# First: every list answer hands the messages out once.
wait_until 30 "the missing file given at start in the list's messages" \
  failed_add_listed "$E2E_DIR/missing at start.torrent"
wait_until 30 "the torrents of the last run in the list" listed "$file_hash"
wait_until 30 "the torrent of the URL given at start in the list" listed "$start_hash"
listed "$uri_hash" || fail "the torrent of the file:// URL is not listed after a restart"
listed "$magnet_hash" || fail "the magnet link of the last run is not listed"
wait_until 30 "the torrent from add_torrents.txt in the list" listed "$queued_hash"
[ ! -e "$(data_dir)/add_torrents.txt" ] || fail "add_torrents.txt was not deleted"
stop_pelmo

e2e_log "a hand-over for the add dialog opens the web UI"
write_settings gui.show_add_torrent_dialog=1
start_pelmo
# The start's own opening counts as a poll of the web UI for two seconds; a
# hand-over within them would not open it again.
sleep 2.5
dialog_hash=fedcba9876543210fedcba9876543210fedcba98
opened=$(opened_count)
run_pelmo 0 "magnet:?xt=urn:btih:$dialog_hash"
wait_until 30 "the torrent waiting for the add dialog in the list" listed "$dialog_hash"
wait_until 30 "the web UI to be opened for the add dialog" opened_more_than "$opened"

e2e_log "SIGHUP: the terminal that started the program closes"
stop_pelmo HUP
shutdown_logged

e2e_log "every web server port taken"
# Fourteen consecutive ports cover every attempt from the base (three ports each,
# the base moving up to eleven times).
cat >"$E2E_DIR/blocker.py" <<'PY'
import random, socket, sys, time
while True:
    base = random.randint(20000, 60000)
    held = []
    try:
        for port in range(base, base + 14):
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen()
            held.append(s)
    except OSError:
        for s in held: s.close()
        continue
    print(base, flush=True)
    break
time.sleep(120)
PY
# Started directly, so that $! is the listener itself and it ends with the script.
setpriv --pdeathsig KILL -- python3 "$E2E_DIR/blocker.py" >"$E2E_DIR/blocker.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the port blocker" grep -q . "$E2E_DIR/blocker.out"
blocked_base=$(head -n 1 "$E2E_DIR/blocker.out")
before=$(grep -c 'failed to start web server' "$LOG" || true)
e2e_log "blocked from port $blocked_base"
PELMO_HTTP_BASE_PORT=$blocked_base run_pelmo 1
after=$(grep -c '\[kavri\] \[critical\] failed to start web server' "$LOG" || true)
((after > before)) || fail "no critical 'failed to start web server' line"

if [ "$PART" = all ]; then
  e2e_log "a stop at many moments of the start"
  stop_at_many_moments
fi

echo "PASS"
