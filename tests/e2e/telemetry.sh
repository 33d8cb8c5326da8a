#!/usr/bin/env bash
# The program's reports reach the collectors named in the outside-endpoints table:
# a start queues its start-up event and check ping; SIGTERM sends them with the
# session's exit report and the shutdown event before the program ends. A second
# run whose collectors do not answer at all still stops in time.
#   telemetry.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
write_settings gui.show_add_torrent_dialog=0

REQUESTS="$E2E_DIR/collector.jsonl"
: >"$REQUESTS"
setpriv --pdeathsig KILL -- python3 -u "$E2E_LIB_DIR/collector.py" "$REQUESTS" \
  >"$E2E_DIR/collector.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the collector" grep -q '^port ' "$E2E_DIR/collector.out"
COLLECTOR="http://127.0.0.1:$(sed -n 's/^port //p' "$E2E_DIR/collector.out")"
# points_at <base URL>: every collector of the endpoints table at that address.
points_at() { write_endpoints "nubel_collector=$1" "analytics_collector=$1" "legacy_check=$1"; }
points_at "$COLLECTOR"

# events: the nubel event names received so far, one a line.
events() {
  py - "$REQUESTS" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["method"] == "POST" and r["path"] == "/e?i=4104":
        print(json.loads(r["body"]).get("eventName", ""))
PY
}

e2e_log "start: reports wait for the installation id"
start_pelmo
wait_until 30 "the start-up to be logged" grep -q 'postponing nubel report' "$LOG"

e2e_log "SIGTERM sends the queued and the final reports"
stop_pelmo
for name in web_startup web_neo2_analytics_exit web_shutdown; do
  events | grep -x "$name" >/dev/null || fail "the collector got no $name event: $(events | tr '\n' ' ')"
done
py - "$REQUESTS" <<'PY' || fail "the reports are not as expected"
import json, re, sys
requests = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
events = {}
for r in requests:
    if r["method"] == "POST":
        body = json.loads(r["body"])
        events[body["eventName"]] = body
start, stop = events["web_startup"], events["web_shutdown"]
assert re.fullmatch(r"[0-9a-f]{40}", start["h"]), start
assert stop["h"] == start["h"], (start, stop)
assert start["action"].endswith(".pelmo.process_startup"), start
assert stop["action"].endswith(".pelmo.process_shutdown"), stop
assert stop["installerRunID"] == "" and stop["channel_id"] == "unknown", stop
assert events["web_neo2_analytics_exit"]["num_peers"] == 0
pings = [r for r in requests if r["method"] == "GET"]
assert len(pings) == 2 and all(r["path"].startswith("/checkupdate.php?channel_id=unknown&cl=pelmo&h=")
                               for r in pings), pings
assert all(r["agent"].startswith("Mozilla/5.0 (Linux ") for r in requests), requests
PY
grep -q 'final analytics wait complete' "$LOG" || fail "the final reports did not complete"

e2e_log "collectors that never answer do not hold the exit"
setpriv --pdeathsig KILL -- python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$E2E_DIR/silent.out" &
E2E_PIDS+=("$!")
wait_until 60 "the silent listener" test -s "$E2E_DIR/silent.out"
points_at "http://127.0.0.1:$(head -n 1 "$E2E_DIR/silent.out")"
start_pelmo
started=$SECONDS
stop_pelmo
((SECONDS - started < 30)) || fail "the exit took $((SECONDS - started)) s with silent collectors"
[ "$(grep -c 'analytics shutdown complete' "$LOG")" = 2 ] || fail "the second run did not stop its reporter"
e2e_log "ok"
