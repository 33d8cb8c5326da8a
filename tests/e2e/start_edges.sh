#!/usr/bin/env bash
# The program at the edges of its run, as a user meets them: torrents named on
# the command line of a start that is stopped moments later are added at the
# next start; a second start whose running instance does not answer (or holds
# its lock without listening) ends at once at SIGTERM or SIGINT and keeps its
# torrent for the next start too; what stands in place of "add_torrents.txt" that
# is no file of the user's own is never read, followed or waited on; and the log
# file holds a notification's line while the program runs, at the default level.
#   start_edges.sh <build folder> [kept|handover|planted|log]
# ctest parts: kept handover planted log
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
PART=${2:-all}

# start_background <args...>: the program in the background, its output in
# start.out and start.err; sets STARTED.
STARTED=""
start_background() {
  rm -f "$E2E_DIR/start.out" "$E2E_DIR/start.err"
  setpriv --pdeathsig KILL -- "$PELMO" "$@" >"$E2E_DIR/start.out" 2>"$E2E_DIR/start.err" &
  STARTED=$!
  E2E_PIDS+=("$STARTED")
  local deadline=$((SECONDS + 60))
  until holds_stop_signals "$STARTED"; do
    kill -0 "$STARTED" 2>/dev/null || fail "the program ended before it held the stop signals"
    ((SECONDS < deadline)) || fail "the program never held the stop signals"
    sleep 0.002
  done
}

# kept: SIGTERM or SIGINT from the moment the program holds them to ~1.5 s later,
# with a magnet link on its command line each time; the next start lists them all.
kept_torrents() {
  local runs=8 i delay signal hash hashes=()
  write_settings gui.show_add_torrent_dialog=0
  for ((i = 0; i < runs; i++)); do
    ((i % 2 == 0)) && signal=TERM || signal=INT
    hash=$(printf '%040x' $((0xe2e00 + i)))
    hashes+=("$hash")
    start_background /LOGLEVEL info "magnet:?xt=urn:btih:$hash&dn=kept$i"
    delay=$((i * 1500 / (runs - 1)))
    ((delay == 0)) || sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
    e2e_log "SIG$signal ${delay} ms after the program held it"
    terminate_and_wait "$STARTED" pelmo 60 "$signal"
  done
  start_pelmo
  for hash in "${hashes[@]}"; do
    wait_until 30 "the magnet link $hash of a stopped start in the list" listed "$hash"
  done
  [ ! -e "$(data_dir)/add_torrents.txt" ] || fail "add_torrents.txt was not taken"
  stop_pelmo
}

# The first instance as a later start finds it: the lock taken in the data folder
# and (unless "locked") a socket named in the lock file that takes the hand-over
# and never answers. It prints "ready", then "frame" once a frame came.
fake_instance() {
  # Gone before the start: the shell empties it only once the process runs.
  rm -f "$E2E_DIR/fake.out"
  setpriv --pdeathsig KILL -- python3 -u - "$(data_dir)" "$E2E_DIR/silent.sock" "$1" \
    >"$E2E_DIR/fake.out" 2>&1 <<'PY' &
import fcntl, os, socket, sys, time
folder, path, mode = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
os.chmod(folder, 0o700)
lock = os.open(os.path.join(folder, "pelmo4823DF041B09.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.ftruncate(lock, 0)
if mode == "silent":
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(4)
    os.pwrite(lock, path.encode(), 0)
print("ready", flush=True)
if mode == "silent":
    connection, _ = listener.accept()
    connection.recv(65536)
    print("frame", flush=True)
time.sleep(600)
PY
  FAKE=$!
  E2E_PIDS+=("$FAKE")
  wait_until 60 "the fake instance" grep -q '^ready$' "$E2E_DIR/fake.out"
}

# handover: a second start waits for a running instance that takes its frame and
# says nothing (5 s), or for a lock whose holder never listens (30 s); a stop ends
# either wait at once, with exit code 0 and a line on standard error, and the
# torrent waits in "add_torrents.txt" for the next start, which adds it.
silent_instance() {
  local mode signal stops=0 hash
  hash=$(printf '%040x' 7)
  write_settings gui.show_add_torrent_dialog=0
  for mode in silent locked; do
    for signal in TERM INT; do
      e2e_log "SIG$signal while the running instance is $mode"
      fake_instance "$mode"
      start_background "magnet:?xt=urn:btih:$hash"
      [ "$mode" = locked ] || wait_until 60 "the hand-over frame" grep -q '^frame$' "$E2E_DIR/fake.out"
      terminate_and_wait "$STARTED" pelmo 60 "$signal"
      grep -q '^pelmo: stopped while waiting for the running instance$' "$E2E_DIR/start.err" ||
        fail "the stop did not end the wait ($mode, SIG$signal): $(cat "$E2E_DIR/start.err")"
      stops=$((stops + 1))
      (($(grep -c "^magnet:?xt=urn:btih:$hash"$'\r$' "$(data_dir)/add_torrents.txt") == stops)) ||
        fail "the stopped start did not keep its torrent ($mode, SIG$signal)"
      e2e_stop_pid "$FAKE" 5
      e2e_forget_pid "$FAKE"
    done
  done
  start_pelmo
  wait_until 30 "the kept torrent of the stopped second starts in the list" listed "$hash"
  [ ! -e "$(data_dir)/add_torrents.txt" ] || fail "add_torrents.txt was not taken"
  stop_pelmo
}

# planted: a named pipe, a link to a file of the user's, and (as root) a file of
# another account in place of "add_torrents.txt": the start neither hangs nor
# follows nor reads it, moves it aside with a line in the log, and adds only the
# torrents of its own command line; the file the link leads to is left untouched.
planted_files() {
  local kind theirs ours planted=0
  theirs=$(printf '%040x' 99)
  write_settings gui.show_add_torrent_dialog=0
  for kind in pipe link other; do
    [ "$kind" != other ] || [ "$(id -u)" = 0 ] || continue
    e2e_log "add_torrents.txt as a $kind"
    planted=$((planted + 1))
    rm -f "$(data_dir)"/add_torrents.txt*
    case "$kind" in
    pipe) mkfifo -m 600 "$(data_dir)/add_torrents.txt" ;;
    link)
      printf 'magnet:?xt=urn:btih:%s\r\n' "$theirs" >"$E2E_DIR/elsewhere.txt"
      ln -s "$E2E_DIR/elsewhere.txt" "$(data_dir)/add_torrents.txt"
      ;;
    other)
      printf 'magnet:?xt=urn:btih:%s\r\n' "$theirs" >"$(data_dir)/add_torrents.txt"
      chown nobody "$(data_dir)/add_torrents.txt"
      ;;
    esac
    ours=$(printf '%040x' "$((0x5eed0 + ${#kind}))")
    start_pelmo "magnet:?xt=urn:btih:$ours"
    wait_until 30 "the command line's torrent in the list" listed "$ours"
    ! listed "$theirs" || fail "the torrent of a $kind in place of add_torrents.txt was added"
    [ -e "$(data_dir)/add_torrents.txt.damaged" ] || [ -L "$(data_dir)/add_torrents.txt.damaged" ] ||
      fail "the $kind was not moved aside"
    (($(grep -c "torrents file \[.*add_torrents.txt\] is .*, not a file of ours" "$LOG") == planted)) ||
      fail "the $kind in place of add_torrents.txt was not logged"
    [ "$kind" != link ] || cmp -s "$E2E_DIR/elsewhere.txt" <(printf 'magnet:?xt=urn:btih:%s\r\n' "$theirs") ||
      fail "the file the link leads to was changed"
    stop_pelmo
  done
}

# log: at the default level a notification's line is in "pelmo.log" while the
# program runs, with no stop and no error line to write it out.
log_while_running() {
  write_settings gui.show_add_torrent_dialog=0
  start_pelmo /LOGLEVEL error
  local hash=0123456789abcdef0123456789abcdef0123abcd
  api "action=add-url&s=$(urlencode "magnet:?xt=urn:btih:$hash&dn=logged")" >/dev/null
  wait_until 30 "the magnet link in the list" listed "$hash"
  api "action=removedata&hash=$hash" >/dev/null
  wait_until 30 "the notification's line in pelmo.log while the program runs" \
    grep -q '\[system_notifier\] \[info\] notification .*Torrent Files Deleted' "$LOG"
  kill -0 "$PELMO_PID" || fail "the program ended"
  stop_pelmo
}

case "$PART" in
kept) kept_torrents ;;
handover) silent_instance ;;
planted) planted_files ;;
log) log_while_running ;;
all)
  kept_torrents
  silent_instance
  planted_files
  log_while_running
  ;;
*) fail "no part $PART" ;;
esac
echo "PASS"
