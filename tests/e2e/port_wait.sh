#!/usr/bin/env bash
# The program's start while another program's closed connection (TIME_WAIT) holds
# its first web server port: the start waits for the port, and a stop (SIGTERM,
# SIGINT) during that wait ends the program in order with exit code 0, without
# opening the web UI. At the default log level the wait is told on the terminal
# and in the log, and a start that opens the web UI logs its address, without the
# sign-in code.
#   port_wait.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
write_settings

# closed_client_port: prints a port p below the kernel's ephemeral ports such that
# no socket held p, p+1 or p+2, after a client connection from p closed first: p
# stays in TIME_WAIT for a minute, and no listener may bind it meanwhile.
closed_client_port() {
  py - <<'PY'
import random, socket, time

def states(port):
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.append(fields[3])
    return found

low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for attempt in range(100):
    base = random.randint(10000, low - 3)
    if any(states(p) for p in range(base, base + 3)):
        continue
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    client = socket.socket()  # no SO_REUSEADDR, as most programs' clients
    try:
        client.bind(("127.0.0.1", base))
    except OSError:
        client.close()
        listener.close()
        continue
    client.connect(listener.getsockname())
    accepted, _ = listener.accept()
    client.close()  # this side closes first and keeps the TIME_WAIT
    accepted.recv(1)
    accepted.close()
    listener.close()
    deadline = time.monotonic() + 20
    while "06" not in states(base) and time.monotonic() < deadline:
        time.sleep(0.02)
    if "06" in states(base):
        print(base)
        break
PY
}

log_lines() { if [ -f "$LOG" ]; then wc -l <"$LOG"; else echo 0; fi; }
# logged_since <line count> <pattern>: whether a line that "pelmo.log" got after
# its first <line count> lines matches the extended regular expression.
logged_since() {
  [ -f "$LOG" ] || return 1
  # grep reads on to the end: tail must not die of a closed pipe.
  tail -n +"$(($1 + 1))" "$LOG" | grep -E -- "$2" >/dev/null
}
waiting_or_opened() {
  logged_since "$1" 'is held only by closed connections \(TIME_WAIT\); waiting up to' ||
    opened_more_than "$2"
}

for signal in TERM INT; do
  e2e_log "SIG$signal while the start waits for its port"
  # A machine so slow that the connection ended before the program came to its web
  # server tries again with a fresh one.
  for attempt in 1 2 3; do
    port=$(closed_client_port)
    [ -n "$port" ] || fail "no port could be left in TIME_WAIT"
    opened=$(opened_count)
    before=$(log_lines)
    PELMO_HTTP_BASE_PORT=$port setpriv --pdeathsig KILL -- "$PELMO" /LOGLEVEL info \
      >>"$E2E_DIR/pelmo.out" 2>&1 &
    PELMO_PID=$!
    E2E_PIDS+=("$PELMO_PID")
    wait_until 60 "the start to wait for port $port" waiting_or_opened "$before" "$opened"
    if ! opened_more_than "$opened"; then break; fi
    e2e_log "port $port came free before the start reached it; again"
    stop_pelmo
    [ "$attempt" -lt 3 ] || fail "no start came to its web server while its port was held"
  done
  # Without the stop's effect the program would wait for the port, open the web UI
  # and only then stop.
  stop_pelmo "$signal"
  [ "$(opened_count)" = "$opened" ] || fail "the web UI was opened after SIG$signal"
  logged_since "$before" "\[webui\] \[info\] Stopped waiting for port $port on 127\.0\.0\.1 after [0-9]+ s: the start was called off" ||
    fail "no line says that the wait for port $port was given up"
  logged_since "$before" '\[kavri\] \[info\] stopping before the web UI opens' ||
    fail "no line says that the program stopped before the web UI opened"
  ! logged_since "$before" 'Opening the web UI at' || fail "the web UI was being opened"
  ! logged_since "$before" '\[webui\] \[error\]' || fail "the wait was logged as an error"
  logged_since "$before" '\[kavri\] \[info\] exiting application with code 0' ||
    fail "no orderly shutdown after SIG$signal"
done

e2e_log "the wait at the default log level: on the terminal and in the log"
for attempt in 1 2 3; do
  port=$(closed_client_port)
  [ -n "$port" ] || fail "no port could be left in TIME_WAIT"
  opened=$(opened_count)
  before=$(log_lines)
  PELMO_HTTP_BASE_PORT=$port setpriv --pdeathsig KILL -- "$PELMO" \
    >"$E2E_DIR/default.out" 2>"$E2E_DIR/default.err" &
  PELMO_PID=$!
  E2E_PIDS+=("$PELMO_PID")
  wait_until 60 "the start to wait for port $port" waiting_or_opened "$before" "$opened"
  if ! opened_more_than "$opened"; then break; fi
  e2e_log "port $port came free before the start reached it; again"
  stop_pelmo
  [ "$attempt" -lt 3 ] || fail "no start came to its web server while its port was held"
done
logged_since "$before" "\[LaunchWebUI\] \[warning\] Port $port on 127\.0\.0\.1 is held only by closed connections \(TIME_WAIT\); waiting up to [0-9]+ s" ||
  fail "the wait is not in the log at the default level"
grep -qF "Port $port on 127.0.0.1 is held only by closed connections (TIME_WAIT); waiting up to" \
  "$E2E_DIR/default.err" || fail "the wait is not on the terminal"
stop_pelmo

e2e_log "the web UI's address in the log at the default level"
opened=$(opened_count)
before=$(log_lines)
setpriv --pdeathsig KILL -- "$PELMO" >>"$E2E_DIR/pelmo.out" 2>&1 &
PELMO_PID=$!
E2E_PIDS+=("$PELMO_PID")
wait_until 60 "the web UI to be opened" opened_more_than "$opened"
url=$(tail -n 1 "$OPENED")
[[ $url =~ ^(http://127\.0\.0\.1:[0-9]+/gui/index\.html\?v=[^&]*)\&localauth=[^%]+%3A([0-9a-f]+)$ ]] ||
  fail "unexpected web UI URL: $url"
address=${BASH_REMATCH[1]}
code=${BASH_REMATCH[2]}
wait_until 30 "the address in the log" grep -qF "[LaunchWebUI] [info] Opening the web UI at $address" "$LOG"
! grep -qF "$code" "$LOG" || fail "the sign-in code is in the log"
stop_pelmo

echo "PASS"
