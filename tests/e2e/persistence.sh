#!/usr/bin/env bash
# No torrent is ever lost. In parts, each a ctest test of its own:
#   rounds, more_rounds
#             rounds of adds, starts and stops through the web API (half of them
#             each), each round ended by a kill -9 at a random point after an
#             answer, and after every restart each torrent added so far is listed
#             again, the stopped ones still stopped and the started ones still
#             under the queue's control;
#   restart   a restart that keeps a user agent set through setsetting and stops a
#             torrent whose file was emptied meanwhile;
#   move      a confirmed move to another file system (a tmpfs) killed while it
#             copies;
#   removals  removals with the files, killed right after their answer: gone, or
#             there with all their files.
# The parts run in the order given (all of them, one after another, without one),
# in one data folder; a part that finds no torrent first adds two and stops one, so
# that its restarts are checked against them.
#   persistence.sh <build folder> [part...]
# PELMO_E2E_SEED fixes the random choices, PELMO_E2E_ROUNDS the number of rounds (20).
# ctest parts: rounds more_rounds restart move removals
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
ROUNDS=${PELMO_E2E_ROUNDS:-20}
RANDOM=${PELMO_E2E_SEED:-$$}
e2e_log "random seed ${PELMO_E2E_SEED:-$$}"
PARTS=("${@:2}")
((${#PARTS[@]} > 0)) || PARTS=(rounds more_rounds restart move removals)

mkdir -p "$E2E_DIR/files"
next=0

add_one() {
  local name="t$next" hash
  next=$((next + 1))
  make_random_file "$E2E_DIR/files/$name.bin" 32768
  hash=$("$E2E_BUILD/tests/make_torrent" "$E2E_DIR/files/$name.bin" "$E2E_DIR/files/$name.torrent" "" 16384)
  upload_torrent "$E2E_DIR/files/$name.torrent"
  e2e_log "added $hash"
  WANTS[$hash]=started
}

# pick: a random torrent added so far.
pick() {
  local hashes=("${!WANTS[@]}")
  echo "${hashes[RANDOM % ${#hashes[@]}]}"
}

# A user acts only on torrents the list shows; an add is answered before the
# engine has taken it.
# act_on_one <action> <state>: the action on a random torrent, which then stays
# in that state.
act_on_one() {
  local h
  h=$(pick)
  wait_until 30 "$h to be listed" listed "$h"
  api "action=$1&hash=$h" >/dev/null
  e2e_log "$2 $h"
  WANTS[$h]=$2
}

# Whether the program runs; each part starts it or stops it as it needs.
UP=0
up() {
  ((UP)) && return 0
  start_pelmo
  UP=1
  check_wants
}
down() {
  ((UP)) || return 0
  stop_pelmo
  UP=0
}

# rounds <first> <last>: those rounds of adds, starts and stops, each ended by a kill.
rounds() {
  up
  local round ops op
  for ((round = $1; round <= $2; round++)); do
    ops=$((1 + RANDOM % 3))
    for ((op = 0; op < ops; op++)); do
      if ((${#WANTS[@]} == 0 || RANDOM % 2 == 0)); then
        add_one
      elif ((RANDOM % 2 == 0)); then
        act_on_one stop stopped
      else
        act_on_one start started
      fi
    done
    # The kill lands at once or a little later, while the program is saving.
    case $((RANDOM % 3)) in
      0) ;;
      1) sleep 0.0$((RANDOM % 10)) ;;
      2) sleep 0.$((RANDOM % 10)) ;;
    esac
    kill_pelmo
    e2e_log "round $round: $ops operations, ${#WANTS[@]} torrents, killed"
    start_pelmo
    check_wants
  done
}
part_rounds() { rounds 1 $((ROUNDS / 2)); }
part_more_rounds() { rounds $((ROUNDS / 2 + 1)) "$ROUNDS"; }

# status_text <info-hash>: the status the list shows for it.
status_text() {
  api "list=1" | py -c 'import json,sys
for t in json.load(sys.stdin).get("torrents", []):
    if t[0] == sys.argv[1]: print(t[29][2])' "$1"
}
# Across a plain restart: a user agent set through setsetting is what the engine
# uses (what a tracker sees), and a file emptied while the program was stopped
# stops its torrent as any other cut does, and the user's start then checks it
# and wants the missing part (rather than "Invalid argument").
part_restart() {
  up
  agent="PelmoE2E/7.1 (restart)"
  api "action=setsetting&s=user_agent&v=$(urlencode "$agent")" >/dev/null
  emptied_dir="$(downloads_dir)/emptied"
  mkdir -p "$emptied_dir"
  make_random_file "$emptied_dir/a.bin" 65536
  make_random_file "$emptied_dir/b.bin" 65536
  emptied=$("$E2E_BUILD/tests/make_torrent" "$emptied_dir" "$E2E_DIR/files/emptied.torrent" "" 16384)
  upload_torrent "$E2E_DIR/files/emptied.torrent"
  wait_until 60 "the emptied torrent to be complete" complete_in_list "$emptied"
  down
  truncate -s 0 "$emptied_dir/a.bin"
  start_announce_recorder "$E2E_DIR/agents.txt" agent
  up
  [[ $(api "action=getversion") == *"\"user_agent\":\"$agent\""* ]] ||
    fail "the engine's user agent after the restart: $(api "action=getversion")"
  linked=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
  magnet="magnet:?xt=urn:btih:$linked&tr="
  magnet+=$(urlencode "$ANNOUNCE_URL")
  api "action=add-url&s=$(urlencode "$magnet")" >/dev/null
  # Out of the queue, which the torrents above fill: a queued torrent does not announce.
  wait_until 30 "the linked torrent to be listed" listed "$linked"
  api "action=forcestart&hash=$linked" >/dev/null
  wait_until 30 "an announce" test -s "$E2E_DIR/agents.txt"
  [ "$(head -n 1 "$E2E_DIR/agents.txt")" = "$agent" ] ||
    fail "the tracker saw the user agent '$(head -n 1 "$E2E_DIR/agents.txt")', not '$agent'"
  cut_shown() { [[ $(status_text "$emptied") == "Error: "*"mismatching file size"* ]]; }
  wait_until 30 "the emptied torrent to be stopped for its cut file" cut_shown
  api "action=start&hash=$emptied" >/dev/null
  wants_the_rest() {
    [[ $(status_text "$emptied") =~ ^(Downloading|Queued)$ ]] && (($(field_of "$emptied" 4) < 1000))
  }
  wait_until 60 "the emptied torrent to want its missing part" wants_the_rest
  down
}

# A confirmed move to another file system, killed while it copies: the torrent is
# listed at the folder that holds its data and is complete there, with no peer to
# fetch anything from.
part_move() {
  down
  local other_fs deadline big where
  other_fs="$E2E_DIR/other-fs"
  if mount_tmpfs "$other_fs" $((160 << 20)); then
    e2e_log "a move to another file system, killed while it runs"
    make_random_file "$E2E_DIR/files/big.bin" $((96 << 20))
    cp "$E2E_DIR/files/big.bin" "$(downloads_dir)/big.bin"
    big=$("$E2E_BUILD/tests/make_torrent" "$(downloads_dir)/big.bin" "$E2E_DIR/files/big.torrent" "" 262144)
    up
    upload_torrent "$E2E_DIR/files/big.torrent"
    wait_until 120 "the torrent to move to be complete" complete_in_list "$big"
    api "action=commit-torrent&hash=$big&save_path=$(urlencode "$other_fs")&start=yes" >/dev/null
    deadline=$((SECONDS + 30))
    until [ -e "$other_fs/big.bin" ]; do
      ((SECONDS < deadline)) || fail "the move did not begin"
    done
    kill_pelmo
    UP=0
    e2e_log "killed with $(stat -c %s "$other_fs/big.bin" 2>/dev/null || echo no) bytes copied"
    up
    wait_until 120 "the moved torrent to be complete" complete_in_list "$big"
    where=$(field_of "$big" 26)
    cmp "$E2E_DIR/files/big.bin" "${where%/}/big.bin" ||
      fail "the moved torrent is listed at $where, which does not hold its data"
    e2e_log "listed at $where after the crash, complete"
    down
  else
    e2e_log "SKIP: a tmpfs could not be mounted here; the move across file systems is not tried"
  fi
  up
}

# A removal with the files, killed right after its answer: the torrent is gone with
# all its files, or listed with every one of them whole; never listed with some of
# them deleted, nor gone with some left.
part_removals() {
  up
  local delay name folder hash i
  e2e_log "removals with their files, killed 0, 10 and 20 ms after the answer"
  for delay in 0 0.01 0.02; do
    name="removed${delay#0.}"
    folder="$(downloads_dir)/$name"
    mkdir -p "$folder"
    for ((i = 0; i < 16; i++)); do make_random_file "$folder/f$i.bin" 65536; done
    hash=$("$E2E_BUILD/tests/make_torrent" "$folder" "$E2E_DIR/files/$name.torrent" "" 16384)
    upload_torrent "$E2E_DIR/files/$name.torrent"
    wait_until 60 "$name to be complete" complete_in_list "$hash"
    api "action=removedata&hash=$hash" >/dev/null
    sleep "$delay"
    kill_pelmo
    start_pelmo
    check_wants
    if listed "$hash"; then
      for ((i = 0; i < 16; i++)); do
        [ "$(stat -c %s "$folder/f$i.bin" 2>/dev/null)" = 65536 ] ||
          fail "$name is listed after the crash, but f$i.bin is gone"
      done
      wait_until 60 "$name to be complete after the crash" complete_in_list "$hash"
      e2e_log "$name: killed after $delay s, still there with all its files"
    else
      # Gone from the list: its files are gone too, whatever the kill left undone.
      for ((i = 0; i < 16; i++)); do
        [ ! -e "$folder/f$i.bin" ] || fail "$name is gone after the crash, but f$i.bin is left"
      done
      e2e_log "$name: killed after $delay s, gone"
    fi
  done
}

some_wants() {
  add_one
  add_one
  act_on_one stop stopped
}

for part in "${PARTS[@]}"; do
  declare -F "part_$part" >/dev/null || fail "no part '$part'"
done
write_settings gui.show_add_torrent_dialog=0
for part in "${PARTS[@]}"; do
  e2e_log "part $part"
  if ((${#WANTS[@]} == 0)) && [[ $part != *rounds ]]; then
    up
    some_wants
  fi
  "part_$part"
done
down
echo "PASS"
