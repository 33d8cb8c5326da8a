#!/usr/bin/env bash
# Four clients each raise their own setting through the web API as fast as they are
# answered; once every request is answered the program is killed (SIGKILL) and
# started again, which must show each setting at the last value its client was
# answered for. Several rounds, each going on from the last.
#   settings_kill_rounds.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init "${1:-}"
pelmo_init
write_settings

names=(max_dl_rate max_ul_rate conns_globally max_active_seeds)
# Above the engine's defaults, so each value is one the file must name.
firsts=(100 100 300 10)
per_round=40
rounds=6

# setting <name>: what getsettings answers for it.
setting() {
  api "action=getsettings" | py -c 'import json,sys
for e in json.load(sys.stdin)["settings"]:
    if e[0] == sys.argv[1]: print(e[2])' "$1"
}
# raise <name> <first> <count>: one value after the other, each once the last was
# answered; the last answered value goes to answered.<name>.
raise() {
  local v
  for ((v = $2; v < $2 + $3; v++)); do
    api "action=setsetting&s=$1&v=$v" >/dev/null || fail "setsetting $1=$v was refused"
    echo "$v" >"$E2E_DIR/answered.$1"
  done
}
check_answered() {
  local name want got
  for name in "${names[@]}"; do
    want=$(cat "$E2E_DIR/answered.$name")
    got=$(setting "$name")
    [ "$got" = "$want" ] || fail "after the kill of round $1, $name is $got, but $want was answered"
  done
}

start_pelmo
for ((round = 1; round <= rounds; round++)); do
  e2e_log "round $round: four clients at once, then a kill"
  clients=()
  for i in "${!names[@]}"; do
    raise "${names[i]}" $((firsts[i] + (round - 1) * per_round)) "$per_round" &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid" || fail "a client failed in round $round"; done
  kill_pelmo
  start_pelmo
  check_answered "$round"
done
stop_pelmo
echo "PASS"
