#!/usr/bin/env bash
# The running program completes an update check against a local update server: the
# manifest and the installer over verified HTTPS, the signature check, the staged
# "update.exe", and at the next start the installer's launch with its arguments.
# An unsigned installer planted in its place is never started.
#   update_check.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
need_tools openssl python3 setpriv

SRV="$E2E_DIR/update-server"
mkdir -p "$SRV/update"
# The server's certificate under a throw-away CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=e2e-ca \
  -keyout "$E2E_DIR/ca.key" -out "$E2E_DIR/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$E2E_DIR/server.key" -out "$E2E_DIR/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$E2E_DIR/san.ext"
openssl x509 -req -in "$E2E_DIR/server.csr" -CA "$E2E_DIR/ca.pem" -CAkey "$E2E_DIR/ca.key" \
  -CAcreateserial -days 1 -extfile "$E2E_DIR/san.ext" -out "$E2E_DIR/server.pem" 2>/dev/null

# A test installer that records its arguments, signed as a newer version.
ARGS="$E2E_DIR/installer-args.txt"
cat >"$E2E_DIR/installer.sh" <<INSTALLER
#!/bin/sh
printf '%s\n' "\$0" "\$@" >"$ARGS"
exit 0
INSTALLER
"$E2E_BUILD/tests/sign_update" "$E2E_DIR" 1.6.0.6606 "$E2E_DIR/installer.sh" \
  "$SRV/update/pelmo_installer.exe"
printf '{"update": 1, "new_version": "1.6.0.6606"}\n' >"$SRV/update/pelmo_update.json"

setpriv --pdeathsig KILL -- python3 -u - "$SRV" "$E2E_DIR/server.pem" "$E2E_DIR/server.key" \
  >"$E2E_DIR/https.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
PY
E2E_PIDS+=("$!")
wait_until 60 "the update server" grep -q '^port [0-9]' "$E2E_DIR/https.log"
PORT=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$E2E_DIR/https.log" | head -n 1)

write_endpoints "update_host=https://127.0.0.1:$PORT" "ca_bundle=$E2E_DIR/ca.pem" \
  "update_signing_ca=$E2E_DIR/signing-ca.pem"
write_settings

start_pelmo
wait_until 60 "the verified installer" grep -q 'Update verified, version=1.6.0.6606' "$LOG"
[ -f "$(data_dir)/update.exe" ] || fail "no staged update.exe"
grep -q 'GET /update/pelmo_update.json' "$E2E_DIR/https.log" || fail "no manifest request"
stop_pelmo

# The next start launches the installer instead of running.
run_pelmo 0
wait_until 30 "the installer's arguments" test -s "$ARGS"
# The installer starts from the verified private copy.
printf '%s\n' "$(data_dir)/run/update.exe" /S /OLDVERSION = 1.6.0.6605 >"$E2E_DIR/want-args.txt"
cmp -s "$ARGS" "$E2E_DIR/want-args.txt" || fail "installer arguments: $(cat "$ARGS")"

# An unsigned file planted as update.exe is removed, not started.
rm -f "$ARGS"
cp "$E2E_DIR/installer.sh" "$(data_dir)/update.exe"
chmod 700 "$(data_dir)/update.exe"
printf '{}\n' >"$SRV/update/pelmo_update.json"
start_pelmo
stop_pelmo
[ ! -e "$ARGS" ] || fail "a planted installer was started"
[ ! -e "$(data_dir)/update.exe" ] || fail "the planted installer was kept"
echo "update_check: ok"
