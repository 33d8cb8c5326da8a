#!/usr/bin/env bash
# The program's outside links on loopback: the web UI's analytics pings through
# the forward proxy to a collector stand-in (channel id added, token kept back,
# other hosts refused, nothing but the encoded form of control bytes and blanks
# in the path or query reaching the collector), and remote access through a
# relay stand-in: the client registers its user (again after a failed
# registration, and again after a rename), attaches, and a remote browser
# stand-in logs in with SRP and lists and stops a torrent over encrypted bodies.
# The remote password never reaches the log.
#   remote_and_proxy.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
tools="$E2E_LIB_DIR/../tools"

setpriv --pdeathsig KILL -- python3 -u "$tools/fake_collector.py" "$E2E_DIR" >>"$E2E_DIR/collector.out" 2>&1 &
E2E_PIDS+=("$!")
setpriv --pdeathsig KILL -- python3 -u "$tools/fake_relay.py" "$E2E_DIR" >>"$E2E_DIR/relay.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 60 "the collector's port" test -s "$E2E_DIR/collector.port"
wait_until 60 "the relay's ports" test -s "$E2E_DIR/browser.port"
collector="127.0.0.1:$(cat "$E2E_DIR/collector.port")"
relay="127.0.0.1:$(cat "$E2E_DIR/relay.port")"
write_endpoints "analytics_collector=http://$collector" "nubel_collector=http://$collector" \
  "remote_relay=$relay" "remote_registration=$relay"

password="e2e-remote-$RANDOM-secret"
write_settings gui.show_add_torrent_dialog=0 webui.dravis_username=alice "webui.dravis_password=$password"
start_pelmo

e2e_log "analytics pings through the forward proxy"
collected="$E2E_DIR/collected.txt"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/gping?v=1&token=$TOKEN")
[ "$code" = 200 ] || fail "the gping forward answered $code"
grep -q '^GET /collect?v=1&channel_id=[a-z]*$' "$collected" || fail "no channel id in the gping: $(cat "$collected")"
payload=$(printf '{"event":"start"}' | base64 -w0 | sed 's/+/%2B/g; s#/#%2F#g; s/=/%3D/g')
answer=$(curl -s -D "$E2E_DIR/headers.txt" "$BASE/http_proxy/$collector/ping?e=$payload&token=$TOKEN")
[ "$answer" = ok ] || fail "the nubel ping's answer was '$answer'"
! grep -qi '^set-cookie' "$E2E_DIR/headers.txt" || fail "the collector's cookie was relayed"
e=$(sed -n 's#^GET /ping?e=\([^& ]*\)$#\1#p' "$collected")
decoded=$(py -c 'import base64, sys, urllib.parse; print(base64.b64decode(urllib.parse.unquote(sys.argv[1])).decode())' "$e")
[[ $decoded == *'"channel_id":'* && $decoded == *'"event":"start"'* ]] || fail "nubel payload: $decoded"
! grep -q "$TOKEN" "$collected" || fail "the API token reached the collector"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/example.org/x?token=$TOKEN")
[ "$code" = 403 ] || fail "a host outside the collectors answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/gping?v=1&token=wrong")
[ "$code" = 400 ] || fail "a wrong token answered $code"
for host in "127.0.0.1.:${collector#*:}" "x.$collector"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/$host/x?token=$TOKEN")
  [ "$code" = 403 ] || fail "the look-alike host $host answered $code"
done
for path in "gping%0D%0AX-Injected:%20yes" "$collector/x%20HTTP/1.1%0D%0AHost:%20a%0D%0A%0D%0AGET%20/smuggled" \
  "$collector/x%0Ay" "$collector/x%09y"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/$path?v=1&token=$TOKEN")
  [ "$code" = 400 ] || fail "the path $path answered $code"
done
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/http_proxy/$collector/a%20b?q=%0D%0AX-Injected:%20yes&token=$TOKEN")
[ "$code" = 200 ] || fail "an encoded blank and line end answered $code"
grep -q '^GET /a%20b?q=%0D%0AX-Injected:%20yes$' "$collected" || fail "not forwarded encoded: $(cat "$collected")"
! grep -qi '^X-Injected\|smuggled' "$collected" || fail "a header or request was smuggled: $(cat "$collected")"

e2e_log "remote access through the relay"
mkdir -p "$E2E_DIR/files"
make_random_file "$E2E_DIR/files/remote.bin" 65536
hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/files/remote.bin" "$E2E_DIR/files/remote.torrent" "" 16384)
run_pelmo 0 "$E2E_DIR/files/remote.torrent"
wait_until 30 "the torrent in the list" listed "$hash"
# The relay's first registration fails: the client registers again after its back-off.
wait_until 60 "the client to attach after registering" grep -q '^attached alice$' "$E2E_DIR/attached"
[ "$(cat "$E2E_DIR/registrations")" = $'503 alice\n200 alice' ] || fail "registrations: $(cat "$E2E_DIR/registrations")"
api "action=setsetting&s=webui.dravis_username&v=carol" >/dev/null
wait_until 60 "the client to attach under the new name" grep -q '^attached carol$' "$E2E_DIR/attached"
[ "$(tail -n1 "$E2E_DIR/registrations")" = "200 carol" ] || fail "registrations: $(cat "$E2E_DIR/registrations")"
py "$tools/remote_client.py" --port "$(cat "$E2E_DIR/browser.port")" --user carol \
  --password "$password" --hash "$hash" || fail "the remote browser stand-in failed"
WANTS[$hash]=stopped
check_wants

stop_pelmo
! grep -q "$password" "$LOG" || fail "the remote password was logged"
e2e_log "ok"
