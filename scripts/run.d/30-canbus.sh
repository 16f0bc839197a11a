#!/usr/bin/env bash
# The simulated CAN buses: a hub serving can0 and can1 in a temporary
# directory, one member dumping can0, another sending three frames on can0
# and one on can1 (which the can0 member must not see). Leaves nothing running.
# Expected: the can0 member gets exactly the three can0 frames, in order,
# and the hub counts 4 frames in and 3 delivered.
set -euo pipefail
build=${KORA_BUILD_DIR:?KORA_BUILD_DIR is not set}
hub_bin=$build/sim/can/kora-can-hub
tool=$build/sim/can/kora-can
dir=$(mktemp -d /tmp/kora-canbus-XXXXXX)
hub=""; dump=""
cleanup() {
  [ -n "$dump" ] && kill "$dump" 2>/dev/null || true
  [ -n "$hub" ] && kill "$hub" 2>/dev/null || true
  [ -n "$dump" ] && wait "$dump" 2>/dev/null || true
  [ -n "$hub" ] && wait "$hub" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$hub_bin" "$dir" can0 can1 2>"$dir/hub.log" &
hub=$!
for _ in $(seq 500); do [ -S "$dir/hub.sock" ] && break; sleep 0.01; done
[ -S "$dir/hub.sock" ] || { echo "canbus: FAILED: the hub did not start"; exit 1; }
echo "canbus: hub $hub serves can0 and can1 in $dir"

"$tool" -d "$dir" dump can0 -n 3 -t 5000 >"$dir/dump.txt" 2>"$dir/dump.err" &
dump=$!
for _ in $(seq 500); do grep -q listening "$dir/dump.err" 2>/dev/null && break; sleep 0.01; done

"$tool" -d "$dir" send can1 0F0#FFFF || { echo "canbus: FAILED: send on can1"; exit 1; }
"$tool" -d "$dir" send can0 123#DEADBEEF 7FF#0102 00A# || { echo "canbus: FAILED: send on can0"; exit 1; }
echo "canbus: sent 123#DEADBEEF 7FF#0102 00A# on can0 and 0F0#FFFF on can1"
rc=0
wait "$dump" || rc=$?
dump=""
echo "canbus: the can0 member received:"
cat "$dir/dump.txt"
kill "$hub"; wait "$hub" || true
hub=""
sed 's/^/canbus: /' "$dir/hub.log"

[ $rc -eq 0 ] || { echo "canbus: FAILED: the dump ended with status $rc"; exit 1; }
got=$(sed 's/ *$//' "$dir/dump.txt" | tr -s ' ')
want=$(printf '%s\n' ' can0 123 [4] DE AD BE EF' ' can0 7FF [2] 01 02' ' can0 00A [0]')
[ "$got" = "$want" ] || { echo "canbus: FAILED: the can0 member did not get exactly the three can0 frames"; exit 1; }
grep -q '4 frames in, 3 delivered' "$dir/hub.log" || { echo "canbus: FAILED: hub counts differ"; exit 1; }
echo "canbus: ok"
