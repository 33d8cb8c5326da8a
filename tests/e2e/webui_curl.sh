#!/usr/bin/env bash
# Drives the client over HTTP with curl only: the token page, an uploaded .torrent
# that downloads from a loopback seeder (aria2c through opentracker), list frames
# that follow its progress, stop, start, removal with its data, the key/value
# store's "/store/" path, and the media paths ("/metadata", "/stream" held by
# "/pause_stream", "/subtitle" from a subtitle file of the torrent).
#   webui_curl.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
need_tools curl ffmpeg ffprobe

size=$((8 << 20))
seed_dir="$E2E_DIR/seed"
mkdir -p "$seed_dir"
make_random_file "$seed_dir/movie.bin" "$size"
hash=$("$E2E_BUILD/tests/make_torrent" "$seed_dir/movie.bin" "$E2E_DIR/movie.torrent" "" $((64 << 10)))
start_tracker "$hash"
"$E2E_BUILD/tests/make_torrent" "$seed_dir/movie.bin" "$E2E_DIR/movie.torrent" "$TRACKER_URL" \
  $((64 << 10)) >/dev/null
start_seeder "$E2E_DIR/movie.torrent" "$seed_dir"

# A full-rights user in "users.conf": name, SHA-1 of salt + password, salt, set 0.
mkdir -p "$(data_dir)"
py - "$(data_dir)/users.conf" <<'PY'
import hashlib, os, sys
salt = os.urandom(10)
digest = hashlib.sha1(salt + b"secret").hexdigest()
with open(sys.argv[1], "w") as f:
    f.write("admin\t%s\t%s\t0\t0\n" % (digest, salt.hex()))
PY

start_driver webui PELMO_TEST_INT_SETTINGS=gui.show_add_torrent_dialog=0
http_port() { grep -E '^http_port [1-9]' "$DRIVER_LOG" | tail -n 1 | cut -d' ' -f2; }
wait_until 60 "the web server to listen" test -n "$(http_port)"
base="http://127.0.0.1:$(http_port)"
auth=(-u admin:secret)

e2e_log "token page"
token=$(curl -fsS "${auth[@]}" "$base/gui/token.html" | sed -n "s/.*<div id='token'[^>]*>\([^<]*\)<.*/\1/p")
[ -n "$token" ] || fail "no token on the token page"
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$base/gui/?list=1&token=wrong")
[ "$code" = 400 ] || fail "a wrong token got $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: pelmora.example" "${auth[@]}" "$base/gui/token.html")
[ "$code" = 403 ] || fail "a foreign Host header got $code"

api() { curl -fsS "${auth[@]}" "$base/gui/?token=$token&$1"; }

# list_field <json> <expression over the row r>: the value for our torrent.
row_value() {
  py -c '
import json, sys
reply = json.loads(sys.argv[1])
rows = reply.get("torrents", []) + reply.get("torrentp", [])
for r in rows:
    if r[0] == sys.argv[2]:
        print(eval(sys.argv[3]))
        break
' "$1" "$hash" "$2"
}

e2e_log "upload the .torrent"
upload=$(curl -fsS "${auth[@]}" -F "torrent_file=@$E2E_DIR/movie.torrent;type=application/x-bittorrent" \
  "$base/gui/?action=add-file&token=$token")
[[ $upload == *'"build"'* ]] || fail "add-file answered: $upload"

first=$(api "list=1")
[ "$(row_value "$first" 'r[2]')" = "movie.bin" ] || fail "the list does not show the upload: $first"
cid=$(py -c 'import json,sys; print(json.loads(sys.argv[1])["torrentc"])' "$first")

e2e_log "list frames follow the download"
progress_seen=""
complete() {
  local reply p
  reply=$(api "list=1&cid=$cid")
  cid=$(py -c 'import json,sys; print(json.loads(sys.argv[1])["torrentc"])' "$reply")
  p=$(row_value "$reply" 'r[4]')
  [ -n "$p" ] && progress_seen="$progress_seen $p"
  [ "$p" = 1000 ]
}
wait_until 120 "the download to complete through list frames" complete
cmp "$seed_dir/movie.bin" "$(downloads_dir)/movie.bin" || fail "the downloaded file differs"
# An unchanged torrent is not sent again in the next frame.
again=$(api "list=1&cid=$cid")
[ -z "$(row_value "$again" 'r[0]')" ] || [ "$(row_value "$again" 'r[4]')" = 1000 ] ||
  fail "unexpected row after completion: $again"

e2e_log "stop and start"
api "action=stop&hash=$hash" >/dev/null
stopped() { [ $(( $(row_value "$(api list=1)" 'r[1]') & 1 )) = 0 ]; }
wait_until 60 "the torrent to stop" stopped
api "action=start&hash=$hash" >/dev/null
started() { [ $(( $(row_value "$(api list=1)" 'r[1]') & 1 )) = 1 ]; }
wait_until 60 "the torrent to start" started

e2e_log "remove with data"
api "action=removedata&hash=$hash" >/dev/null
gone() {
  local reply
  reply=$(api "list=1&cid=$cid")
  py -c 'import json,sys; sys.exit(0 if sys.argv[2] in json.loads(sys.argv[1]).get("torrentm", []) else 1)' \
    "$reply" "$hash"
}
wait_until 60 "the removal to show in a list frame" gone
wait_until 60 "the data to be deleted" test ! -e "$(downloads_dir)/movie.bin"

e2e_log "the key/value store"
store="$base/store/e2e/color?token=$token"
curl -fsS "${auth[@]}" -X PUT --data-binary "teal" "$store" >/dev/null
[ "$(curl -fsS "${auth[@]}" "$store")" = teal ] || fail "GET /store/ did not return the value"
curl -fsS "${auth[@]}" -X DELETE "$store" >/dev/null
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$store")
[ "$code" = 404 ] || fail "a deleted key answered $code"

e2e_log "media paths"
clip_dir="$(downloads_dir)/clip"
mkdir -p "$clip_dir"
printf '1\n00:00:00,200 --> 00:00:00,900\nfirst\n\n2\n00:00:01,000 --> 00:00:01,500\nsecond\n\n3\n00:00:01,600 --> 00:00:01,900\nthird\n\n' \
  >"$clip_dir/clip.srt"
# Noise keeps the video large (about 9 MB): more than a loopback connection
# buffers, so the stream cannot end while its client does not read.
ffmpeg -nostdin -v error -y -f lavfi -i "nullsrc=s=320x240:r=15:d=6,geq=random(1)*255:128:128" \
  -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 \
  -c:v libx264 -preset ultrafast -crf 1 -pix_fmt yuv420p -c:a ac3 "$clip_dir/clip.mkv" ||
  fail "ffmpeg could not make the clip"
clip_hash=$("$E2E_BUILD/tests/make_torrent" "$clip_dir" "$E2E_DIR/clip.torrent" "" $((16 << 10)))
upload=$(curl -fsS "${auth[@]}" -F "torrent_file=@$E2E_DIR/clip.torrent;type=application/x-bittorrent" \
  "$base/gui/?action=add-file&token=$token")
[[ $upload == *'"build"'* ]] || fail "add-file answered: $upload"
seeding() { [ "$(row_value_of "$clip_hash" "$(api list=1)" 'r[4]')" = 1000 ]; }
# file_index <name>: its index in the clip's torrent.
file_index() {
  py - "$E2E_DIR/clip.torrent" "$1" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
names = [m.group(2) for m in re.finditer(rb"4:pathl(\d+):([^e]*?)e", data)]
print(names.index(sys.argv[2].encode()))
PY
}
row_value_of() {
  py -c '
import json, sys
reply = json.loads(sys.argv[1])
for r in reply.get("torrents", []) + reply.get("torrentp", []):
    if r[0] == sys.argv[2]:
        print(eval(sys.argv[3]))
' "$2" "$1" "$3"
}
wait_until 30 "the clip to be checked and seeding" seeding
mkv=$(file_index clip.mkv)
srt=$(file_index clip.srt)
media="$base/%s?ih=$clip_hash&file=%s&session=7"
# FFmpeg and the libraries it pulls in are loaded by the first media request.
ffmpeg_mapped() { grep -q '/libavformat\.so' "/proc/$DRIVER_PID/maps"; }
! ffmpeg_mapped || fail "FFmpeg was loaded before the first media request"
meta=$(curl -fsS "${auth[@]}" "$(printf "$media" metadata "$mkv")")
[[ $meta == *'"vtracks"'* && $meta == *'"atracks"'* ]] || fail "metadata answered: $meta"
ffmpeg_mapped || fail "FFmpeg is not loaded after a media request"
code=$(curl -s -o /dev/null -w '%{http_code}' -I "${auth[@]}" "$(printf "$media" stream "$mkv")")
[ "$code" = 200 ] || fail "HEAD /stream answered $code"
# The stream's client takes its first 64 KiB and then stops reading until told,
# so the stream is still running (blocked on its socket) however fast it is:
# "/pause_stream" finds its session, and its packets have been read, which
# "/subtitle" needs to place the cues. The pause then holds the stream while
# "/subtitle" reads the subtitle file. curl fails on a chunked body without its
# terminator.
clip_mp4="$E2E_DIR/clip.mp4"
(
  set -o pipefail
  curl -fsS "${auth[@]}" "$(printf "$media" stream "$mkv")" | {
    dd bs=4096 count=16 iflag=fullblock status=none of="$clip_mp4"
    while [ ! -e "$E2E_DIR/read-the-rest" ]; do sleep 0.1; done
    cat >>"$clip_mp4"
  }
) &
stream_pid=$!
first_bytes() { [ "$(stat -c %s "$clip_mp4" 2>/dev/null || echo 0)" -ge 65536 ]; }
wait_until 60 "the stream's first bytes" first_bytes
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$(printf "$media" pause_stream "$mkv")")
[ "$code" = 200 ] || fail "/pause_stream of a running stream answered $code"
cue=$(curl -fsS --max-time 20 "${auth[@]}" "$(printf "$media" subtitle "$srt")")
[[ $cue == *'"text"'* ]] || fail "subtitle answered: $cue"
touch "$E2E_DIR/read-the-rest"
wait "$stream_pid" || fail "the stream did not end cleanly"
codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_DIR/clip.mp4" | tr '\n' ' ')
[ "$codecs" = "h264 aac " ] || fail "the stream holds: $codecs"

stop_driver
echo "PASS"
