#!/usr/bin/env bash
# No torrent is ever lost: rounds of adds, starts and stops through the web API,
# each round ended by a kill -9 at a random point after an answer, and after every
# restart each torrent added so far is listed again, the stopped ones still stopped
# and the started ones still under the queue's control. Then removals with the
# files, killed right after their answer: gone, or there with all their files.
#   persistence.sh <build folder> [rounds]   (PELMO_E2E_SEED fixes the random choices)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
ROUNDS=${2:-20}
RANDOM=${PELMO_E2E_SEED:-$$}
e2e_log "random seed ${PELMO_E2E_SEED:-$$}"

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

write_settings gui.show_add_torrent_dialog=0
start_pelmo
for ((round = 1; round <= ROUNDS; round++)); do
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
stop_pelmo
start_pelmo
check_wants

# A removal with the files, killed right after its answer: the torrent is gone, or
# listed with every one of its files whole; never listed with some of them deleted.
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
    e2e_log "$name: killed after $delay s, gone"
  fi
done
stop_pelmo
echo "PASS"
